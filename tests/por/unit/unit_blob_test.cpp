// The POR blob byte for byte, read back through the accumulator, its MD5 hash against md5sum,
// its storage in SQLite through the sqlite3 command, and the reader's defence against damaged
// bytes (exact error, no read outside the bytes, bounded nesting).
#include "support/run_command.h"
#include "common/error_text.h"
#include "por/unit/unit_blob.h"
#include "por/utilities/unit_compare.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/vocabulary_unit_factory.h"
#include "support/temp_dir.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace PorTest;

namespace {

// Skips spaces, joins the remaining digits and turns each pair into one byte, so "55 0D" and
// "550D" both give {0x55, 0x0D}. An odd digit at the end is dropped, because the loop needs two
// digits for a byte.
std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The high half of a byte is printed before the low half, so 0x0D gives "0D". The letter case
// matters to the callers: sqlite's hex() prints capitals, while md5sum and the text of the
// corrupted-unit error use small letters.
std::string ToHex(const uint8_t* data, size_t size, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}
std::string ToHex(const std::vector<uint8_t>& bytes, bool upper = true) {
    return ToHex(bytes.data(), bytes.size(), upper);
}

// Starts from an empty vector because WriteUnitBlob appends to what it is given; the result is
// therefore the blob of this unit alone.
std::vector<uint8_t> Write(const Por::View::Unit& unit) {
    std::vector<uint8_t> blob;
    Por::Util::WriteUnitBlob(unit, blob);
    return blob;
}

using TestSupport::RunCommand;

// Binary mode keeps the bytes as they are on platforms that translate line ends. The stream closes
// when the function returns, so a command started afterwards sees the whole file.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector. UnitFromBlob answers null for that, so the
// caller's ASSERT_TRUE on the unit reports it.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

::testing::AssertionResult SameBlobUnit(const Por::View::Unit& a, const Por::View::Unit& b) {
    // On a mismatch both units are printed in their text form, since a bare "false" would not show
    // where two trees differ.
    if (Por::Util::UnitsEqual(a, b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Common::ToUtf8(Por::Util::UnitToString(a)) << "\nvs\n"
                                         << Common::ToUtf8(Por::Util::UnitToString(b));
}

// The worked encodings of the format.
struct Golden {
    const char* Name;
    // A plain function pointer, which the lambdas of the table convert to because they capture
    // nothing. Each call builds a fresh unit, so no test can change the input of another.
    UnitPtr (*Make)();
    // Hex digits spaced for reading; they go through Hex before they are compared.
    const char* Bytes;
};
// Read "composite" as: 55 opens a unit, 43 says composite, 50 starts a property, 0D marks its name
// as a string, 02 00 00 00 counts the name in bytes and 61 00 is "a" in UTF-16. Then 55 00 45 is
// the complete Nil unit and the last 45 closes the composite. A property or trait (54) has no
// closing byte of its own; it ends with its unit.
const Golden GoldenBlobs[] = {
    {"nil", [] { return Nil(); }, "55 00 45"},
    {"int32", [] { return I32(5); }, "55 07 05 00 00 00 45"},
    {"string", [] { return Str(u"ab"); }, "55 0D 04 00 00 00 61 00 62 00 45"},
    {"composite", [] { return Comp("a", Nil()); }, "55 43 50 0D 02 00 00 00 61 00 55 00 45 45"},
    {"trait", [] { return WithTrait(Nil(), "k", Bool(true)); },
     "55 00 54 0D 02 00 00 00 6B 00 55 01 01 45 45"},
};

// One unit of every kind, names outside ASCII, empty payloads, traits on traits and elements.
UnitPtr EveryKind() {
    Common::Guid guid{};
    guid.Data1 = 0x01020304;
    guid.Data2 = 0x0506;
    guid.Data3 = 0x0708;
    // Gives Data4 the bytes 0x10 to 0x17, all different, so that a reordered or lost byte changes
    // the result.
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(0x10 + i);
    Common::Error error(0x00FA0010, u"POR: Cannot assign units with different properties.",
                        COMMON_LINE_TAG);
    // The numbers sit at the edges of their types or are negative, so a wrong width or a lost sign
    // shows up: U8(255) and I8(-1), for example, share the payload byte FF and differ only in the
    // type byte before it.
    UnitPtr unit = Comp("nil", Nil(), "bool", Bool(false), "u8", U8(255), "i8", I8(-1),
                        "u16", Factory().CreateUInt16(65535), "i16", Factory().CreateInt16(-2),
                        "u32", U32(0xFFFFFFFF), "i32", I32(-3),
                        "u64", Factory().CreateUInt64(0xFFFFFFFFFFFFFFFFull),
                        "i64", Factory().CreateInt64(-4), "double", Dbl(-0.5),
                        "blob", Bytes({0, 1, 2, 255}), "emptyBlob", Bytes({}), "guid",
                        Factory().CreateGuid(guid), "text", Str(u"Grüße \u4e16"), "emptyText",
                        Str(u""), "error", Err(error), "success", Err(Common::Error()),
                        "Grüße\u4e16", Arr(WithTrait(I32(1), "e", Nil()), Arr(), Comp()),
                        "nested", Comp("deeper", Comp("x", Str(u"y"))));
    // The root gets two traits, and the value of "outer" carries the trait "inner" itself, so the
    // reader has to attach a trait to a trait's unit and then return to the root.
    return WithTrait(WithTrait(std::move(unit), "Is", Str(u"Type")), "outer",
                     WithTrait(U8(1), "inner", Nil()));
}

TEST(UnitBlob, WorkedEncodingsByteForByteAndBack) {
    for (const Golden& golden : GoldenBlobs) {
        SCOPED_TRACE(golden.Name);
        UnitPtr unit = golden.Make();
        std::vector<uint8_t> blob = Write(*unit);
        // Both sides go through ToHex, so the spacing in the table does not matter and a failure
        // prints readable hex instead of a list of numbers.
        EXPECT_EQ(ToHex(blob), ToHex(Hex(golden.Bytes)));
        // The size is asked of the unit, not of the written vector, so the size calculation has to
        // agree with the writer for each kind the table holds.
        EXPECT_EQ(Por::Util::GetUnitBlobSize(*unit), blob.size());
        UnitPtr back = Por::Util::UnitFromBlob(blob, Factory());
        // Fatal, because the next line dereferences the unit.
        ASSERT_TRUE(back);
        EXPECT_TRUE(SameBlobUnit(*back, *unit));
    }
}

TEST(UnitBlob, EveryKindRoundTripsThroughBothFactories) {
    UnitPtr unit = EveryKind();
    std::vector<uint8_t> blob = Write(*unit);
    EXPECT_EQ(Por::Util::GetUnitBlobSize(*unit), blob.size());
    // The vocabulary factory is owned by this variable, so it outlives the units made with it
    // inside the loop.
    auto vocabulary = Por::Construction::CreateVocabularyUnitFactory();
    // The cast gives both list elements the base pointer type; a braced list in a range-for needs
    // one common type to be deduced.
    for (Por::Construction::UnitFactory* factory :
         {static_cast<Por::Construction::UnitFactory*>(&Factory()), vocabulary.get()}) {
        UnitPtr back = Por::Util::UnitFromBlob(blob, *factory);
        ASSERT_TRUE(back);
        EXPECT_TRUE(SameBlobUnit(*back, *unit));
        // Writing the unit again is stricter than comparing units: the copy test shows that two
        // errors with one code but different messages count as equal values, whereas differing
        // bytes are caught here.
        EXPECT_EQ(Write(*back), blob);
    }
}

TEST(UnitBlob, DetailsOfTheEncoding) {
    // Appending keeps what the vector held.
    std::vector<uint8_t> blob = {0xAA, 0xBB};
    // AA BB stays in front, followed by 55, the type byte 07, the number 5 as 05 00 00 00 and the
    // closing 45.
    Por::Util::WriteUnitBlob(*I32(5), blob);
    EXPECT_EQ(ToHex(blob), "AABB55070500000045");

    // Empty String and Blob values: the type byte and four zero bytes.
    EXPECT_EQ(ToHex(Write(*Str(u""))), "550D0000000045");
    EXPECT_EQ(ToHex(Write(*Bytes({}))), "550B0000000045");
    // Multi-byte numbers little-endian; a GUID field by field.
    EXPECT_EQ(ToHex(Write(*Factory().CreateInt64(-2))), "5509FEFFFFFFFFFFFFFF45");
    // 1.0 is 0x3FF0000000000000 as an IEEE double, so its two non-zero bytes come last, as F0 3F.
    EXPECT_EQ(ToHex(Write(*Dbl(1.0))), "550A000000000000F03F45");
    // The first three fields are numbers and get their bytes reversed: 0x01020304 becomes 04 03 02
    // 01, 0x0506 becomes 06 05 and 0x0708 becomes 08 07. The last field is a byte array and keeps
    // its order, 09 followed by seven zeros.
    EXPECT_EQ(ToHex(Write(*Guid(0x01020304, 0x0506, 0x0708, 0x09))),
              "550C0403020106050807090000000000000045");
    // Properties in name order, each unit closed before the next; an array's elements in order.
    EXPECT_EQ(ToHex(Write(*Comp("b", U8(2), "a", Arr(U8(1))))),
              "5543"
              "500D020000006100" "55415502014545"
              "500D020000006200" "55020245"
              "45");

    // A name outside ASCII travels as UTF-16 and comes back as the same UTF-8.
    std::vector<uint8_t> named = Write(*Comp("\xC3\xA9", Nil()));
    // C3 A9 is the UTF-8 form of U+00E9, which is one UTF-16 unit, E9 00. The count is therefore
    // 2, as for a one-letter ASCII name.
    EXPECT_EQ(ToHex(named), "5543500D02000000E900550045" "45");
    UnitPtr back = Por::Util::UnitFromBlob(named, Factory());
    EXPECT_EQ(PropertyNames(CompositeOf(*back)), (std::vector<std::string>{"\xC3\xA9"}));
}

// The two inputs differ in one byte, the 55 after the name. Both have the same two closing bytes,
// so the 45 after the number closes the property's unit even when no 55 opened it.
TEST(UnitBlob, PropertyUnitMayFollowItsNameWithoutU) {
    std::vector<uint8_t> withU = Hex("55 43 50 0D 02 00 00 00 61 00 55 07 05 00 00 00 45 45");
    std::vector<uint8_t> withoutU = Hex("55 43 50 0D 02 00 00 00 61 00 07 05 00 00 00 45 45");
    UnitPtr a = Por::Util::UnitFromBlob(withU, Factory());
    UnitPtr b = Por::Util::UnitFromBlob(withoutU, Factory());
    ASSERT_TRUE(a && b);
    // Comparing with a unit built in memory comes first; comparing the two results with each other
    // alone would also pass if both were read wrongly in the same way.
    EXPECT_TRUE(SameBlobUnit(*a, *Comp("a", I32(5))));
    EXPECT_TRUE(SameBlobUnit(*a, *b));
}

// No bytes at all is not damage: the answer is a null unit, not the corrupted-unit error. Callers
// have to test the result before using it, as the mutation test below does.
TEST(UnitBlob, EmptyInputGivesNoUnit) {
    EXPECT_EQ(Por::Util::UnitFromBlob({}, Factory()), nullptr);
    EXPECT_EQ(Por::Util::UnitFromBlobBytes(nullptr, 0, Factory()), nullptr);
}

// The hash is computed straight from the unit, while md5sum reads a file with the written blob.
// They agree only if the hash is fed exactly the bytes that the writer produces, in the same
// order.
TEST(UnitBlob, HashIsTheMd5OfTheBlobBytes) {
    TestSupport::TempDir dir;
    std::vector<UnitPtr> units;
    for (const Golden& golden : GoldenBlobs)
        units.push_back(golden.Make());
    units.push_back(EveryKind());
    // A unit larger than the hash consumer's gathering buffer.
    UnitPtr big = Factory().CreateArray();
    // Each string has 22 characters, so 44 payload bytes and 7 bytes around them: 55, 0D, four
    // count bytes and 45. The 2000 elements make 102000 bytes out of many small writes.
    for (int i = 0; i < 2000; ++i)
        ArrayOf(*big).PushBack(Str(u"some text that repeats"));
    // One payload of 10000 bytes in a single piece, after the many short ones. The whole array
    // comes to 112010 bytes.
    ArrayOf(*big).PushBack(Bytes(std::vector<uint8_t>(10000, 7)));
    units.push_back(std::move(big));

    for (size_t i = 0; i < units.size(); ++i) {
        const std::string path = dir.File("unit" + std::to_string(i));
        WriteFile(path, Write(*units[i]));
        const std::string md5sum = RunCommand("md5sum '" + path + "'");
        const std::array<uint8_t, 16> hash = Por::Util::ComputeUnitHash(*units[i]);
        // md5sum prints 32 hex digits and then the file name, so only the first 32 characters are
        // compared. If the command printed nothing, substr gives an empty text and the check
        // fails.
        EXPECT_EQ(ToHex(hash.data(), hash.size(), false), md5sum.substr(0, 32)) << i;
    }
}

TEST(UnitBlob, StoredInSqliteAndReadBack) {
    TestSupport::TempDir dir;
    std::vector<UnitPtr> units;
    for (const Golden& golden : GoldenBlobs)
        units.push_back(golden.Make());
    units.push_back(EveryKind());

    // The script relies on readfile and writefile, which are functions of the sqlite3 command line
    // shell and not of the SQL language or of the library.
    std::string script = "create table objects(id integer primary key, data blob);\n";
    // The row id is the index in units, which lets the later steps find the expected blob of a row
    // again.
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string path = dir.File("in" + std::to_string(i));
        WriteFile(path, Write(*units[i]));
        script += "insert into objects values (" + std::to_string(i) + ", readfile('" + path +
                  "'));\n";
    }
    for (size_t i = 0; i < units.size(); ++i)
        script += "select writefile('" + dir.File("out" + std::to_string(i)) +
                  "', data) from objects where id = " + std::to_string(i) + ";\n";
    // Runs after the writefile queries, so with n units the first n output lines are byte counts
    // and line n + i is the hex of row i. Without "order by" the order of the rows would not be
    // guaranteed.
    script += "select hex(data) from objects order by id;\n";
    dir.Write("script.sql", script);
    const std::string output =
        RunCommand("sqlite3 '" + dir.File("objects.db3") + "' < '" + dir.File("script.sql") + "'");

    std::vector<std::string> lines;
    // Cuts the output at its line ends. Text after the last line end would not be counted, but
    // each result row ends with one.
    for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(output.substr(start, end - start));
    // writefile answers the byte counts, then come the hex lines.
    ASSERT_EQ(lines.size(), units.size() * 2) << output;
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> blob = Write(*units[i]);
        // The golden units were added first, so an index below the table's size is also the index
        // into the table. EveryKind comes last and has no entry there.
        if (i < std::size(GoldenBlobs)) {
            // This compares the stored bytes with the table itself; the check below compares them
            // with what the writer makes now.
            EXPECT_EQ(lines[units.size() + i], ToHex(Hex(GoldenBlobs[i].Bytes)));
        }
        EXPECT_EQ(lines[units.size() + i], ToHex(blob));
        // Reads the file that writefile produced, so these bytes went through the database in both
        // directions.
        UnitPtr back = Por::Util::UnitFromBlob(ReadFile(dir.File("out" + std::to_string(i))),
                                               Factory());
        ASSERT_TRUE(back);
        EXPECT_TRUE(SameBlobUnit(*back, *units[i]));
    }
}

// ---- damaged bytes -----------------------------------------------------------------------------

struct Damaged {
    const char* Name;
    const char* Bytes;
    // Byte offset that the error text has to name. For a value cut short it is the value's type
    // byte, for a broken name the 50 that starts the property, and for bytes that end too early
    // the length of the blob.
    uint64_t Position;
    uint32_t CauseCode;  // 0: no cause attached
};
// Worked positions: in "55 00 45 45" the 45 at offset 2 closes the root, so the one at 3 has
// nothing to close. "bytes end inside a property" has 12 bytes, offsets 0 to 11, and its error
// stands at 12. In "property of a scalar" the Int32 takes offsets 1 to 5, so the 50 that does not
// fit stands at 6. The two entries with a cause are those where the bytes are well formed one by
// one but do not suit the open unit.
const Damaged DamagedBlobs[] = {
    {"unknown value type", "55 0F 45", 1, 0},
    {"unknown lone byte", "58", 0, 0},
    {"end with nothing open", "45", 0, 0},
    {"end after the root closed", "55 00 45 45", 3, 0},
    {"unit without value", "55 45", 1, 0},
    {"bytes end inside a unit", "55 43", 2, 0},
    {"bytes end inside a property", "55 43 50 0D 02 00 00 00 61 00 55 00", 12, 0},
    {"property with no open unit", "50 0D 02 00 00 00 61 00 55 00 45", 0, 0},
    {"trait with no open unit", "55 54 0D 02 00 00 00 6B 00 55 00 45 45", 1, 0},
    {"name count past the end", "55 43 50 0D 09 00 00 00 61 00", 2, 0},
    {"name count cut short", "55 43 50 0D 02 00", 2, 0},
    {"name type byte missing", "55 43 50", 2, 0},
    {"int32 payload cut short", "55 07 05 00", 1, 0},
    {"double payload cut short", "55 0A 00 00 00 00 00 00 F0", 1, 0},
    {"guid payload cut short", "55 0C 00 01 02 03", 1, 0},
    {"string count past the end", "55 0D FF FF FF FF 61 00 45", 1, 0},
    {"blob count past the end", "55 0B 05 00 00 00 01 02 45", 1, 0},
    {"error count past the end", "55 0E 10 00 00 00 01 45", 1, 0},
    {"value after a name cut short", "55 43 50 0D 02 00 00 00 61 00 07 05", 10, 0},
    {"property of a scalar", "55 07 05 00 00 00 50 0D 02 00 00 00 61 00 55 00 45 45", 6,
     0x00FA000A},
    {"property without value", "55 43 50 0D 02 00 00 00 61 00 45 45", 10, 0x00FA000B},
};

TEST(UnitBlob, DamagedBytesRaiseTheCorruptedUnitError) {
    for (const Damaged& damaged : DamagedBlobs) {
        SCOPED_TRACE(damaged.Name);
        const std::vector<uint8_t> blob = Hex(damaged.Bytes);
        try {
            Por::Util::UnitFromBlob(blob, Factory());
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // entries of the table still run.
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x00FA0021u);
            // The message quotes the whole input in small hex digits without spaces. For the entry
            // "58" it reads: POR: Unit object '58' is corrupted at position '0'.
            EXPECT_EQ(Common::ToUtf8(error.GetMessage()),
                      "POR: Unit object '" + ToHex(blob, false) + "' is corrupted at position '" +
                          std::to_string(damaged.Position) + "'.");
            // An error without a cause answers code 0 here, which is why 0 in the table stands for
            // "none".
            EXPECT_EQ(error.GetSubError().GetCode(), damaged.CauseCode);
            // The error records the name of the function that raised it, so renaming that function
            // in the reader means changing this text as well.
            EXPECT_STREQ(error.GetInfo()->Function, "Follow");
        }
    }
}

TEST(UnitBlob, NestingIsBoundedAndDeepButFairObjectsRead) {
    // depth levels of composites, each holding the next as property "p".
    auto nested = [](size_t depth) {
        std::vector<uint8_t> blob;
        // Two levels give 55 43, then 50 0D 02 00 00 00 70 00 55 43, then 45 45. Only the first
        // level lacks a property head, because the root has no name, and all closing bytes are
        // gathered at the end.
        for (size_t i = 0; i < depth; ++i) {
            std::vector<uint8_t> head =
                i == 0 ? Hex("55 43") : Hex("50 0D 02 00 00 00 70 00 55 43");
            blob.insert(blob.end(), head.begin(), head.end());
        }
        blob.insert(blob.end(), depth, 0x45);
        return blob;
    };
    UnitPtr fair = Por::Util::UnitFromBlob(nested(400), Factory());
    ASSERT_TRUE(fair);
    // Writing has to reproduce the input exactly, which also shows that none of the 400 levels was
    // lost on the way.
    EXPECT_EQ(Write(*fair), nested(400));

    // Apart from its depth this blob is as well formed as the one with 400 levels, since the same
    // lambda builds it; only the nesting can be the reason for the error.
    const std::vector<uint8_t> deep = nested(5000);
    try {
        Por::Util::UnitFromBlob(deep, Factory());
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00FA0021u);
    }
    // Array elements nest the same way.
    std::vector<uint8_t> arrays(5000, 0x41);
    arrays.insert(arrays.begin(), 0x55);
    EXPECT_THROW(Por::Util::UnitFromBlob(arrays, Factory()), Common::Error);
}

// A Nil unit carrying a chain of `depth` nested Nil traits named "k".
UnitPtr TraitChain(size_t depth) {
    // Built from the inside out: each pass makes the unit so far the trait of a new Nil. A depth
    // of 0 gives a bare Nil, and a depth of n gives n + 1 units inside one another.
    UnitPtr unit = Nil();
    for (size_t i = 0; i < depth; ++i)
        unit = WithTrait(Nil(), "k", std::move(unit));
    return unit;
}

// A Nil unit with two equal trait chains of k levels below its two traits "k".
std::vector<uint8_t> TwoEqualTraitChains(size_t k) {
    // The start of a trait up to its unit: the 54, then the name "k" as type byte, byte count and
    // UTF-16 text.
    const std::vector<uint8_t> trait = Hex("54 0D 02 00 00 00 6B 00");
    std::vector<uint8_t> blob = Hex("55 00");
    for (int chain = 0; chain < 2; ++chain) {
        blob.insert(blob.end(), trait.begin(), trait.end());
        // Each pass opens a Nil and starts a trait on it without closing anything. With k = 1 a
        // chain is trait, 55 00, trait, 55 00 45, 45: two traits below one another, hence k + 1
        // levels.
        for (size_t i = 0; i < k; ++i) {
            blob.push_back(0x55);
            blob.push_back(0x00);
            blob.insert(blob.end(), trait.begin(), trait.end());
        }
        for (uint8_t byte : Hex("55 00 45"))
            blob.push_back(byte);
        // Closes the k units the loop left open. The root stays open for the second chain and is
        // closed after both.
        blob.insert(blob.end(), k, 0x45);
    }
    blob.push_back(0x45);
    return blob;
}

TEST(UnitBlob, EqualNestedTraitChainsReadInTimeLinearInTheirDepth) {
    // The two chains are one trait: the set keeps the first. Depth 900 would take longer than
    // any test run if each level compared its traits twice.
    for (size_t k : {1, 24, 64, 900}) {
        SCOPED_TRACE(k);
        UnitPtr unit = Por::Util::UnitFromBlob(TwoEqualTraitChains(k), Factory());
        ASSERT_TRUE(unit);
        // One chain, not two, with k + 1 levels: the trait on the root and the k traits below it.
        UnitPtr expected = TraitChain(k + 1);
        EXPECT_TRUE(Por::Util::UnitsEqual(*unit, *expected));
        // Ordering two units has to walk the same depth as testing them for equality, so it is run
        // on the long chains too.
        EXPECT_EQ(Por::Util::CompareUnits(*unit, *expected), 0);
        EXPECT_EQ(Write(*unit), Write(*expected));
    }
    // Trait levels count towards the nesting limit like values do; the writer (and so the
    // hash) refuses what the reader would.
    EXPECT_THROW(Write(*TraitChain(Por::Util::MaxBlobNesting)), Common::Error);
    EXPECT_THROW(Por::Util::ComputeUnitHash(*TraitChain(Por::Util::MaxBlobNesting)),
                 Common::Error);
    // A chain of MaxBlobNesting - 1 traits has MaxBlobNesting units inside one another, counting
    // the root. That is the deepest unit which can still be written and read.
    std::vector<uint8_t> deepest = Write(*TraitChain(Por::Util::MaxBlobNesting - 1));
    EXPECT_TRUE(Por::Util::UnitFromBlob(deepest, Factory()));
    // One level more, written by hand: a Nil unit whose trait "a" holds the deepest chain.
    std::vector<uint8_t> tooDeep = Hex("55 00 54 0D 02 00 00 00 61 00");
    // The chain's blob is a complete unit from its 55 to its last 45, so it can be placed
    // unchanged after the trait name. The outer Nil raises the nesting by one, to just past the
    // limit.
    tooDeep.insert(tooDeep.end(), deepest.begin(), deepest.end());
    tooDeep.push_back(0x45);
    EXPECT_THROW(Por::Util::UnitFromBlob(tooDeep, Factory()), Common::Error);
}

// A composite of Int32 properties, written with the names in the given order.
std::vector<uint8_t> CompositeBlob(const std::vector<std::string>& names) {
    std::vector<uint8_t> blob = Hex("55 43");
    int32_t value = 0;
    for (const std::string& name : names) {
        blob.push_back(0x50);
        blob.push_back(0x0D);
        // The count in the format is in bytes, and a UTF-16 character of an ASCII name takes two
        // of them: "p000001" has 7 characters and is counted as 14.
        const uint32_t bytes = static_cast<uint32_t>(name.size() * 2);
        for (int i = 0; i < 4; ++i)
            blob.push_back(static_cast<uint8_t>(bytes >> (8 * i)));
        for (char c : name) {
            // Widens a character by adding a zero high byte, which is right for ASCII names only.
            blob.push_back(static_cast<uint8_t>(c));
            blob.push_back(0);
        }
        blob.push_back(0x55);
        blob.push_back(0x07);
        // Values number the properties from 1 in the order given, not in name order: {"b", "a"}
        // gives b = 1 and a = 2.
        ++value;
        for (int i = 0; i < 4; ++i)
            blob.push_back(static_cast<uint8_t>(value >> (8 * i)));
        blob.push_back(0x45);
    }
    blob.push_back(0x45);
    return blob;
}

TEST(UnitBlob, PropertiesInAnyOrderReadAsTheSortedComposite) {
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) {
        char name[16];
        // The zero padding makes the order of the texts the order of the numbers; without it "p10"
        // would sort before "p9", and names could not serve as the expected result.
        std::snprintf(name, sizeof name, "p%06d", i);
        names.emplace_back(name);
    }
    std::vector<std::string> descending(names.rbegin(), names.rend());
    std::vector<std::string> shuffled = names;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    UnitPtr fromDescending = Por::Util::UnitFromBlob(CompositeBlob(descending), Factory());
    UnitPtr fromShuffled = Por::Util::UnitFromBlob(CompositeBlob(shuffled), Factory());
    ASSERT_TRUE(fromDescending && fromShuffled);
    // The composite has to hand the names out in ascending order although the blob had them
    // descending.
    EXPECT_EQ(PropertyNames(CompositeOf(*fromDescending)), names);
    EXPECT_EQ(PropertyNames(CompositeOf(*fromShuffled)), names);

    // Repeated names: a re-entered property is assigned, a re-entered Nil replaced; traits of
    // one name keep the order the set gives them whatever order the names came in.
    struct Case {
        const char* Name;
        const char* Bytes;
        UnitPtr (*Expected)();
    } cases[] = {
        {"assigned", "55 43 50 0D 02 00 00 00 62 00 55 07 01 00 00 00 45 50 0D 02 00 00 00 61 00 "
                     "55 07 02 00 00 00 45 50 0D 02 00 00 00 62 00 55 07 03 00 00 00 45 45",
         [] { return Comp("a", I32(2), "b", I32(3)); }},
        {"nil replaced", "55 43 50 0D 02 00 00 00 62 00 55 00 45 50 0D 02 00 00 00 61 00 55 00 45 "
                         "50 0D 02 00 00 00 62 00 55 07 05 00 00 00 45 45",
         [] { return Comp("a", Nil(), "b", I32(5)); }},
        {"traits", "55 00 54 0D 02 00 00 00 62 00 55 07 02 00 00 00 45 54 0D 02 00 00 00 61 00 55 "
                   "00 45 54 0D 02 00 00 00 62 00 55 07 01 00 00 00 45 45",
         [] { return WithTrait(WithTrait(WithTrait(Nil(), "b", I32(1)), "a", Nil()), "b", I32(2)); }},
        {"descending traits", "55 00 54 0D 02 00 00 00 63 00 55 00 45 54 0D 02 00 00 00 62 00 55 "
                              "00 45 54 0D 02 00 00 00 61 00 55 00 45 45",
         [] { return WithTrait(WithTrait(WithTrait(Nil(), "a", Nil()), "b", Nil()), "c", Nil()); }},
    };
    // In "assigned" the blob holds b = 1, a = 2, b = 3 and reads as a = 2, b = 3: a property name
    // exists once and the later value wins. In "traits" it holds b = 2, a, b = 1 and all three
    // stay, because a trait set may have several values for one name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        UnitPtr unit = Por::Util::UnitFromBlob(Hex(c.Bytes), Factory());
        ASSERT_TRUE(unit);
        EXPECT_TRUE(SameBlobUnit(*unit, *c.Expected()));
        // Equal bytes also prove that the traits stand in the same order in both units.
        EXPECT_EQ(Write(*unit), Write(*c.Expected()));
    }
}

TEST(UnitBlob, NaNTraitsKeepOneBlobAndHash) {
    // As a quiet double NaN its bytes end in F8 7F, which is what the expected text at the end of
    // the test shows.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    UnitPtr unit = WithTrait(WithTrait(Nil(), "k", Dbl(nan)), "k", Dbl(1.0));
    const std::vector<uint8_t> first = Write(*unit);
    const std::array<uint8_t, 16> hash = Por::Util::ComputeUnitHash(*unit);
    for (int round = 0; round < 10; ++round) {
        // Each round reads what the round before left and writes it again, so an order of the two
        // traits that depended on how they were inserted would show as changed bytes or a changed
        // hash.
        unit = Por::Util::UnitFromBlob(Write(*unit), Factory());
        ASSERT_TRUE(unit);
        EXPECT_EQ(Write(*unit), first);
        EXPECT_EQ(Por::Util::ComputeUnitHash(*unit), hash);
    }
    // The NaN sorts after every other Double, so the 1.0 trait is written first.
    EXPECT_EQ(ToHex(first), "5500540D020000006B00550A000000000000F03F45540D020000006B00550A"
                            "000000000000F87F4545");
}

// Every mutation of valid blobs either reads back as some unit, which then writes and reads
// again, or raises a Common::Error; under the sanitizers nothing is read outside the bytes.
TEST(UnitBlob, RandomlyMutatedBlobsFailCleanly) {
    std::vector<std::vector<uint8_t>> seeds;
    for (const Golden& golden : GoldenBlobs)
        seeds.push_back(Write(*golden.Make()));
    seeds.push_back(Write(*EveryKind()));
    // A fixed seed, used with plain remainders instead of a library distribution, gives the same
    // mutations in each run. A failing round can therefore be repeated.
    std::mt19937 random(20260112);
    int read = 0, refused = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> blob = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        // The test for empty has to come before the remainder by blob.size(), which would
        // otherwise divide by zero once a cut or an erase has removed the last byte.
        for (int e = 0; e < edits && !blob.empty(); ++e) {
            const size_t at = random() % blob.size();
            switch (random() % 5) {
            case 0: blob[at] = static_cast<uint8_t>(random()); break;
            // Flips a single bit, which stays closer to a valid blob than the random byte above.
            case 1: blob[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
            case 2: blob.erase(blob.begin() + static_cast<ptrdiff_t>(at)); break;
            case 3: blob.insert(blob.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
            // Keeps the first "at" bytes and drops the rest; with 0 the blob becomes empty and the
            // remaining edits are skipped.
            case 4: blob.resize(at); break;
            }
        }
        // A copy of exactly the mutated size, so that any read past the end is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[blob.size()]);
        // For an empty blob this copies nothing; new with size 0 still gives a pointer that may be
        // passed on with a length of 0.
        std::copy(blob.begin(), blob.end(), exact.get());
        try {
            UnitPtr unit = Por::Util::UnitFromBlobBytes(exact.get(), blob.size(), Factory());
            // Counts whatever came back without an error, the null unit of an empty blob included.
            ++read;
            if (unit) {
                // Compared as bytes: a mutated Double may have become a NaN, equal to nothing.
                std::vector<uint8_t> again = Write(*unit);
                UnitPtr back = Por::Util::UnitFromBlob(again, Factory());
                ASSERT_TRUE(back);
                EXPECT_EQ(Write(*back), again);
            }
        } catch (const Common::Error& error) {
            // Writing and reading again are inside the same try, so an error raised there would be
            // held to the same code.
            EXPECT_EQ(error.GetCode(), 0x00FA0021u);
            ++refused;
        }
    }
    // Both outcomes have to occur; otherwise the loop would have tested only one half of what it
    // is meant to cover.
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
