// Rows into units with a stand-in row: the conversion cases with their exact error chains, and
// randomized rows (names, types, NULLs, bytes, damaged blobs) that may only raise Common::Error.
#include "dml/relational/record_to_unit.h"

#include "common/error_text.h"
#include "common/guid.h"
#include "db/data_connection.h"
#include "relational_fixture.h"
#include "relational_schemas.h"

#include <gtest/gtest.h>

#include <random>
#include <variant>

namespace RecordToUnitTest {

using namespace PorTest;
using Data::ColumnType;

struct Column {
    std::string Name;
    ColumnType Type;
    // Monostate for NULL.
    std::variant<std::monostate, int64_t, double, std::string, std::vector<uint8_t>> Value;
};

// Raises a Common::Error because that is the one exception type Convert and the random test catch;
// any other type would fail the test.
[[noreturn]] void Unreadable(const Column& column) {
    Common::ThrowError(Common::Error(0x00AC0001, u"unreadable column", COMMON_LINE_TAG));
}

// A row as a database driver hands it over: a getter of the wrong representation throws.
class Row final : public Data::Record {
public:
    // The getters index with at(), so a column number outside the row throws std::out_of_range.
    // That is no Common::Error and therefore shows up as a test failure.
    explicit Row(std::vector<Column> columns) : Columns(std::move(columns)) {}
    // Keeps only the low 32 bits of a wider integer: 5000000000 becomes 5000000000 - 4294967296 =
    // 705032704.
    int32_t GetInt32(int c) const override { return static_cast<int32_t>(GetInt64(c)); }
    // NULL reads as 0 without an error, so a caller that must tell NULL from zero has to ask
    // IsNull first. Text, bytes and doubles throw.
    int64_t GetInt64(int c) const override {
        const Column& column = Columns.at(c);
        if (std::holds_alternative<std::monostate>(column.Value))
            return 0;
        if (auto* value = std::get_if<int64_t>(&column.Value))
            return *value;
        Unreadable(column);
    }
    bool GetBool(int c) const override { return GetInt64(c) != 0; }
    // An integer is accepted and widened, and NULL gives 0.0 by way of GetInt64. Text and bytes
    // end in Unreadable there.
    double GetDouble(int c) const override {
        const Column& column = Columns.at(c);
        if (auto* value = std::get_if<double>(&column.Value))
            return *value;
        return static_cast<double>(GetInt64(c));
    }
    Common::DateTime GetDateTime(int) const override { return Common::DateTime(); }
    Common::String GetString(int c) const override { return Common::FromUtf8(GetNarrowString(c)); }
    // NULL gives an empty string. Numbers are not turned into text and bytes are not taken as
    // text; both throw.
    std::string GetNarrowString(int c) const override {
        const Column& column = Columns.at(c);
        if (std::holds_alternative<std::monostate>(column.Value))
            return std::string();
        if (auto* value = std::get_if<std::string>(&column.Value))
            return *value;
        Unreadable(column);
    }
    // NULL and empty text give the all-zero guid; text that is not empty but does not parse as a
    // guid throws.
    Common::Guid GetGuid(int c) const override {
        Common::Guid guid{};
        const std::string text = GetNarrowString(c);
        if (!text.empty() && !Common::TextToGuid(guid, text.c_str()))
            Unreadable(Columns.at(c));
        return guid;
    }
    // Bytes come back as they are. Text is handed over as its own bytes and NULL as an empty
    // vector, both through GetNarrowString, which throws for numbers.
    std::vector<uint8_t> GetRawData(int c) const override {
        const Column& column = Columns.at(c);
        if (auto* value = std::get_if<std::vector<uint8_t>>(&column.Value))
            return *value;
        const std::string text = GetNarrowString(c);
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    Data::RawDataView GetRawDataView(int) const override { return {}; }
    // NULL is decided by the value and not by the reported type. In the rows below, {} in the
    // place of Value makes a monostate and so a NULL, while an empty byte vector is a present
    // value of no bytes.
    bool IsNull(int c) const override {
        return std::holds_alternative<std::monostate>(Columns.at(c).Value);
    }
    int GetColumnCount() const override { return static_cast<int>(Columns.size()); }
    std::string GetColumnName(int c) const override { return Columns.at(c).Name; }
    ColumnType GetColumnType(int c) const override { return Columns.at(c).Type; }
    int GetColumnOrdinal(const char*) const override { return 0; }

private:
    std::vector<Column> Columns;
};

// Builds a new schema on each call, so no conversion can affect the next one. Each entry binds a
// property to a kind and a column: .N is read from column n as a DWord.
std::shared_ptr<Dml::Relational::ObjectTableSchema> Schema() {
    return RelationalTest::MakeSchema(
        "table_name;things;;;Thing;;.ID;Handle;;.ID:Guid:id:0;.Name:String:name:0;"
        ".N:DWord:n:0;.B:Byte:b:0;.Words:Serialized:words:0;.Inner:Binary:inner:0;"
        ".Fault:Error:fault:0;.Flag:Bool:flag:0;.Data:Blob:data:0");
}

// The error and its causes, outermost first.
std::string Chain(Common::Error error) {
    // The parameter is a copy that the loop replaces with its own sub-error until one reports
    // success. An error a with cause b gives "a <- b", and a successful error gives an empty
    // string.
    std::string out;
    for (; !error.IsSuccess(); error = error.GetSubError())
        out += (out.empty() ? "" : " <- ") + RelationalTest::Describe(error);
    return out;
}

// Folds both outcomes into one string, the text of the object or the chain of the error, so that a
// single table of expected strings can cover successes and failures.
std::string Convert(const std::vector<Column>& columns) {
    try {
        return Dml::Relational::ConvertRecordToObject(Row(columns), *Schema()).ToUtf8Text();
    } catch (const Common::Error& error) {
        return Chain(error);
    }
}

// Serializes a unit into the bytes a raw-data or Binary column holds. The unit is consumed, so a
// caller that also wants its text has to build it again.
std::vector<uint8_t> BlobOf(PorTest::UnitPtr unit) {
    std::vector<uint8_t> blob;
    RelationalTest::AsConst(std::move(unit)).WriteBlob(blob);
    return blob;
}

std::vector<uint8_t> PackedError(const Common::Error& error) {
    uint32_t size = 0;
    // The caller owns the returned array, so it is copied into the vector and then released with
    // delete[].
    uint8_t* bytes = Common::SerializeError(error, size);
    std::vector<uint8_t> packed(bytes, bytes + size);
    delete[] bytes;
    return packed;
}

// The text form of Guid(1), the key that stored() and object() below carry; the raw-data case
// depends on the two being the same.
const std::string GuidText = "00000001-0000-0000-0000-000000000000";

std::string Dumped(PorTest::UnitPtr unit) {
    return RelationalTest::AsConst(std::move(unit)).ToUtf8Text();
}

TEST(ConvertRecordToObject, Cases) {
    // A lambda and not a value, because BlobOf and Dumped each consume the tree they are given.
    // Its key and its time stamp of 5 are what the raw-data cases compare with the row's id and
    // _stamp_ columns.
    const auto stored = [] {
        return Comp("Whatever", Str(u"kept"), "ID", Guid(1), "DmlTimeStamp",
                    PorTest::Factory().CreateInt64(5));
    };
    // What the mapping makes of the plain columns. The key gains the traits PrimaryKey, Type and
    // Is, and the object its own Is. Integers are cut to the width of the property: 5000000000
    // modulo 2^32 is 705032704 for .N, and 300 modulo 256 is 44 for .B. The text "a|b" splits into
    // two array elements.
    const auto object = [] {
        return WithTrait(Comp("ID",
                              WithTrait(WithTrait(WithTrait(Guid(1), "PrimaryKey", Nil()), "Type",
                                                  Str(u"Thing")),
                                        "Is", Str(u"Handle")),
                              "Name", Str(u"n"), "N", U32(705032704), "B", U8(44), "Words",
                              Arr(Str(u"a"), Str(u"b")), "Inner", Comp("x", U32(1))),
                         "Is", Str(u"Thing"));
    };
    struct Case {
        const char* name;
        std::vector<Column> row;
        std::string expected;
    };
    // An expected text that ends in '*' is matched only up to the star, for errors whose remaining
    // text does not matter here. The raw-data cases place id before the blob in some rows and
    // after it in others, since the check of the key must not depend on the order of columns.
    const std::vector<Case> cases = {
        {"a raw-data blob is the object, whatever else the row holds",
         {{"id", ColumnType::Guid, GuidText},
          {"_raw_data_", ColumnType::RawData, BlobOf(stored())},
          {"name", ColumnType::String, std::string("ignored")},
          {"_stamp_", ColumnType::Int64, int64_t{5}}},
         Dumped(stored())},
        // Another row's object, or an older image of the row, would be handed out in its place.
        {"a raw-data blob of another key",
         {{"_raw_data_", ColumnType::RawData, BlobOf(stored())},
          {"id", ColumnType::Guid, std::string("00000002-0000-0000-0000-000000000000")}},
         "0x01290017 Relational protocol: the row of key 00000002-0000-0000-0000-000000000000 of "
         "table 'things' holds in '_raw_data_' an object whose '.ID' is "
         "00000001-0000-0000-0000-000000000000, not the row's; the row cannot be read"},
        {"a raw-data blob of another stamp",
         {{"id", ColumnType::Guid, GuidText},
          {"_raw_data_", ColumnType::RawData, BlobOf(stored())},
          {"_stamp_", ColumnType::Int64, int64_t{6}}},
         "0x01290017 Relational protocol: the row of key 00000001-0000-0000-0000-000000000000 of "
         "table 'things' holds in '_raw_data_' an object whose '.DmlTimeStamp' is 5, not the row's; "
         "the row cannot be read"},
        {"columns by the mapping; _oid_ and NULL columns left out",
         {{"_oid_", ColumnType::Guid, GuidText},
          {"_raw_data_", ColumnType::RawData, {}},
          {"id", ColumnType::Guid, GuidText},
          {"name", ColumnType::String, std::string("n")},
          {"n", ColumnType::Int64, int64_t{5000000000}},
          {"b", ColumnType::Int32, int64_t{300}},
          {"words", ColumnType::String, std::string("a|b")},
          {"inner", ColumnType::RawData, BlobOf(Comp("x", U32(1)))},
          {"flag", ColumnType::Int64, {}}},
         Dumped(object())},
        {"a row without its key",
         {{"name", ColumnType::String, std::string("n")}},
         "0x0129000D Relational protocol: empty PrimaryKey is not allowed. Table: 'things', key: "
         "'.ID'"},
        // A column the mapping does not name makes the row unreadable whatever type the record
        // gives it, NULL too: none is passed over.
        {"an unknown column",
         {{"id", ColumnType::Guid, GuidText}, {"color", ColumnType::String, std::string("red")}},
         "0x01290000 Relational protocol: wrong propery path for name color <- 0x0129001F *"},
        {"an unknown column of a type the record does not name",
         {{"id", ColumnType::Guid, GuidText}, {"free", ColumnType::Unknown, std::string("x")}},
         "0x01290000 Relational protocol: wrong propery path for name free <- 0x0129001F *"},
        {"an unknown NULL column of a type the record does not name",
         {{"id", ColumnType::Guid, GuidText}, {"free", ColumnType::Unknown, {}}},
         "0x01290000 Relational protocol: wrong propery path for name free <- 0x0129001F *"},
        {"a raw-data column that is not binary",
         {{"_raw_data_", ColumnType::String, std::string("x")}},
         "0x01290017 Relational protocol: wrong data type 'blob', field: '_raw_data_'"},
        {"an error column that is not a packed error",
         {{"id", ColumnType::Guid, GuidText},
          {"fault", ColumnType::RawData, std::vector<uint8_t>{'b', 'a', 'd'}}},
         "0x01290017 Relational protocol: wrong data type 'error', field: 'fault'"},
        {"a damaged blob raises the blob reader's error",
         {{"_raw_data_", ColumnType::RawData, std::vector<uint8_t>{1, 2, 3}}},
         "0x00FA*"},
    };
    // Each case gets its own trace, so a failure names the case and the loop goes on to the
    // others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = Convert(c.row);
        // Both sides are cut to the length before the star. A result shorter than that still
        // compares unequal, as substr then returns all of it. back() needs a text that is not
        // empty, which every case has.
        if (c.expected.back() == '*')
            EXPECT_EQ(got.substr(0, c.expected.size() - 1),
                      c.expected.substr(0, c.expected.size() - 1));
        else
            EXPECT_EQ(got, c.expected);
    }
}

// The packed form has to carry the sub-error too: the chain read back shows both codes with both
// messages.
TEST(ConvertRecordToObject, ErrorColumnRoundTrips) {
    Common::Error fault(0x00FC001B, u"lost", COMMON_LINE_TAG);
    fault.SetSubError(Common::Error(0x01290017, u"cause", COMMON_LINE_TAG));
    const Por::Unit unit = Dml::Relational::ConvertRecordToObject(
        Row({{"id", ColumnType::Guid, GuidText},
             {"fault", ColumnType::RawData, PackedError(fault)}}),
        *Schema());
    EXPECT_EQ(Chain(Por::Util::GetValue<Common::Error>(unit.Child(".Fault"))),
              "0x00FC001B lost <- 0x01290017 cause");
}

// A database may keep bytes under a declared type its record names no type for (SQLite keeps
// a blob as it is in any column): a column whose mapping reads bytes is read all the same, any
// size and any bytes. Another mapped column of no type is read as its mapping's kind too, in
// either relational kind: the configuration check judged its declared type before the store
// opened, and what a record names is no second judgement.
TEST(ConvertRecordToObject, BytesColumnsAreReadWhateverTypeTheRecordNames) {
    // Sizes and contents that a reader treating bytes as text would damage: no bytes at all, a
    // single zero, a zero at the end, only zeros, and a zero between other bytes.
    std::vector<std::vector<uint8_t>> blobs = {{}, {0}, {1, 0}, {0, 0, 0}, {255, 0, 1}};
    blobs.emplace_back(1 << 20, uint8_t{0});
    // Puts the low byte of the position at every seventh place of the 1 MiB blob, so that lost or
    // shifted stretches change the result and not only its length.
    for (size_t i = 0; i < blobs.back().size(); i += 7)
        blobs.back()[i] = uint8_t(i);
    // A message of 100000 characters beside an empty one checks that the packed error keeps its
    // text at both ends of the scale.
    std::string longText(100000, 'e');
    const std::vector<Common::Error> faults = {Common::Error(0x00FC0001, u"", COMMON_LINE_TAG),
                                               Common::Error(0x00FC0002, Common::FromUtf8(longText),
                                                             COMMON_LINE_TAG)};
    // Both reported types have to give the same results, so every check below runs once for each.
    for (const ColumnType type : {ColumnType::Unknown, ColumnType::RawData}) {
        for (const std::vector<uint8_t>& blob : blobs) {
            SCOPED_TRACE(std::to_string(blob.size()) + " bytes, type " +
                         std::to_string(static_cast<int>(type)));
            const Por::Unit unit = Dml::Relational::ConvertRecordToObject(
                Row({{"id", ColumnType::Guid, GuidText},
                     {"data", type, blob},
                     {"n", ColumnType::Unknown, int64_t{5}}}),
                *Schema());
            // The empty blob is a value and not NULL, so .Data is expected to be present with no
            // bytes, unlike a NULL column, which is left out.
            EXPECT_EQ(Por::Util::GetValue<Por::Blob>(unit.Child(".Data")), blob);
            EXPECT_EQ(unit.Child(".N").ToUtf8Text(), Por::Unit(U32(5)).ToUtf8Text());
            // The same row is read through a schema of the other protocol, with only the three
            // columns this row uses.
            const auto postgres = RelationalTest::MakeSchema(
                "table_name;things;;;Thing;;.ID;Handle;;.ID:Guid:id:0;.N:DWord:n:0;"
                ".Data:Blob:data:0",
                u"rel-postgres");
            const Por::Unit other = Dml::Relational::ConvertRecordToObject(
                Row({{"id", ColumnType::Guid, GuidText},
                     {"data", type, blob},
                     {"n", ColumnType::Unknown, int64_t{5}}}),
                *postgres);
            EXPECT_EQ(Por::Util::GetValue<Por::Blob>(other.Child(".Data")), blob);
            EXPECT_EQ(other.Child(".N").ToUtf8Text(), Por::Unit(U32(5)).ToUtf8Text());
        }
        for (const Common::Error& fault : faults) {
            const Por::Unit unit = Dml::Relational::ConvertRecordToObject(
                Row({{"id", ColumnType::Guid, GuidText}, {"fault", type, PackedError(fault)}}),
                *Schema());
            // Code and message are compared one by one, since these faults have no cause whose
            // chain would need checking.
            const Common::Error back = Por::Util::GetValue<Common::Error>(unit.Child(".Fault"));
            EXPECT_EQ(back.GetCode(), fault.GetCode());
            EXPECT_EQ(back.GetMessage(), fault.GetMessage());
        }
        // This row has no id column and still converts, because the blob supplies the whole
        // object. There is no key in the row to compare its .ID with.
        const auto stored = [] { return Comp("Whatever", Str(u"kept"), "ID", Guid(9)); };
        EXPECT_EQ(Convert({{"_raw_data_", type, BlobOf(stored())}}), Dumped(stored()));
    }
}

// Asked directly for an array, a NULL column gives an array of no elements. ConvertRecordToObject
// differs: it leaves a NULL column such as flag out of the object.
TEST(ConvertRecordToValueUnit, NullArrayIsEmpty) {
    const Dml::Relational::ColumnDesc desc;
    const Por::Unit unit = Dml::Relational::ConvertRecordToValueUnit(
        15, desc, 0, Row({{"words", ColumnType::String, {}}}));
    ASSERT_TRUE(unit.IsArray());
    EXPECT_EQ(unit.GetArraySize(), 0u);
}

// No schema takes part here: the names in the record become the property names and the reported
// types choose the value types, Int64 for total and Int32 for n. The NULL column when leaves no
// property behind.
TEST(ConvertRecordToUnit, ColumnsAndAliasesNameTheProperties) {
    const Por::Unit unit =
        Dml::Relational::ConvertRecordToUnit(Row({{"total", ColumnType::Int64, int64_t{3}},
                                                  {"label", ColumnType::String, std::string("x")},
                                                  {"when", ColumnType::DateTime, {}},
                                                  {"n", ColumnType::Int32, int64_t{-2}}}));
    EXPECT_EQ(unit.ToUtf8Text(),
              Dumped(Comp("total", Factory().CreateInt64(3), "label", Str(u"x"), "n", I32(-2))));
}

// Rows that other programs wrote: any column name, type, NULL or bytes, damaged blobs.
TEST(ConvertRecordToObject, RandomRowsRaiseOnlyCommonErrors) {
    // The seed is fixed and numbers are drawn with plain % instead of a library distribution, so a
    // failing round comes back the same on the next run.
    std::mt19937 random(20261212);
    const std::vector<std::string> names = {
        "id", "name", "n", "b", "words", "inner", "fault", "flag", "_raw_data_", "_oid_", "other"};
    // An intact blob as the starting point. Damage to a valid structure gets further into the
    // reader than random bytes would.
    const std::vector<uint8_t> good = BlobOf(Comp("ID", Guid(3), "A", Arr(Str(u"x"), U32(2))));
    uint32_t converted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<Column> row;
        // From 0 to 5 columns, so the empty row is among those tried.
        const int count = static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            // Name, type and value are drawn independently. A name can therefore repeat within a
            // row, and a type can disagree with the value it is reported for.
            Column column{
                names[random() % names.size()], static_cast<ColumnType>(random() % 9), {}};
            // Six equally likely contents: 0 leaves the value NULL, and the default branch stores
            // a double.
            switch (random() % 6) {
            case 0:
                break;
            case 1:
                // Subtracting after the widening gives a few negative numbers as well as many that
                // do not fit 32 signed bits.
                column.Value = static_cast<int64_t>(random()) - 1000;
                break;
            case 2:
                column.Value =
                    random() % 2 ? GuidText : std::string("a|b|") + char('a' + random() % 26);
                break;
            case 3: {
                std::vector<uint8_t> bytes = good;
                // Overwrites one to three bytes. A new byte can equal the old one and a place can
                // be hit twice, so some blobs stay intact.
                for (int flips = 1 + random() % 3; flips > 0; --flips)
                    bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
                // Half of the blobs are also cut. The new size runs from 0 to one less than the
                // old one, so the cut always removes something.
                if (random() % 2)
                    bytes.resize(random() % bytes.size());
                column.Value = bytes;
                break;
            }
            case 4:
                // A valid packed error, which can land in any column and not only in fault.
                column.Value = PackedError(Common::Error(0x00FC001B, u"x", COMMON_LINE_TAG));
                break;
            default:
                column.Value = 0.5 * static_cast<double>(random());
            }
            row.push_back(std::move(column));
        }
        try {
            // The converted object is dropped; what counts is how the call ends. An exception of
            // another type is not caught below and fails the test.
            Dml::Relational::ConvertRecordToObject(Row(row), *Schema());
            ++converted;
        } catch (const Common::Error&) {
        }
    }
    // Without this the test would pass even if every row were refused, and would then say nothing
    // about the rows that should convert.
    EXPECT_GT(converted, 0u);
}

}  // namespace RecordToUnitTest
