/*
 * Checks which binding calls the query creator makes for a list of values, at which index and with
 * which SQL text, under the rel-sqlite, rel-postgres and rel-mssql protocols. A recording
 * connection hands out commands that write each binding down as text and run nothing. The
 * fixture's Bind builds a schema, calls MakeCommand on such a connection and returns the calls or
 * the error as one string, which the case tables compare. Two tests also call the creator's
 * internal binding methods directly, with a recorder of their own.
 */
#include "dml/relational/query_creator.h"

#include "common/error_text.h"
#include "db/data_connection.h"
#include "db/sqlite/sqlite_database.h"
#include "relational_fixture.h"
#include "relational_schemas.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace PorTest;
using Dml::Relational::BindValueList;
using Dml::Relational::BindValueNode;
using RelationalTest::AsConst;

// Records every binding call as "index:call(value)"; it runs nothing.
class RecordingCommand final : public Data::Command {
public:
    RecordingCommand() : Calls(Own) {}
    // The list belongs to the caller and has to outlive the command, which keeps only a reference
    // to it.
    explicit RecordingCommand(std::vector<std::string>& calls) : Calls(calls) {}
    std::vector<std::string> Own;
    std::vector<std::string>& Calls;

    void BindInt32(int i, int32_t v) override { Add(i, "int32", std::to_string(v)); }
    void BindInt64(int i, int64_t v) override { Add(i, "int64", std::to_string(v)); }
    void BindBool(int i, bool v) override { Add(i, "bool", v ? "true" : "false"); }
    void BindDouble(int i, double v) override { Add(i, "double", std::to_string(v)); }
    void BindDateTime(int i, const Common::DateTime&) override { Add(i, "datetime", ""); }
    void BindString(int i, const Common::String& v) override { Add(i, "string", Common::ToUtf8(v)); }
    void BindNarrowString(int i, const std::string& v) override { Add(i, "narrow", v); }
    void BindGuid(int i, const Common::Guid& v) override { Add(i, "guid", Common::GuidToText(v)); }
    void BindRawData(int i, const std::vector<uint8_t>& d) override { Add(i, "raw", Hex(d.data(), d.size())); }
    // Recorded as "bytes" where the vector overload says "raw", so a test can tell the two apart:
    // a Blob column goes through the vector overload, an Error column through this one.
    void BindRawData(int i, const void* d, int n) override {
        Add(i, "bytes", Hex(static_cast<const uint8_t*>(d), static_cast<size_t>(n)));
    }
    void BindNarrowString(int i, const char* d, int n) override { Add(i, "narrow", std::string(d, n)); }
    int GetParameterIndex(const char*) override { return 0; }
    const char* GetParameterName(int) override { return ""; }
    int GetParametersCount() override { return 0; }
    void BindNull(int i) override { Add(i, "null", ""); }
    void ClearBindings() override {}
    Common::Error Execute() override { return Common::Error(); }
    Common::Error Execute(Data::RecordHandler&) override { return Common::Error(); }
    void Reset() override {}

    // Writes two lower-case digits per byte, high half first, so the bytes 1 and 2 give 0102. It
    // is public and static because the tests build expected texts with it.
    static std::string Hex(const uint8_t* data, size_t size) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (size_t i = 0; i < size; ++i) {
            out += digits[data[i] >> 4];
            out += digits[data[i] & 15];
        }
        return out;
    }

private:
    // The index is written as received, without shifting it, so a dialect that counts from 0 gives
    // a different text from one that counts from 1.
    void Add(int index, const char* call, const std::string& value) {
        Calls.push_back(std::to_string(index) + ":" + call + "(" + value + ")");
    }
};

// A real SQLite connection whose commands are recorders: what MakeCommand binds, and at which
// index, is seen without running the statement.
class RecordingConnection final : public Data::Connection {
public:
    explicit RecordingConnection(std::unique_ptr<Data::Connection> real) : Real(std::move(real)) {}
    Common::Error BeginTransaction() override { return Real->BeginTransaction(); }
    Common::Error Commit() override { return Real->Commit(); }
    Common::Error Rollback() override { return Real->Rollback(); }
    void Close() override { Real->Close(); }
    // Keeps every SQL text but only the calls of the newest command, because the shared list is
    // emptied here. An earlier command that is still alive would write into the same list.
    std::unique_ptr<Data::Command> CreateCommand(const std::string& sql) override {
        Texts.push_back(sql);
        Calls.clear();
        return std::make_unique<RecordingCommand>(Calls);
    }
    void* GetNativeHandle() override { return Real->GetNativeHandle(); }
    Data::CommandRegistry& GetCommandRegistry() override { return Real->GetCommandRegistry(); }

    std::vector<std::string> Texts;
    // The calls on the last command, which outlive it.
    std::vector<std::string> Calls;

private:
    std::unique_ptr<Data::Connection> Real;
};

// Describes the columns by path, type and column name, as in .Flag:Bool:flag. The cases below pick
// a column by its path, so a path renamed here breaks the entries that use it. The literals join
// into one string, so each piece but the last has to end with its separator.
const char* const KindsTable =
    "table_name;kinds;;;Kind;;.ID;Guid;units;.ID:Guid:id:0;.Flag:Bool:flag:0;.B:Byte:b:0;"
    ".SB:SByte:sb:0;.W:Word:w:0;.SW:SWord:sw:0;.DW:DWord:dw:0;.SDW:SDWord:sdw:0;.QW:QWord:qw:0;"
    ".SQW:SQWord:sqw:0;.D:Double:d:0;.Bl:Blob:bl:0;.S:String:s:0;.E:Error:e:0;"
    ".Ser:Serialized:ser:0;*.Bin:Binary:bin:0;.U:Unit:units.owner_id:0;"
    ".Arr:Array[Guid:arrs.owner_id:0";

class CommandBindingTest : public TestSupport::TempDirTest {
protected:
    void SetUp() override {
        Database = std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(Dir.File("b.db")), false);
    }

    // DescribeCall gives the text of an error, or "no error", so a bad schema shows up as a failed
    // comparison. The set of schemas is a temporary that ends with the statement; the shared
    // pointer is what keeps the table's schema for the caller.
    std::shared_ptr<Dml::Relational::ObjectTableSchema> Kinds(const char16_t* protocol) {
        std::shared_ptr<Dml::Relational::ObjectTableSchema> found;
        const std::string error = RelationalTest::DescribeCall([&] { found = RelationalTest::Schemas({std::string("schema=") + KindsTable,
                                        "schema=table_name;units;;;Unit;;.P;;;.P:Guid:owner_id:0"},
                                       protocol)
            .Find("Kind"); });
        EXPECT_EQ(error, "no error");
        return found;
    }

    // The calls of one MakeCommand, joined by blanks, or the error.
    std::string Bind(const char16_t* protocol, const std::string& text, const BindValueList& list,
                     std::string* boundText = nullptr) {
        auto schema = Kinds(protocol);
        RecordingConnection connection(Database->Connect());
        const std::string error = RelationalTest::DescribeCall(
            [&] { schema->GetQueryCreator()->MakeCommand(connection, text, list); });
        // The text is handed out even when binding failed. If no command was created, the caller's
        // string stays as it was.
        if (boundText && !connection.Texts.empty())
            *boundText = connection.Texts.back();
        if (error != "no error")
            return error;
        std::string out;
        for (const std::string& call : connection.Calls)
            out += (out.empty() ? "" : " ") + call;
        return out;
    }

    std::unique_ptr<Data::Database> Database;
};

// A null value becomes a default ConstUnit, which stands for a missing value and differs from Nil:
// for a DWord column a missing value is an error, while Nil binds NULL.
BindValueNode Entry(const std::string& path, UnitPtr value, uint32_t number = 1,
                    bool isArray = false, const std::string& text = std::string()) {
    return BindValueNode{text, path, value ? AsConst(std::move(value)) : Por::ConstUnit(), number,
                         isArray};
}

TEST_F(CommandBindingTest, ValuesBindAsTheirColumnsType) {
    const Common::Error failure(0x00AB0001, u"gone", COMMON_LINE_TAG);
    uint32_t packedSize = 0;
    // The Error and Binary columns receive packed forms, so their expected bytes are computed here
    // and not written out in the table.
    std::unique_ptr<uint8_t[]> packed(Common::SerializeError(failure, packedSize));
    std::vector<uint8_t> binary;
    AsConst(Comp("x", U32(1))).WriteBlob(binary);

    struct Case {
        const char* name;
        BindValueNode entry;
        std::string expected;
    };
    const std::string mismatch = "0x00FA0018 Failed to convert unit at ''";
    // Integer columns up to 32 bits bind as int32, except DWord: 4294967295 does not fit, so it
    // goes as int64. QWord keeps its bits in a signed int64, which makes UINT64_MAX show as -1. A
    // text in the entry wins over a Nil or a unit value; without one, a Unit column binds a String
    // as it is and another unit as NULL. A conversion error names the place inside the value:
    // empty for the value itself, [1] for the second element.
    const Case cases[] = {
        {"Bool", Entry(".Flag", Bool(true)), "1:bool(true)"},
        {"Byte 255", Entry(".B", U8(255)), "1:int32(255)"},
        {"SByte -1", Entry(".SB", I8(-1)), "1:int32(-1)"},
        {"Word", Entry(".W", Factory().CreateUInt16(65535)), "1:int32(65535)"},
        {"SWord", Entry(".SW", Factory().CreateInt16(-2)), "1:int32(-2)"},
        {"largest DWord", Entry(".DW", U32(4294967295u)), "1:int64(4294967295)"},
        {"SDWord -1", Entry(".SDW", I32(-1)), "1:int32(-1)"},
        {"largest QWord", Entry(".QW", Factory().CreateUInt64(UINT64_MAX)), "1:int64(-1)"},
        {"SQWord", Entry(".SQW", Factory().CreateInt64(-5)), "1:int64(-5)"},
        {"Double", Entry(".D", Dbl(0.5)), "1:double(0.500000)"},
        {"Blob", Entry(".Bl", Bytes({1, 2})), "1:raw(0102)"},
        {"missing Blob", Entry(".Bl", nullptr), "1:null()"},
        {"Guid", Entry(".ID", Guid(1)), "1:guid(" + Common::GuidToText(Common::Guid{1, 0, 0, {}}) + ")"},
        {"String", Entry(".S", Str(u"\u00e4b")), "1:string(\u00e4b)"},
        {"Error", Entry(".E", Err(failure)),
         "1:bytes(" + RecordingCommand::Hex(packed.get(), packedSize) + ")"},
        {"Serialized", Entry(".Ser", Arr(Str(u"a"), Str(u"b"), Str(u"c"))), "1:string(a|b|c)"},
        {"empty Serialized", Entry(".Ser", Arr()), "1:null()"},
        {"Serialized array entry is not spread", Entry(".Ser", Arr(Str(u"a"), Str(u"b")), 1, true),
         "1:string(a|b)"},
        {"Serialized element of another kind", Entry(".Ser", Arr(Str(u"a"), U32(2))),
         "0x00FA0018 Failed to convert unit at '[1]'"},
        {"Binary column takes the unit's blob", Entry(".Bin", Comp("x", U32(1))),
         "1:raw(" + RecordingCommand::Hex(binary.data(), binary.size()) + ")"},
        {"Nil binds NULL whatever the type", Entry(".DW", Nil()), "1:null()"},
        {"Nil with a text binds the text", Entry(".U", Nil(), 1, false, "row"), "1:string(row)"},
        {"Unit column with a text", Entry(".U", Comp(), 1, false, "name"), "1:string(name)"},
        {"Unit column with a String", Entry(".U", Str(u"s")), "1:string(s)"},
        {"Unit column otherwise", Entry(".U", Comp("a", U32(1))), "1:null()"},
        {"String for a DWord", Entry(".DW", Str(u"x")), mismatch},
        {"missing DWord", Entry(".DW", nullptr), mismatch},
        {"number base, rel-sqlite", Entry(".S", Str(u"x"), 5), "5:string(x)"},
        {"unmapped path", Entry(".Nope", Str(u"x")),
         "0x0129001E Relational protocol: wrong column '.Nope' specified for table 'kinds'. *"},
        {"service column without type", Entry("Source", Str(u"s")), "1:string(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The SQL text X holds no placeholder, so under rel-sqlite the index comes from the
        // entry's number alone, as the case with 5 shows.
        const std::string actual = Bind(u"rel-sqlite", "X", {c.entry});
        // A trailing star means that only the part before it has to match. Calling back() needs a
        // non-empty string, so a row in this table must not expect an empty text.
        if (c.expected.back() == '*')
            EXPECT_EQ(actual.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1));
        else
            EXPECT_EQ(actual, c.expected);
    }

    // The mismatch keeps the reader's error as its cause.
    auto schema = Kinds(u"rel-sqlite");
    RecordingCommand command;
    // Caught by hand and not through DescribeCall, because the check needs the error object to
    // reach its sub-error.
    try {
        schema->GetQueryCreator()->BindValueInternal(command, AsConst(Str(u"x")),
                                                     schema->GetColumnDesc(".DW"), BindValueNode{}, 1);
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00FA0018u);
        EXPECT_NE(error.GetSubError().GetCode(), 0u);
    }
}

TEST_F(CommandBindingTest, ArraysAndDialects) {
    // A function and not a value, because Entry takes over the unit it is given and each row needs
    // an array of its own.
    const auto guids = [] { return Arr(Guid(1), Guid(2), Guid(3)); };
    const std::string g1 = Common::GuidToText(Common::Guid{1, 0, 0, {}});
    const std::string g2 = Common::GuidToText(Common::Guid{2, 0, 0, {}});
    const std::string g3 = Common::GuidToText(Common::Guid{3, 0, 0, {}});
    struct Case {
        const char* name;
        const char16_t* protocol;
        std::string text;
        // The array flag of an entry does not force spreading: a single GUID or a value for a Blob
        // column is still bound whole, in one call.
        std::vector<BindValueNode> list;
        std::string expected;
        std::string expectedText;
    };
    // For an array at number 7, rel-sqlite binds at 7, 8 and 9 and rel-postgres one lower, at 6, 7
    // and 8; both leave the text alone. rel-mssql counts from 0 in the order of the text: in "b=?3
    // AND a=?1" entry 3 binds at 0 and entry 1 at 1, and a number written twice is bound twice.
    // Its digits are overwritten with blanks, so ?12 becomes a question mark and two blanks and
    // the text keeps its length.
    const Case cases[] = {
        {"three GUIDs at 7, rel-sqlite", u"rel-sqlite", "?7 ?8 ?9", {Entry("_oid_", guids(), 7, true)},
         "7:guid(" + g1 + ") 8:guid(" + g2 + ") 9:guid(" + g3 + ")", "?7 ?8 ?9"},
        {"three GUIDs at 7, rel-postgres", u"rel-postgres", "$7 $8 $9",
         {Entry("_oid_", guids(), 7, true)},
         "6:guid(" + g1 + ") 7:guid(" + g2 + ") 8:guid(" + g3 + ")", "$7 $8 $9"},
        {"array of an Array[Guid] column binds the elements", u"rel-sqlite", "?1 ?2",
         {Entry(".Arr", Arr(Guid(1), Guid(2)), 1, true)},
         "1:guid(" + g1 + ") 2:guid(" + g2 + ")", "?1 ?2"},
        {"array flag on a value that is no array", u"rel-sqlite", "?1", {Entry("_oid_", Guid(1), 1, true)},
         "1:guid(" + g1 + ")", "?1"},
        {"array on a Blob column is not spread", u"rel-sqlite", "?1",
         {Entry(".Bl", Bytes({9}), 1, true)}, "1:raw(09)", "?1"},
        {"number 5, rel-postgres", u"rel-postgres", "$5", {Entry(".S", Str(u"x"), 5)}, "4:string(x)",
         "$5"},
        {"rel-mssql keeps the markers", u"rel-mssql", "a=?1 AND b=?2",
         {Entry(".S", Str(u"x"), 1), Entry(".DW", U32(2), 2)}, "0:string(x) 1:int64(2)",
         "a=?  AND b=? "},
        {"rel-mssql placeholder 12", u"rel-mssql", "a=?12", {Entry(".S", Str(u"x"), 12)},
         "0:string(x)", "a=?  "},
        {"rel-mssql binds in text order", u"rel-mssql", "b=?3 AND a=?1",
         {Entry(".S", Str(u"first"), 1), Entry(".S", Str(u"third"), 3)},
         "0:string(third) 1:string(first)", "b=?  AND a=? "},
        {"rel-mssql spreads an array, then renumbers", u"rel-mssql", "x IN (?7, ?8, ?9)",
         {Entry("_oid_", guids(), 7, true)},
         "0:guid(" + g1 + ") 1:guid(" + g2 + ") 2:guid(" + g3 + ")", "x IN (? , ? , ? )"},
        {"rel-mssql number written twice", u"rel-mssql", "(a LIKE ?1) OR (?1 LIKE a)",
         {Entry(".S", Str(u"p"), 1)}, "0:string(p) 1:string(p)", "(a LIKE ? ) OR (?  LIKE a)"},
        {"rel-mssql placeholder without entry", u"rel-mssql", "?1 ?2 ?3",
         {Entry(".S", Str(u"a"), 1), Entry(".S", Str(u"c"), 3)}, "0:string(a) 1:string(c)",
         "?  ?  ? "},
        {"rel-mssql empty list", u"rel-mssql", "?1", {}, "", "?1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        EXPECT_EQ(Bind(c.protocol, c.text, c.list, &text), c.expected);
        EXPECT_EQ(text, c.expectedText);
    }
}

TEST_F(CommandBindingTest, WrongDataTypeErrors) {
    auto schema = Kinds(u"rel-sqlite");
    auto creator = schema->GetQueryCreator();
    RecordingCommand command;
    // ValueType keeps its default here, which the message prints as the bare number 17; set to 0
    // below, it is printed as nil. The column name serves as the field in both messages.
    Dml::Relational::ColumnDesc none;
    none.ColumnName = "c";
    EXPECT_EQ(RelationalTest::DescribeCall([&] {
                  creator->BindValueInternal(command, AsConst(U32(1)), none, BindValueNode{}, 1);
              }),
              "0x01290017 Relational protocol: wrong data type '17', field: 'c'");
    none.ValueType = 0;
    EXPECT_EQ(RelationalTest::DescribeCall([&] {
                  creator->BindValueInternal(command, AsConst(U32(1)), none, BindValueNode{}, 1);
              }),
              "0x01290017 Relational protocol: wrong data type 'nil', field: 'c'");
    // The value is a single GUID and not an array. The field in this message is the path .Arr,
    // just as it was passed in.
    EXPECT_EQ(RelationalTest::DescribeCall(
                  [&] { creator->BindArrayInternal(command, AsConst(Guid(1)), ".Arr", 1); }),
              "0x01290017 Relational protocol: wrong data type 'guid', field: '.Arr'");
    // One recorder serves all three calls above, so an empty list shows that each of them failed
    // before binding anything.
    EXPECT_TRUE(command.Calls.empty());
}

}  // namespace
