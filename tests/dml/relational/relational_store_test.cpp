// The relational store over tables made by fixture scripts in SQLite and PostgreSQL: objects
// with a dictionary, arrays, sub-objects and a cached array make the whole road of create, read,
// update and delete; sqlite3 and psql see the rows.
#include "dml/relational/relational_store.h"

#include "common/error_text.h"
#include "db/data_connection.h"
#include "db/sqlite/sqlite_database.h"
#include "dml/api/object_consumers.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "dml/relational/postgres_configuration.h"
#include "relational_fixture.h"
#include "relational_schemas.h"
#include "support/postgres.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace RelationalStoreTest {

using namespace PorTest;
using RelationalTest::AsConst;
using RelationalTest::Describe;

// The error and its causes, outermost first.
std::string Chain(Common::Error error) {
    // Walks the causes by overwriting its own copy of the error with the sub-error, and stops at
    // the first that reports success. A success given at the start yields an empty string, which
    // no expected text here equals.
    std::string out;
    for (; !error.IsSuccess(); error = error.GetSubError())
        out += (out.empty() ? "" : " <- ") + Describe(error);
    return out;
}

// .Tags, .List, .Values, .Nums and .Items live in child tables whose owner_id points back to the
// box; the rest are columns of boxes. .Nums is kept twice: as rows of nums and as one blob in
// nums_cache. The tests open this schema together with ItemsSchema, which maps the items table
// that .Items names.
const char* const BoxesSchema =
    "schema=table_name;boxes;;;Box;;.ID;;items;.ID:Guid:id:0;.Name:String:name:0;"
    ".Size:Double:size:0;.Fault:Error:fault:0;.Tags:Dictionary:tags.owner_id:0;"
    ".List:Array[String:list.owner_id:0;.Values:Array:vals.owner_id:0;"
    ".Nums:Array:nums.owner_id:0;.__cache.Nums:Binary:nums_cache:0;.Items:Unit:items.owner_id:0";
// Describes the rows that become elements of .Items. The names Item and item come back on reading,
// the first as the Is trait of each element and the second as the IsContainer trait of the array.
const char* const ItemsSchema =
    "schema=source_name;items;;;Item;item;.Code;;;.Owner:Guid:owner_id:0;"
    ".Code:String:code:0";
// A read-only table whose every write a trigger refuses.
const char* const FrozenSchema =
    "schema=table_name;frozen;true;;Frozen;;.ID;;;.ID:Guid:id:0;"
    ".Name:String:name:0";

// Tables chosen by type: one without an object type, a default one, and one more.
const char* const PlainSchema =
    "schema=table_name;plain;;;;;.ID;;;.ID:Guid:id:0;.Name:String:name:0";
// The word default in the fourth field makes this the table for keys whose type no schema names,
// besides those of type Dflt.
const char* const DefaultSchema =
    "schema=table_name;dflt;;default;Dflt;;.ID;;;.ID:Guid:id:0;.Name:String:name:0";
// A plain table chosen only by its own type, so its count shows whether rows meant for the others
// strayed into it.
const char* const OtherSchema =
    "schema=table_name;other;;;Other;;.ID;;;.ID:Guid:id:0;.Name:String:name:0";
// The text of the key that TypedKey(5) builds; the script inserts the only row of frozen under it.
const char* const FrozenId = "00000005-0000-0000-0000-000000000000";

// Builds the same tables for both databases with only the type words exchanged, so that one set of
// expectations serves both.
std::string Script(bool postgres) {
    const std::string guid = postgres ? "uuid" : "TEXT";
    const std::string blob = postgres ? "bytea" : "BLOB";
    const std::string integer = postgres ? "bigint" : "INTEGER";
    const std::string real = postgres ? "double precision" : "REAL";
    // Bookkeeping columns put in front of every table. Their order matters: the round trip copies
    // rows of list with an INSERT that names no columns and so relies on this sequence.
    const std::string implicit = "_oid_ " + guid + ", _raw_data_ " + blob + ", _stamp_ " + integer +
                                 ", _source_ TEXT, _index_ " + integer + ", ";
    std::string script = "CREATE TABLE boxes(" + implicit + "id " + guid + ", name TEXT, size " +
                         real + ", fault " + blob + ", nums_cache " + blob + ");";
    // The children of the dictionary and of the arrays share one layout. Each row holds one value
    // as text, with its type number in value_type and its position in _index_.
    for (const char* nested : {"tags", "list", "vals", "nums"})
        script += std::string("CREATE TABLE ") + nested + "(" + implicit + "owner_id " + guid +
                  ", name TEXT, value TEXT, value_type " + integer + ");";
    script += "CREATE TABLE items(" + implicit + "owner_id " + guid + ", code TEXT);";
    for (const char* table : {"frozen", "plain", "dflt", "other"})
        script +=
            std::string("CREATE TABLE ") + table + "(" + implicit + "id " + guid + ", name TEXT);";
    // This row has to go in before the triggers exist, since they refuse every later insert.
    script += "INSERT INTO frozen(id, name) VALUES ('" + std::string(FrozenId) + "', 'ice');";
    // PostgreSQL takes one trigger for all three events but needs a function for it to call.
    // SQLite has the body inline and needs one trigger for each event.
    if (postgres)
        script +=
            "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'frozen'; END $$ "
            "LANGUAGE plpgsql;"
            "CREATE TRIGGER frozen_guard BEFORE INSERT OR UPDATE OR DELETE ON frozen "
            "FOR EACH ROW EXECUTE FUNCTION refuse();";
    else
        for (const char* event : {"INSERT", "UPDATE", "DELETE"})
            script += std::string("CREATE TRIGGER frozen_") + event + " BEFORE " + event +
                      " ON frozen BEGIN SELECT RAISE(ABORT, 'frozen'); END;";
    return script;
}

// The key of a box as the store expects it: a guid marked PrimaryKey whose Type trait selects the
// boxes table.
PorTest::UnitPtr Key(uint32_t n) {
    return WithTrait(WithTrait(Guid(n), "PrimaryKey", Nil()), "Type", Str(u"Box"));
}

// A double that needs all 17 digits to read back.
const double SumOfTenths = 0.1 + 0.2;

// Fills every property the schema maps, so a single create touches boxes and all its child tables.
// The tree is built anew on each call because the callers consume it.
PorTest::UnitPtr Box(uint32_t n) {
    return WithTrait(
        Comp("ID", Key(n), "Name", Str(u"box"), "Size", Dbl(2.5), "Fault",
             Err(Common::Error(0x00FC001B, u"lost", COMMON_LINE_TAG)), "Tags",
             Comp("x", Arr(U32(1), U32(2)), "y", Arr(U32(3))), "List",
             Arr(Str(u"a"), Str(u"b"), Str(u"c")), "Values", Arr(Dbl(SumOfTenths), I8(-1)), "Nums",
             Arr(U32(7), U32(8)), "Items", Arr(Comp("Code", Str(u"i1")), Comp("Code", Str(u"i2")))),
        "Is", Str(u"Box"));
}

// Logs the images in the order they are reported, with "-;" for one that does not exist. A create
// therefore gives "-;new;", an update "old;new;" and a delete "old;-;".
class Recorder final : public Dml::StoreModificationResult {
public:
    std::string Log;
    void OnOldImage(const Por::Unit& object) override { Log += object.IsValid() ? "old;" : "-;"; }
    void OnNewImage(const Por::Unit& object) override { Log += object.IsValid() ? "new;" : "-;"; }
};

// Members are destroyed in reverse order, so Object goes before the Type and the Patterns it was
// made from. Keep it declared last.
struct Store {
    std::unique_ptr<Dml::ObjectStoreType> Type;
    std::unique_ptr<Dml::PatternFactory> Patterns = Dml::CreateUnitMatchPatternFactory();
    std::unique_ptr<Dml::ObjectStore> Object;

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // failure the test goes on with whatever transaction was handed out.
    std::unique_ptr<Dml::ObjectStoreTransaction> Begin() {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        const Common::Error error = Object->BeginTransaction(transaction);
        EXPECT_TRUE(error.IsSuccess()) << Describe(error);
        return transaction;
    }
};

Store MakeStore(std::unique_ptr<Data::Database> database, const char16_t* protocol,
                const std::vector<std::string>& schemas) {
    // The schemas are parsed for the same protocol as the database given, as both a mapping and
    // its statements belong to one kind of database.
    Store store;
    store.Type = Dml::Relational::CreateRelationalObjectStoreType(
        std::move(database), RelationalTest::Schemas(schemas, protocol), nullptr);
    store.Object = store.Type->CreateObjectStore(*store.Patterns, "");
    return store;
}

// Success does not prove that an object was found, since reading an absent key succeeds too.
// Callers that go on to use the properties check IsValid first.
Por::Unit Read(Dml::ObjectStoreTransaction& transaction, uint32_t n) {
    Dml::SingleObjectConsumer consumer;
    const Common::Error error = transaction.ReadObject(AsConst(Key(n)), consumer);
    EXPECT_TRUE(error.IsSuccess()) << Describe(error);
    return consumer.GetObject();
}

std::string Text(const Por::ConstUnit& unit) {
    return unit.IsValid() ? unit.ToUtf8Text() : "none";
}

// The values of an array as "a,b,c".
std::string Elements(const Por::ConstUnit& array) {
    // A value that is missing or no array gives "none", which keeps it apart from an array without
    // elements, whose text is empty.
    if (!array.IsValid() || !array.IsArray())
        return "none";
    std::string out;
    for (uint64_t i = 0; i < array.GetArraySize(); ++i) {
        const Por::ConstUnit element = array.GetArrayIterator(static_cast<uint32_t>(i)).GetUnit();
        if (!out.empty())
            out += ',';
        // The type of each element selects how it is printed, so a value that came back under
        // another type changes the text. A type not listed prints its number and shows up in the
        // comparison.
        switch (element.GetValueType()) {
        case Por::KindString:
            out += Common::ToUtf8(Por::Util::GetValue<Common::String>(element));
            break;
        case Por::KindUInt32:
            out += std::to_string(Por::Util::GetValue<uint32_t>(element));
            break;
        case Por::KindDouble: {
            char text[40];
            // 17 significant digits tell any two doubles apart: 0.1 + 0.2 prints as
            // 0.30000000000000004, where fewer digits would give 0.3.
            snprintf(text, sizeof text, "%.17g", Por::Util::GetValue<double>(element));
            out += text;
            break;
        }
        case Por::KindInt8:
            out += std::to_string(Por::Util::GetValue<int8_t>(element));
            break;
        default:
            out += "kind" + std::to_string(element.GetValueType());
        }
    }
    return out;
}

using Referee = std::function<std::string(const std::string&)>;

// Takes one box through its whole life. The steps build on each other: each expects the rows that
// the one before it committed. The referee looks at the database from outside the store, which
// checks that what the store reads back is really in the tables.
void RunRoundTrip(const char16_t* protocol, Store& store, const Referee& referee) {
    // Building a string makes this compare the characters; comparing two pointers would only
    // compare addresses.
    const bool postgres = protocol == std::u16string(u"rel-postgres");
    auto recorder = std::make_shared<Recorder>();
    {
        // The referee uses a connection of its own and sees committed rows only, so each block
        // commits before the next query outside it.
        auto transaction = store.Begin();
        const Common::Error error = transaction->CreateObject(Por::Unit(AsConst(Box(1))), recorder);
        ASSERT_TRUE(error.IsSuccess()) << Describe(error);
        // A create has no old image to report, hence the dash in first place.
        EXPECT_EQ(recorder->Log, "-;new;");
        ASSERT_TRUE(transaction->Commit().IsSuccess());
        // A second commit does nothing.
        EXPECT_TRUE(transaction->Commit().IsSuccess());
        // A rollback after the commit succeeds as well and takes nothing back, as the rows found
        // below confirm.
        EXPECT_TRUE(transaction->Rollback().IsSuccess());
    }
    // The name column of an array row holds the path of its property, and _index_ counts from 0.
    EXPECT_EQ(referee("SELECT name, value, value_type, _index_ FROM list ORDER BY _index_"),
              ".List|a|13|0\n.List|b|13|1\n.List|c|13|2\n");
    // For a dictionary the name column holds the key instead. An entry with several values takes
    // one row for each: x with 1 and 2 gives two rows.
    EXPECT_EQ(referee("SELECT name, value FROM tags ORDER BY name, _index_"), "x|1\nx|2\ny|3\n");
    // Elements of different types share one text column, and the double has to be written with all
    // its digits to survive.
    EXPECT_EQ(referee("SELECT value FROM vals ORDER BY _index_"), "0.30000000000000004\n-1\n");
    EXPECT_EQ(referee("SELECT code, _index_ FROM items ORDER BY code"), "i1|0\ni2|1\n");
    // The cached copy was written together with the child rows, which the later read without the
    // nums table depends on.
    EXPECT_EQ(referee("SELECT count(*) FROM boxes WHERE nums_cache IS NOT NULL"), "1\n");

    // The list rows physically reversed: the stored position still orders them.
    referee("UPDATE list SET name = 'tmp'");
    // The old rows were renamed first so that they can be told from the copies and deleted alone.
    // The inserts run from the highest position down, so the rows now lie as c, b, a with the
    // positions 2, 1, 0.
    referee(
        "INSERT INTO list SELECT _oid_, _raw_data_, _stamp_, _source_, _index_, owner_id, "
        "'.List', value, value_type FROM list ORDER BY _index_ DESC");
    referee("DELETE FROM list WHERE name = 'tmp'");
    // Without ORDER BY the rows come in the order they lie in, which confirms that the reversal
    // took effect before the store is asked.
    EXPECT_EQ(referee("SELECT value FROM list"), "c\nb\na\n");
    // The cached array still reads with its child table gone.
    referee("ALTER TABLE nums RENAME TO nums_gone");

    // Remembers where each row of tags lies. A row that is deleted and inserted again, or in
    // PostgreSQL merely updated, would get another ctid, so equal lists later mean that the rows
    // were left alone.
    const std::string rowIds = referee(postgres ? "SELECT ctid FROM tags ORDER BY ctid"
                                                : "SELECT rowid FROM tags ORDER BY rowid");
    {
        auto transaction = store.Begin();
        const Por::Unit box = Read(*transaction, 1);
        ASSERT_TRUE(box.IsValid());
        // Sorted by the stored position, the reversed rows still read as a,b,c.
        EXPECT_EQ(Elements(box.Child(".List")), "a,b,c");
        EXPECT_EQ(Elements(box.Child(".Tags.x")) + ";" + Elements(box.Child(".Tags.y")), "1,2;3");
        EXPECT_EQ(Elements(box.Child(".Values")), "0.30000000000000004,-1");
        EXPECT_EQ(Elements(box.Child(".Nums")), "7,8");
        // The cache serves only the reading of .Nums and must not appear as a property of the
        // object.
        EXPECT_FALSE(box.Child(".__cache").IsValid());
        EXPECT_TRUE(box.Child(".List").GetTrait(Por::Title("Searchable")).Exists());
        const Common::Error fault = Por::Util::GetValue<Common::Error>(box.Child(".Fault"));
        EXPECT_EQ(Describe(fault), "0x00FC001B lost");
        const Por::ConstUnit items = box.Child(".Items");
        // The count is asserted because element 0 is read next. The condition keeps a missing
        // .Items from being asked for its size.
        ASSERT_EQ(items.IsValid() ? items.GetArraySize() : 0u, 2u);
        EXPECT_EQ(Text(items.GetTrait(Por::Title("IsContainer")).GetUnit()),
                  Text(AsConst(Str(u"item"))));
        const Por::ConstUnit first = items.GetArrayIterator(0).GetUnit();
        EXPECT_EQ(Text(first.GetTrait(Por::Title("Is")).GetUnit()), Text(AsConst(Str(u"Item"))));
        EXPECT_EQ(Common::ToUtf8(Por::Util::GetValue<Common::String>(first.Child(".Code"))), "i1");
        // The position in the array is used for ordering only and is not handed out with the
        // element.
        EXPECT_FALSE(first.Child(".ArrayIndex").IsValid());

        // Only a scalar changes: the child rows stay as they were.
        recorder->Log.clear();
        // The unit given is a set of changes and not a whole object: properties it does not name
        // stay as they are. The nums table is still renamed at this point, so a statement that
        // touched it would fail.
        Common::Error error = transaction->UpdateObject(
            AsConst(Key(1)), Por::Unit(AsConst(Comp("Name", Str(u"renamed")))), recorder);
        ASSERT_TRUE(error.IsSuccess()) << Describe(error);
        EXPECT_EQ(recorder->Log, "old;new;");
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    EXPECT_EQ(referee("SELECT name FROM boxes"), "renamed\n");
    // The same places in the same order as before the update: no row of tags was written.
    EXPECT_EQ(referee(postgres ? "SELECT ctid FROM tags ORDER BY ctid"
                               : "SELECT rowid FROM tags ORDER BY rowid"),
              rowIds);
    // The table has to be back under its name before the later steps, which delete the box with
    // all its children.
    referee("ALTER TABLE nums_gone RENAME TO nums");
    {
        auto transaction = store.Begin();
        // Changing an array rewrites its rows.
        Common::Error error = transaction->UpdateObject(
            AsConst(Key(1)), Por::Unit(AsConst(Comp("List", Arr(Str(u"z"), Str(u"y"), Str(u"x"))))),
            nullptr);
        ASSERT_TRUE(error.IsSuccess()) << Describe(error);
        // Read before the commit, so this also shows that a transaction sees its own writes.
        Por::Unit box = Read(*transaction, 1);
        ASSERT_TRUE(box.IsValid());
        EXPECT_EQ(Elements(box.Child(".List")), "z,y,x");
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    EXPECT_EQ(referee("SELECT value FROM list ORDER BY _index_"), "z\ny\nx\n");
    {
        // A diff that removes a plain property writes its column empty.
        auto transaction = store.Begin();
        const Por::Unit current = Read(*transaction, 1);
        // The diff is taken between two full states: the object as read, and this one, from which
        // .Size is then removed.
        Por::Unit desired(static_cast<const Por::ConstUnit&>(current));
        desired.Child(".Size").Remove();
        const Por::Unit diff = static_cast<const Por::ConstUnit&>(current).MakeDiff(desired);
        const Common::Error error = transaction->UpdateObject(AsConst(Key(1)), diff, nullptr);
        ASSERT_TRUE(error.IsSuccess()) << Describe(error);
        EXPECT_FALSE(Read(*transaction, 1).Child(".Size").IsValid());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    // Only the size became NULL; the name set earlier is kept. The two clients print a true value
    // differently, as t and as 1.
    EXPECT_EQ(referee("SELECT size IS NULL, name FROM boxes"),
              postgres ? "t|renamed\n" : "1|renamed\n");
    {
        // A diff that leaves the object equal writes nothing.
        auto transaction = store.Begin();
        const std::string before = referee("SELECT count(*) FROM list");
        recorder->Log.clear();
        const Common::Error error = transaction->UpdateObject(
            AsConst(Key(1)), Por::Unit(AsConst(Comp("Name", Str(u"renamed")))), recorder);
        EXPECT_TRUE(error.IsSuccess()) << Describe(error);
        // Both images are reported even though nothing changed.
        EXPECT_EQ(recorder->Log, "old;new;");
        // The key may not change, even to itself.
        EXPECT_EQ(Describe(transaction->UpdateObject(
                               AsConst(Key(1)), Por::Unit(AsConst(Comp("ID", Guid(1)))), nullptr))
                      .substr(0, 91),
                  "0x0129000D Relational protocol: it is forbidden to change object PrimaryKey. "
                  "Table: 'boxes'");
        recorder->Log.clear();
        // Runs in the same transaction as the refused change of the key, which shows that the
        // refusal left the transaction usable.
        ASSERT_TRUE(transaction->DeleteObject(AsConst(Key(1)), recorder).IsSuccess());
        EXPECT_EQ(recorder->Log, "old;-;");
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    // Deleting the box removes its rows from every child table too, including nums, whose contents
    // could also be read from the cache.
    for (const char* table : {"boxes", "tags", "list", "vals", "nums", "items"})
        EXPECT_EQ(referee(std::string("SELECT count(*) FROM ") + table), "0\n") << table;
}

// A null type leaves the Type trait out altogether, which is how a key for the table without an
// object type is made.
PorTest::UnitPtr TypedKey(uint32_t n, const char16_t* type) {
    PorTest::UnitPtr key = WithTrait(Guid(n), "PrimaryKey", Nil());
    return type ? WithTrait(std::move(key), "Type", Str(type)) : std::move(key);
}

// A null name leaves out the Is trait, and the pattern then goes to the table without an object
// type. The default pattern is an empty unit, which sets no condition on the objects.
Dml::ReportSpecification Pattern(const char16_t* is, PorTest::UnitPtr pattern = Comp(),
                                 PorTest::UnitPtr options = {}) {
    if (is)
        pattern = WithTrait(std::move(pattern), "Is", Str(is));
    return RelationalTest::Spec(std::move(pattern), std::move(options));
}

// Options that turn a pattern into a count. The template gives the shape of the counter object
// that comes back, including its key.
PorTest::UnitPtr CounterOptions() {
    return Comp("Counter", Comp("CounterObjectTemplate", Comp("ID", TypedKey(0, u"Box"))));
}

// Keeps the text of each object instead of the object, as it is only lent to the consumer by
// reference.
struct Collect final : Dml::ObjectConsumer {
    std::vector<std::string> Texts;
    void OnObject(Por::Unit& object) override { Texts.push_back(object.ToUtf8Text()); }
};

// Returns the error chain, or from each object the line that starts at CounterValue, with its line
// break. With the word at 10 and the break at 30 the length is 30 + 1 - 10 = 21. A result without
// the word makes substr throw, so it cannot pass as an empty count.
std::string CountOf(Dml::ObjectStoreTransaction& transaction,
                    const Dml::ReportSpecification& spec) {
    Collect collect;
    const Common::Error error = transaction.CountObjects(spec, collect);
    if (!error.IsSuccess())
        return Chain(error);
    std::string out;
    for (const std::string& text : collect.Texts) {
        const size_t at = text.find("CounterValue");
        out += text.substr(at, text.find('\n', at) + 1 - at);
    }
    return out;
}

// The guards, the table choice and the edge cases of the transaction operations.
void RunGuardsAndChoices(Store& store, bool postgres, const Referee& referee) {
    const std::string readOnly =
        "0x01290000 Relational protocol: it is forbidden to modify read-only relation. Table: "
        "'frozen'";
    {
        // The refused writes share a transaction with the creates below. In PostgreSQL a failed
        // statement blocks the rest of its transaction, so the later successes also show that no
        // refused write reached the trigger.
        auto transaction = store.Begin();
        const auto frozenKey = [] { return TypedKey(5, u"Frozen"); };
        // Writes to a read-only table fail before any statement reaches the refusing trigger.
        const Por::Unit ice(AsConst(Comp("ID", frozenKey(), "Name", Str(u"new"))));
        EXPECT_EQ(Chain(transaction->CreateObject(ice, nullptr)), readOnly);
        EXPECT_EQ(Chain(transaction->UpdateObject(
                      AsConst(frozenKey()), Por::Unit(AsConst(Comp("Name", Str(u"x")))), nullptr)),
                  readOnly);
        EXPECT_EQ(Chain(transaction->DeleteObject(AsConst(frozenKey()), nullptr)), readOnly);
        // It still reads.
        Collect frozen;
        // Being read-only forbids changes only: the row put in by the script is found by the same
        // type name.
        EXPECT_TRUE(transaction->ReadObjects(Pattern(u"Frozen"), frozen).IsSuccess());
        ASSERT_EQ(frozen.Texts.size(), 1u);
        EXPECT_NE(frozen.Texts[0].find("ice"), std::string::npos);

        // Keys without "Type" go to the table without an object type, unknown types to the
        // default table, patterns by "Is"; the same in every run.
        for (int run = 0; run < 2; ++run) {
            // The runs use keys 10 to 13 and 20 to 23, so the second one repeats the choice of
            // tables without repeating a key.
            const uint32_t base = 10 + 10 * run;
            for (auto [n, type] :
                 std::vector<std::pair<uint32_t, const char16_t*>>{{base, nullptr},
                                                                   {base + 1, u"Zzz"},
                                                                   {base + 2, u"Other"},
                                                                   {base + 3, u"Dflt"}}) {
                const Por::Unit object(AsConst(Comp("ID", TypedKey(n, type), "Name", Str(u"o"))));
                const Common::Error error = transaction->CreateObject(object, nullptr);
                EXPECT_TRUE(error.IsSuccess()) << Chain(error);
            }
            // Counted before the commit, so it covers the row just created: 1 in the first run and
            // 2 in the second.
            EXPECT_EQ(CountOf(*transaction, Pattern(u"Other", Comp(), CounterOptions())),
                      "CounterValue (j) = " + std::to_string(run + 1) + "\n");
        }
        // Without Is the count covers the table without an object type, which got one row in each
        // run.
        EXPECT_EQ(CountOf(*transaction, Pattern(nullptr, Comp(), CounterOptions())),
                  "CounterValue (j) = 2\n");
        // An empty table still answers one counter.
        EXPECT_EQ(CountOf(*transaction, Pattern(u"Box", Comp(), CounterOptions())),
                  "CounterValue (j) = 0\n");
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    // Each of the two runs adds one row to plain and one to other, but two to dflt, where both the
    // unknown type Zzz and Dflt itself end up: 2, 4 and 2.
    EXPECT_EQ(referee("SELECT count(*) FROM plain") + referee("SELECT count(*) FROM dflt") +
                  referee("SELECT count(*) FROM other"),
              "2\n4\n2\n");

    {
        auto transaction = store.Begin();
        // A key that reads nothing.
        Collect none;
        // Reading an absent key succeeds and hands out nothing, while the update and the delete of
        // the same key below fail.
        EXPECT_TRUE(transaction->ReadObject(AsConst(TypedKey(99, u"Box")), none).IsSuccess());
        EXPECT_TRUE(none.Texts.empty());
        EXPECT_EQ(
            Chain(transaction->UpdateObject(AsConst(TypedKey(99, u"Box")),
                                            Por::Unit(AsConst(Comp("Name", Str(u"x")))), nullptr))
                .substr(0, 10),
            "0x00FC001B");
        EXPECT_EQ(
            Chain(transaction->DeleteObject(AsConst(TypedKey(99, u"Box")), nullptr)).substr(0, 10),
            "0x00FC001B");
        // Raw queries may not count or delete; nothing runs.
        const auto raw = [] {
            return Pattern(u"Box", Comp("__SQL_GENERAL_QUERY__", Str(u"DELETE FROM other")),
                           CounterOptions());
        };
        // Only the start of the outer message is compared, and the causes are searched for one by
        // one, because the text between them is not pinned here.
        const std::string chain = CountOf(*transaction, raw());
        EXPECT_EQ(chain.substr(0, 74),
                  "0x01290000 Relational protocol: SQL CountObjects execution failed, PK: .ID");
        EXPECT_NE(chain.find(" <- 0x00FC0023 "), std::string::npos) << chain;
        EXPECT_NE(chain.find(" <- 0x01290016 Relational protocol: operation not supported, wrong "
                             "specification type"),
                  std::string::npos)
            << chain;
        // The first element of a typed array must be of its type.
        const Por::Unit mixed(
            AsConst(Comp("ID", TypedKey(6, u"Box"), "List", Arr(U32(1), Str(u"a")))));
        // The check looks at the declared element type of .List: the number in first place is
        // refused although the string after it would fit.
        EXPECT_EQ(Chain(transaction->CreateObject(mixed, nullptr)),
                  "0x01290020 Relational protocol: property 'boxes -> .List' type mismatch. "
                  "expected string type, got dword instead");
        // A general query hands units named by its columns, without nested reads.
        const Por::Unit box(AsConst(Box(3)));
        // Created here and never committed. It gives the query below its single row, and it has to
        // be gone again once the transaction is dropped.
        ASSERT_TRUE(transaction->CreateObject(box, nullptr).IsSuccess());
        Collect units;
        const Common::Error error = transaction->ReadObjects(
            Pattern(u"Box",
                    Comp("__SQL_GENERAL_QUERY__", Str(u"SELECT name AS label FROM $table$"))),
            units);
        EXPECT_TRUE(error.IsSuccess()) << Chain(error);
        // Exactly one unit shows that $table$ was replaced by boxes, the table chosen by the type
        // of the pattern.
        ASSERT_EQ(units.Texts.size(), 1u);
        EXPECT_NE(units.Texts[0].find("label (Common::String) = box"), std::string::npos)
            << units.Texts[0];
        // Dropped without a commit: rolled back.
    }
    // The two rows of other are those committed earlier; box 3 went with its transaction.
    EXPECT_EQ(referee("SELECT count(*) FROM other") + referee("SELECT count(*) FROM boxes"),
              "2\n0\n");
    {
        // Committed in a block of its own, as the referee can only damage a row it can see.
        auto transaction = store.Begin();
        ASSERT_TRUE(transaction->CreateObject(Por::Unit(AsConst(Box(4))), nullptr).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    // Another program leaves bytes in the error column that are no packed error.
    referee(postgres ? "UPDATE boxes SET fault = decode('626164', 'hex')"
                     : "UPDATE boxes SET fault = X'626164'");
    {
        // A row that cannot be read fails the read statement, which comes back unwrapped.
        auto transaction = store.Begin();
        Collect none;
        const Common::Error error = transaction->ReadObject(AsConst(Key(4)), none);
        // The chain has a single link: the error of the conversion itself, unlike the count above,
        // whose cause sits below an outer error.
        EXPECT_EQ(Chain(error),
                  "0x01290017 Relational protocol: wrong data type 'error', field: 'fault'");
        EXPECT_TRUE(none.Texts.empty());
    }
}

// Runs the shared scenarios on a database file in the test's directory. Open sets Path and creates
// the tables, so Sql can be used only after it.
class SqliteStoreTest : public TestSupport::TempDirTest {
protected:
    Store Open(const std::vector<std::string>& schemas) {
        Path = Dir.File("store.db");
        Dir.Write("fixture.sql", Script(false));
        int status = 0;
        // The script goes in through a file and not on the command line, since it is full of
        // quotes the shell would interpret. The tables must exist before the store opens the
        // database.
        TestSupport::RunCommand("sqlite3 -batch '" + Path + "' < '" + Dir.File("fixture.sql") + "'",
                                &status);
        EXPECT_EQ(status, 0);
        return MakeStore(std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(Path), false),
                         u"rel-sqlite", schemas);
    }
    // The statement stands in double quotes for the shell, so it may hold single quotes but no
    // double quotes, dollar signs or backticks. Error output is merged into the result, so a
    // failing statement shows up in the comparison.
    std::string Sql(const std::string& sql) {
        return TestSupport::RunCommand("sqlite3 -batch '" + Path + "' \"" + sql + ";\" 2>&1");
    }
    std::string Path;
};

TEST_F(SqliteStoreTest, RoundTrip) {
    // These two schemas are enough, as the round trip touches only boxes and its children.
    Store store = Open({BoxesSchema, ItemsSchema});
    RunRoundTrip(u"rel-sqlite", store, [&](const std::string& sql) { return Sql(sql); });
}

TEST_F(SqliteStoreTest, GuardsAndTableChoice) {
    // All six are opened together because the choice between tables is what is tested: leaving one
    // out would change where its keys go.
    Store store =
        Open({BoxesSchema, ItemsSchema, FrozenSchema, PlainSchema, DefaultSchema, OtherSchema});
    RunGuardsAndChoices(store, false, [&](const std::string& sql) { return Sql(sql); });
}

// The counterpart for PostgreSQL, with psql as the referee. The shared scenarios stay the same,
// and only the opening and the type words of the script differ.
class PostgresStoreTest : public TestSupport::PostgresTest {
protected:
    Store Open(const std::vector<std::string>& schemas) {
        int status = 0;
        // Creates the tables before the store connects, and checks the status here so that a
        // broken script is not mistaken for a fault of the store.
        Psql(Script(true), &status);
        EXPECT_EQ(status, 0);
        // Takes database, host and port from the fixture, so the store and psql work on the same
        // database.
        const Dml::ParsedConnectionString parsed =
            RelationalTest::RelPostgresConnection(Database(), Host(), Port());
        return MakeStore(Dml::Relational::PostgreSQL::OpenConfiguredDatabase(parsed, nullptr),
                         u"rel-postgres", schemas);
    }
};

TEST_F(PostgresStoreTest, RoundTrip) {
    Store store = Open({BoxesSchema, ItemsSchema});
    // The referee only forwards to psql, which runs apart from the store's connection and so sees
    // nothing before a commit.
    RunRoundTrip(u"rel-postgres", store, [&](const std::string& sql) {
        const std::string out = Psql(sql);
        return out;
    });
}

TEST_F(PostgresStoreTest, GuardsAndTableChoice) {
    Store store =
        Open({BoxesSchema, ItemsSchema, FrozenSchema, PlainSchema, DefaultSchema, OtherSchema});
    // The flag true selects the PostgreSQL way of writing the damaging bytes; it has to match the
    // database opened above.
    RunGuardsAndChoices(store, true, [&](const std::string& sql) { return Psql(sql); });
}

}  // namespace RelationalStoreTest
