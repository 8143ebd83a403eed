/*
 * Exercises the binding of query values, the table names and hints a recipient answers, the
 * prefixing of store names, and a real SQLite command. Binding a value returns the placeholder
 * text that goes into the SQL and keeps the value; Apply later hands the kept values to a
 * processor, which is a recorder in one test and a binder around a command in another. Placeholder
 * counters live in the bindings object, so results depend on which values were bound before. Names
 * flow from TupleStoreNames into the recipients, which choose their answers by dialect.
 */
#include "dml/tuples/query_recipient.h"

#include "db/command_delegate.h"
#include "db/data_connection.h"
#include "db/sqlite/sqlite_database.h"
#include "db/db_test_util.h"
#include "query_test_recipient.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace TupleQueryTest;
using Dml::SqlDialect;

namespace {

// Binds the number 5, the string a, the number 7, the string O'Brien.
std::vector<std::string> BindSequence(Dml::ValueBindings& bindings) {
    // The elements of a braced list are evaluated left to right, so the four values are bound in
    // exactly this order. The placeholder numbers expected below depend on it; passing the calls
    // as function arguments would give no such guarantee.
    return {Text(bindings.BindNumber(5)), Text(bindings.BindString(u"a")),
            Text(bindings.BindNumberText(u"7")), Text(bindings.BindString(u"O'Brien"))};
}

TEST(ValueBindings, PlaceholdersAndApplyOrderPerDialect) {
    struct Case {
        SqlDialect dialect;
        std::vector<std::string> placeholders;
        std::vector<std::string> applied;
    };
    // Sqlite counts numbers and strings separately, so the second number is @n1, while the other
    // two dialects number all values together, so it is $3 or {2}. Apply hands out the numbers
    // before the strings, which puts #2 ahead of #1. Positions start at 0 even where placeholders
    // start at 1: $3 is applied as #2. Only the MsSql placeholder for a string carries its own
    // quotes, and there the quote in O'Brien arrives doubled.
    const std::vector<Case> cases{
        {SqlDialect::Sqlite,
         {"@n0", "@s0", "@n1", "@s1"},
         {"@n0=5", "@n1=7", "@s0='a'", "@s1='O'Brien'"}},
        {SqlDialect::PostgreSql,
         {"$1", "$2", "$3", "$4"},
         {"#0=5", "#2=7", "#1='a'", "#3='O'Brien'"}},
        {SqlDialect::MsSql,
         {"{0}", "'{1}'", "{2}", "'{3}'"},
         {"#0=5", "#2=7", "#1='a'", "#3='O''Brien'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.dialect));
        // Each case needs a fresh recipient, because its counters must start at the first
        // placeholder.
        TestRecipient recipient(c.dialect);
        EXPECT_EQ(BindSequence(*recipient.GetValueBindings()), c.placeholders);
        EXPECT_EQ(Applied(recipient), c.applied);
    }

    // Negative texts and the full unsigned range reach the processor as the same 64 bits.
    Dml::SqliteValueBindings sqlite;
    sqlite.BindNumberText(u"-12");
    // This is 2^64 - 1, all 64 bits set, which reads as -1 once it is taken as a signed number.
    // The text after it is no number and is bound as 0 instead of being refused.
    sqlite.BindNumberText(u"18446744073709551615");
    sqlite.BindNumberText(u"not a number");
    RecordingProcessor processor;
    sqlite.Apply(processor);
    EXPECT_EQ(processor.Lines, (std::vector<std::string>{"@n0=-12", "@n1=-1", "@n2=0"}));
}

TEST(SqlQueryRecipient, BaseAnswersTablesAndHints) {
    const Dml::TupleStoreNames names("X_");
    const Dml::SqlQueryRecipient v1(names.GetV1Names());
    const Dml::SqlQueryRecipient v2(names.GetV2Names());
    const Dml::SqlQueryRecipient postgres(SqlDialect::PostgreSql, names);
    const Dml::SqlQueryRecipient v1ByNames(SqlDialect::SqliteV1, names);
    // The V1 dialect combined with V2 names: the recipient can still be constructed and binds
    // values, but it has no table names to answer, hence "||" below.
    const Dml::SqlQueryRecipient v1FromV2(SqlDialect::SqliteV1, names.GetV2Names());
    struct Case {
        const Dml::SqlQueryRecipient* recipient;
        std::string tables;
        bool ids;
        std::string firstNumber;
    };
    // The tables text joins the norm, numeric and string table names with bars. V1 answers no norm
    // table and gives the same BusinessObjects table for numbers and strings, so its text starts
    // with a bar.
    const std::vector<Case> cases{
        {&v1, "|X_BusinessObjects|X_BusinessObjects", false, "@n0"},
        {&v2, "X_NormTuple|X_NumericTuple|X_StringTuple", true, "@n0"},
        {&postgres, "X_NormTuple|X_NumericTuple|X_StringTuple", true, "$1"},
        {&v1ByNames, "|X_BusinessObjects|X_BusinessObjects", false, "@n0"},
        {&v1FromV2, "||", false, "@n0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tables);
        const Dml::SqlQueryRecipient& r = *c.recipient;
        EXPECT_EQ(Text(r.GetNormTable()) + "|" + Text(r.GetNumericTable()) + "|" +
                      Text(r.GetStringTable()),
                  c.tables);
        EXPECT_EQ(r.UsesPredicateIds(), c.ids);
        EXPECT_FALSE(r.UsesNumericValues());
        EXPECT_FALSE(r.HashesStringValues());
        EXPECT_TRUE(r.RequestOrdering(13, ".Name"));
        ASSERT_NE(r.GetValueBindings(), nullptr);
        // This binds a value into the recipient under test. It yields the first placeholder
        // because each recipient appears in one case only; a second case for the same Sqlite
        // recipient would get @n1.
        EXPECT_EQ(Text(r.GetValueBindings()->BindNumber(1)), c.firstNumber);
    }

    // Ids 16, 6 and 41 give 2 and id 1 gives 0. The others give 1, including x, so a text that is
    // no number falls back to 1 instead of failing.
    for (auto [id, hint] : std::vector<std::pair<const char16_t*, int>>{
             {u"1", 0}, {u"16", 2}, {u"2", 1}, {u"6", 2}, {u"41", 2}, {u"42", 1}, {u"x", 1}})
        EXPECT_EQ(v2.GetPredicateIndexHint(id), hint) << Text(id);
    EXPECT_EQ(Text(v2.HashStringValue(u"")), "0");
    // h ^= byte + 0x9E3779B9 + (h << 6) + (h >> 2), from 0: "a" gives 0x61 + 0x9E3779B9.
    EXPECT_EQ(Text(v2.HashStringValue(u"a")), std::to_string(0x61ull + 0x9E3779B9ull));
    // The two characters differ only in their last bit, so a conversion that replaced non-ASCII
    // characters by one substitute would make the hashes equal.
    EXPECT_NE(v2.HashStringValue(u"\u00fc"), v2.HashStringValue(u"\u00fd"));

    using Lookup = void (*)(const Dml::SqlQueryRecipient&);
    // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
    // have different types and the braced list has no common element type.
    for (Lookup lookup : {+[](const Dml::SqlQueryRecipient& r) { r.LookupPredicate(".Name"); },
                          +[](const Dml::SqlQueryRecipient& r) { r.LookupSubject({}); }}) {
        // The base recipient has no ids to look up, so both lookups throw; TestRecipient overrides
        // them with its maps. The message is compared only up to "Lookup", the part the two method
        // names share.
        const Common::Error error = DbTest::Thrown([&] { lookup(v2); });
        EXPECT_EQ(error.GetCode(), 0x00FC0001u);
        EXPECT_NE(Text(error.GetMessage()).find("DML: Method 'SqlQueryRecipient::Lookup"),
                  std::string::npos);
    }
    EXPECT_EQ(Dml::MakeRootSubject(Common::Guid{}), "00000000-0000-0000-0000-000000000000-0");
}

TEST(TupleStoreNames, PrefixesEveryNameAndRefusesUnsafePrefixes) {
    const Dml::TupleStoreNames plain("");
    EXPECT_EQ(plain.GetBusinessObjects(), "BusinessObjects");
    EXPECT_EQ(plain.GetNormTuple(), "NormTuple");
    EXPECT_EQ(plain.GetCommands().InsertTuple, "InsertTuple");

    const Dml::TupleStoreNames x("X_");
    // Compared entry by entry with the list below, so a new name has to be added at the same
    // position in both.
    const std::vector<std::string> all{
        x.GetPrefix(), x.GetV1Names().Prefix, x.GetBusinessObjects(), x.GetTupleSPOIndex(),
        x.GetTuplePOSIndex(), x.GetBusinessObjectImage(), x.GetImageIndex(), x.GetPredicate(),
        x.GetV2Names().PredicateVI, x.GetV2Names().PredicateIV, x.GetSubject(),
        x.GetV2Names().SubjectVI, x.GetV2Names().SubjectIV, x.GetNormTuple(),
        x.GetV2Names().NormTupleSP, x.GetV2Names().NormTupleP, x.GetIndexedTuple(),
        x.GetV2Names().IndexedTupleSPO, x.GetV2Names().IndexedTuplePOS,
        x.GetCommands().NormTuple, x.GetCommands().InsertPredicate, x.GetCommands().InsertSubject,
        x.GetCommands().DeleteSubject, x.GetCommands().InsertTuple, x.GetCommands().UpdateTuple,
        x.GetCommands().DeleteTuple};
    const std::vector<std::string> expected{
        "X_", "X_", "X_BusinessObjects", "X_TupleSPOIndex", "X_TuplePOSIndex",
        "X_BusinessObjectImage", "X_ImageIndex", "X_Predicate", "X_PredicateVI",
        "X_PredicateIV", "X_Subject", "X_SubjectVI", "X_SubjectIV", "X_NormTuple",
        "X_NormTupleSP", "X_NormTupleP", "X_IndexedTuple", "X_IndexedTupleSPO",
        "X_IndexedTuplePOS", "X_NormTuple", "X_InsertPredicate", "X_InsertSubject",
        "X_DeleteSubject", "X_InsertTuple", "X_UpdateTuple", "X_DeleteTuple"};
    EXPECT_EQ(all, expected);

    // A quote, a space, a hyphen, a double quote, a non-ASCII letter and a trailing newline: one
    // forbidden character is enough to refuse the prefix. The V1 and V2 name classes check it
    // themselves, so constructing them directly is refused with the same code.
    for (const char* bad : {"x';", "a b", "t-1", "x\"", "\xc3\xbc", "a\n"}) {
        SCOPED_TRACE(bad);
        const Common::Error error = DbTest::Thrown([&] { Dml::TupleStoreNames names(bad); });
        EXPECT_EQ(error.GetCode(), 0x00FC0001u);
        EXPECT_EQ(Text(error.GetMessage()),
                  std::string("DML: Table prefix '") + bad + "' is not valid.");
        EXPECT_EQ(DbTest::Thrown([&] { Dml::V1TableNames names(bad); }).GetCode(), 0x00FC0001u);
        EXPECT_EQ(DbTest::Thrown([&] { Dml::V2TableNames names(bad); }).GetCode(), 0x00FC0001u);
    }
}

class CommandParametersBinderTest : public ::testing::Test {
protected:
    // As a fixture member, the directory outlives the database and connection, which are locals of
    // the test body and are destroyed first.
    TestSupport::TempDir Dir;
};

TEST_F(CommandParametersBinderTest, BindsNamedValuesIntoAnSqliteCommand) {
    Data::Sqlite::Database database(Common::FromUtf8(Dir.Path() + "/binder.db3"), true);
    auto connection = database.Connect();
    TestRecipient recipient(SqlDialect::Sqlite);
    auto& bindings = *recipient.GetValueBindings();
    // The order in which the operands of + are evaluated does not matter here, since each
    // placeholder text lands in the column of the value it was returned for.
    const std::string sql = "SELECT " + Text(bindings.BindString(u"O'Brien \u00fc")) + ", " +
                            Text(bindings.BindNumber(42)) + ", " +
                            Text(bindings.BindNumberText(u"-9000000000"));
    Data::CommandDelegate command(std::shared_ptr<Data::Command>(connection->CreateCommand(sql)));
    Dml::CommandParametersBinder binder(&command);
    // Has to come after the last Bind call and before Execute: Apply hands over the values bound
    // so far, and the command needs them when it runs.
    bindings.Apply(binder);

    struct Row final : Data::RecordHandler {
        void HandleRecord(const Data::Record& record) override {
            // Columns are counted from 0. The third value, -9000000000, does not fit into 32 bits,
            // so it shows that numbers keep their full width on the way through the binder.
            Seen = record.GetNarrowString(0) + "|" + std::to_string(record.GetInt64(1)) + "|" +
                   std::to_string(record.GetInt64(2));
        }
        std::string Seen;
    } row;
    ASSERT_TRUE(command.Execute(row).IsSuccess());
    EXPECT_EQ(row.Seen, "O'Brien \xc3\xbc|42|-9000000000");
}

}  // namespace
