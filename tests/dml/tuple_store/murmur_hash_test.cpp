/*
 * Checks the 32-bit MurmurHash3 against fixed results, against a Perl module and through the SQL
 * function registered on SQLite. The first two tests go through the local helper Hash, which turns
 * the output-pointer call into a return value. The SQL test opens a database in the test's
 * temporary directory, registers the function before connecting and compares each answer with the
 * seed 1 hash. A change to the hash would disagree with values that stores already hold, so the
 * expected numbers are fixed points.
 */
#include "dml/tuple_store/murmur_hash.h"

#include "common/random.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_database.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

namespace {

uint32_t Hash(const std::string& text, uint32_t seed) {
    uint32_t result = 0;
    Dml::MurmurHash3_x86_32(text.data(), static_cast<uint32_t>(text.size()), seed, &result);
    return result;
}

TEST(MurmurHashTest, PublishedValues) {
    struct Case {
        const char* Text;
        uint32_t Seed;
        uint32_t Expected;
    };
    const Case cases[] = {
        {"", 0, 0u},
        {"test", 0, 3127628307u},
        {"Hello, world!", 1234, 4210478515u},
        {"", 1, 1364076727u},
        {"a", 1, 1485495528u},
        {"abc", 1, 2859854335u},
        {"abcd", 1, 2616542610u},
        {"abcde", 1, 4289507611u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hash(c.Text, c.Seed), c.Expected) << c.Text << " seed " << c.Seed;
        // The seed 1 shortcut takes no seed argument, so it can be compared just for the rows that
        // use that seed.
        if (c.Seed == 1) {
            EXPECT_EQ(Dml::MurmurHash3_x86_32_Seed1(c.Text, static_cast<uint32_t>(strlen(c.Text))),
                      c.Expected);
        }
    }
}

// Random strings of every tail length, hashed here and by an independent Perl implementation.
// That one hashes the UTF-8 form of its argument, so each random byte is given to it as the
// character of that code point and hashed here as that character's UTF-8 bytes.
TEST(MurmurHashTest, AgreesWithAnIndependentImplementation) {
    // Loading the module prints nothing when it works. With stderr joined in, a missing module or
    // a missing perl gives text, and the test is skipped.
    if (TestSupport::RunCommand("perl -MDigest::MurmurHash3::PurePerl -e 1 2>&1") != "")
        GTEST_SKIP() << "Digest::MurmurHash3::PurePerl is not installed";
    // The fixed generator seed gives the same strings on each run, so a mismatch can be repeated.
    std::mt19937 random(20261212);
    std::ostringstream script;
    std::vector<uint32_t> expected;
    script << "use Digest::MurmurHash3::PurePerl qw(murmur32);";
    for (int i = 0; i < 60; ++i) {
        // Lengths run from 0 to 12 bytes, and from i = 41 on 100 more are added: i = 41 gives 41 %
        // 13 + 100 = 102.
        std::string bytes(static_cast<size_t>(i % 13 + (i > 40 ? 100 : 0)), '\0');
        for (char& c : bytes)
            c = static_cast<char>(random() & 0xFF);
        const uint32_t seed = i % 3 == 0 ? 1u : static_cast<uint32_t>(random());
        std::string utf8;
        // Bytes from 0x80 up become two: 0xE9 turns into 0xC3 0xA9.
        for (unsigned char c : bytes) {
            if (c < 0x80) {
                utf8.push_back(static_cast<char>(c));
            } else {
                utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        expected.push_back(Hash(utf8, seed));
        std::string hex;
        for (unsigned char c : bytes) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", c);
            hex += digits;
        }
        // Hex digits keep the random bytes clear of shell and Perl quoting. The script is passed
        // in double quotes, hence qq() for the newline.
        script << "print murmur32(pack('H*', '" << hex << "'), " << seed << "), qq(\\n);";
    }
    std::istringstream printed(
        TestSupport::RunCommand("perl -e \"" + script.str() + "\" 2>&1"));
    for (uint32_t value : expected) {
        std::string line;
        // Results come back one per line in the order they were pushed. Output that ends early
        // stops the test here.
        ASSERT_TRUE(std::getline(printed, line));
        EXPECT_EQ(line, std::to_string(value));
    }
}

class MurmurSqlFunctionTest : public TestSupport::TempDirTest {
protected:
    struct Int64Reader final : Data::RecordHandler {
        void HandleRecord(const Data::Record& record) override { Value = record.GetInt64(0); }
        // Stays -1 when no row arrives, which no expected hash can equal.
        int64_t Value = -1;
    };

    static int64_t Select(Data::Connection& connection, const std::string& sql) {
        Int64Reader reader;
        Common::Error result = connection.CreateCommand(sql)->Execute(reader);
        EXPECT_TRUE(result.IsSuccess()) << sql;
        return reader.Value;
    }
};

TEST_F(MurmurSqlFunctionTest, AnswersAsTheClientForEveryValueClass) {
    Data::Sqlite::ExtensionsCollection database(std::make_unique<Data::Sqlite::Database>(
        Common::FromUtf8(Dir.File("m.db")), true));
    database.AddFunction("murmur", Dml::MurmurSqlFunction);
    auto connection = database.Connect();
    struct Case {
        const char* Sql;
        uint32_t Expected;
    };
    // The explicit length keeps the leading zero byte from ending the string.
    const std::string zeroFf("\x00\xff", 2);
    const Case cases[] = {
        {"SELECT murmur('abc')", 2859854335u},
        {"SELECT murmur('')", 1364076727u},
        {"SELECT murmur(NULL)", 1364076727u},
        {"SELECT murmur(x'00ff')", Dml::MurmurHash3_x86_32_Seed1(zeroFf.data(), 2)},
        {"SELECT murmur(12)", Dml::MurmurHash3_x86_32_Seed1("12", 2)},
    };
    for (const Case& c : cases) {
        // A value above 2^31 must arrive positive, not sign-extended.
        EXPECT_EQ(Select(*connection, c.Sql), static_cast<int64_t>(c.Expected)) << c.Sql;
    }
    // A wrong number of arguments is refused when the command is created, before anything is
    // executed.
    EXPECT_ANY_THROW(connection->CreateCommand("SELECT murmur(1, 2)"));
}

}  // namespace
