// Every object of a copied store reaches the target or is named: stores written with objects
// that carry no usable stamp, share the stamp of an unreadable object, nest too deep or lie in a
// damaged region, copied by the built executable into SQLite and PostgreSQL targets.
#include "migration/copy/copy_tool_runner.h"
#include "support/postgres.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using MigrationTest::CopyToolRunner;
using MigrationTest::SameDump;
using MigrationTest::ToolRun;

// ---- fixture steps on the source's SQLite file
// ------------------------------------------------------

void RunSql(const std::string& file, const std::string& sql, const std::string& text = "",
            const std::vector<uint8_t>* blob = nullptr) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    if (!text.empty())
        sqlite3_bind_text(statement, 1, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
    if (blob)
        sqlite3_bind_blob(statement, 1, blob->data(), int(blob->size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
    EXPECT_GT(sqlite3_changes(db), 0) << sql;
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

std::vector<uint8_t> ReadBlob(const std::string& file, const std::string& sql) {
    std::vector<uint8_t> bytes;
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 0));
        bytes.assign(data, data + sqlite3_column_bytes(statement, 0));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return bytes;
}

// The predicate of the chain under "Nest" made as deep as a damaged store might hold it.
void DeepenNest(const std::string& file, size_t levels) {
    std::string path = ".Nest";
    for (size_t level = 2; level < levels; ++level)
        path += ".a";
    RunSql(file, "UPDATE Predicate SET value = ? WHERE value LIKE '.Nest.a%'", path);
}

// The root trait "Deep" one level deeper, by wrapping its stored unit in a composite.
void DeepenTrait(const std::string& file) {
    const std::string where = " WHERE Predicate = (SELECT id FROM Predicate WHERE value = '^Deep')";
    const std::vector<uint8_t> inner = ReadBlob(file, "SELECT Value FROM NormTuple" + where);
    ASSERT_FALSE(inner.empty());
    std::vector<uint8_t> outer = {0x55, 0x43, 0x50, 0x0D, 2, 0, 0, 0, 'a', 0};
    outer.insert(outer.end(), inner.begin(), inner.end());
    outer.push_back(0x45);
    RunSql(file, "UPDATE NormTuple SET Value = ?" + where, "", &outer);
}

// One tuple of the object named so holds a stored unit that cannot be read.
void BreakObject(const std::string& file, const std::string& name) {
    RunSql(file,
           "UPDATE NormTuple SET ValueType = 17, Value = x'55' WHERE Predicate = (SELECT id FROM "
           "Predicate WHERE value = '.Name') AND Value = ?",
           name);
}

// The value type of the "Name" tuple of the object stamped 500 set to the SQL value given (a
// code no reader knows).
void RetypeName(const std::string& file, const std::string& type) {
    RunSql(file, "UPDATE NormTuple SET ValueType = " + type +
                     " WHERE Predicate = (SELECT id FROM Predicate WHERE value = '.Name') AND "
                     "Subject = (SELECT Subject FROM NormTuple WHERE Value = ? AND Predicate = "
                     "(SELECT id FROM Predicate WHERE value = '.DmlTimeStamp'))",
           "500");
}

std::vector<uint8_t> ReadFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

size_t PageSize(const std::vector<uint8_t>& bytes) {
    const size_t size = size_t(bytes[16]) << 8 | bytes[17];
    return size == 1 ? 65536 : size;
}

// The leaf pages of a table's b-tree in the file, in key order.
std::vector<uint32_t> TableLeafPages(const std::string& file, const std::string& table) {
    const std::vector<uint8_t> rootText = ReadBlob(
        file, "SELECT CAST(rootpage AS BLOB) FROM sqlite_master WHERE name = '" + table + "'");
    const uint32_t root = uint32_t(std::stoul(std::string(rootText.begin(), rootText.end())));
    const std::vector<uint8_t> bytes = ReadFile(file);
    const size_t pageSize = PageSize(bytes);
    auto u16 = [&](size_t at) { return uint32_t(bytes[at]) << 8 | bytes[at + 1]; };
    auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
    std::vector<uint32_t> leaves;
    std::function<void(uint32_t)> walk = [&](uint32_t page) {
        const size_t start = size_t(page - 1) * pageSize;
        const size_t header = start + (page == 1 ? 100 : 0);
        if (bytes[header] == 0x0D) {
            leaves.push_back(page);
            return;
        }
        const uint32_t cells = u16(header + 3);
        for (uint32_t cell = 0; cell < cells; ++cell)
            walk(u32(start + u16(header + 12 + 2 * cell)));
        walk(u32(header + 8));
    };
    walk(root);
    return leaves;
}

void OverwritePages(const std::string& file, const std::vector<uint32_t>& pages) {
    const size_t pageSize = PageSize(ReadFile(file));
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    const std::string garbage(pageSize, '\xA5');
    for (uint32_t page : pages) {
        out.seekp(std::streamoff(page - 1) * std::streamoff(pageSize));
        out.write(garbage.data(), std::streamsize(garbage.size()));
    }
}

// ---- the table
// ---------------------------------------------------------------------------------

struct AccountingRow {
    const char* Name;
    // dml-testkit "odd" writes after the ordinary objects: kind and count, in pairs.
    std::vector<std::string> Writes;
    // Damages the source's SQLite file; rows with damage run on SQLite only.
    std::function<void(const std::string&)> Damage;
    int Exit = 0;
    // Each matches a line of the output.
    std::vector<std::string> Errors;
    // The objects the target holds; 0: the source's dump, whole.
    size_t TargetObjects = 0;
};

// The generated objects, and the counter object the store of a core gets when it is opened.
constexpr size_t OrdinaryObjects = 40;
constexpr size_t CounterObject = 1;
const std::string NotCopied =
    R"(ERROR: (.*cannot be read|Failed to migrate the object of '.*' with the key .*: .*nested )"
    R"(deeper than 1000 levels))";

// The one line of the object stamped 500, refused for a stored value of an unknown type.
std::string UnknownType(const std::string& type) {
    return R"(ERROR: Object 1 of the 1 objects stamped 500 in '.*' cannot be read; it was not )"
           R"(copied\. The stored value of '\.Name' has the unknown value type )" +
           type + R"(; the object is damaged\.)";
}

std::vector<AccountingRow> AccountingRows() {
    return {
        {"Unstamped", {"none", "3"}, nullptr, 0, {}, 0},
        {"OtherKinds",
         {"uint64", "1", "int32", "1", "string", "1", "double", "1", "nil", "1", "composite",
          "1"},
         nullptr,
         0,
         {},
         0},
        {"NegativeStamps", {"int64:-4", "2", "int64:-9223372036854775808", "1"}, nullptr, 0, {},
         0},
        {"TraitAtTheBound", {"traitnest:1000", "1"}, nullptr, 0, {}, 0},
        {"SharedStampOfAnUnreadableObject",
         {"int64:500", "4"},
         [](const std::string& file) { BreakObject(file, "Thing-1"); },
         3,
         {R"(ERROR: Object [1-4] of the 4 objects stamped 500 in 'objects from default database' )"
          R"(cannot be read; it was not copied\.)"},
         OrdinaryObjects + 3 + CounterObject},
        {"DeepPropertyChain",
         {"nest:20", "1"},
         [](const std::string& file) { DeepenNest(file, 10000); },
         3,
         {NotCopied},
         OrdinaryObjects + CounterObject},
        // A stored value of a type no reader knows: the object is named with the property and
        // the type, not copied without the property, and no assertion report reaches the user.
        {"UnknownValueType",
         {"int64:500", "1"},
         [](const std::string& file) { RetypeName(file, "99"); },
         3,
         {UnknownType("99")},
         OrdinaryObjects + CounterObject},
        {"TraitAboveTheBound",
         {"traitnest:1000", "1"},
         [](const std::string& file) { DeepenTrait(file); },
         3,
         {NotCopied},
         OrdinaryObjects + CounterObject},
    };
}

class AccountingRunner : protected CopyToolRunner {
protected:
    // Fills the source, damages it, copies it twice into the target and checks the row.
    void CheckRow(const AccountingRow& row, const std::string& source, const std::string& target,
                  const std::string& sourceFile) {
        SCOPED_TRACE(row.Name);
        Kit({"generate", source, std::to_string(OrdinaryObjects), "3"});
        std::vector<std::string> odd = {"odd", source, "11"};
        odd.insert(odd.end(), row.Writes.begin(), row.Writes.end());
        Kit(odd);
        if (row.Damage)
            row.Damage(sourceFile);

        const ToolRun first = Copy({source, target});
        ASSERT_TRUE(first.Child.Exited) << first.Child.Out;
        EXPECT_EQ(first.Child.ExitCode, row.Exit) << first.Child.Out;
        for (const std::string& pattern : row.Errors)
            EXPECT_TRUE(std::regex_search(first.Child.Out, std::regex(pattern)))
                << pattern << "\n"
                << first.Child.Out;
        if (row.Exit == 0) {
            EXPECT_EQ(first.Child.Out.find("ERROR"), std::string::npos) << first.Child.Out;
        }
        EXPECT_EQ(first.Child.Out.find("Assertion failed"), std::string::npos) << first.Child.Out;
        // (Opening the source gave it the counter object the target has as well.)
        if (row.TargetObjects == 0) {
            EXPECT_TRUE(SameDump(Kit({"dump", target}), Kit({"dump", source})));
        } else {
            EXPECT_EQ(Kit({"count", target}), std::to_string(row.TargetObjects) + "\n");
        }

        // A rerun writes no object again (every stamp stays as it was) and ends the same way.
        const std::string stamped = Kit({"dump", target, "--with-stamps"});
        const ToolRun again = Copy({source, target});
        EXPECT_EQ(again.Child.ExitCode, row.Exit) << again.Child.Out;
        EXPECT_TRUE(SameDump(Kit({"dump", target, "--with-stamps"}), stamped));
    }
};

// The rows without damage share one source (each run of the tool costs seconds).
AccountingRow MergedRows(const char* name) {
    AccountingRow all{name, {}, nullptr, 0, {}, 0};
    for (const AccountingRow& row : AccountingRows())
        if (!row.Damage)
            all.Writes.insert(all.Writes.end(), row.Writes.begin(), row.Writes.end());
    return all;
}

std::vector<AccountingRow> DamagedRows() {
    std::vector<AccountingRow> rows;
    for (const AccountingRow& row : AccountingRows())
        if (row.Damage)
            rows.push_back(row);
    return rows;
}

class CopyAccountingTest : public ::testing::TestWithParam<AccountingRow>,
                           protected AccountingRunner {};

TEST_P(CopyAccountingTest, SqliteSource) {
    CheckRow(GetParam(), Sqlite("src.db3"), Sqlite("dst.db3"), Dir.File("src.db3"));
}

INSTANTIATE_TEST_SUITE_P(Rows, CopyAccountingTest,
                         ::testing::ValuesIn([] {
                             std::vector<AccountingRow> rows = DamagedRows();
                             rows.insert(rows.begin(), MergedRows("Undamaged"));
                             return rows;
                         }()),
                         [](const auto& info) { return std::string(info.param.Name); });

class CopyAccountingPostgresTest : public TestSupport::PostgresTest,
                                   protected AccountingRunner {};

// The same rows from a PostgreSQL source into SQLite.
TEST_F(CopyAccountingPostgresTest, PostgresSource) {
    const std::string role = CreatePasswordRole("mw_account", "pw");
    Psql("ALTER ROLE " + role + " SUPERUSER");
    const std::string source = "postgresql://" + Database() + "#host=127.0.0.1#port=" + Port() +
                               "#user=" + role + "#password={pw}";
    CheckRow(MergedRows("Undamaged"), source, Sqlite("dst.db3"), "");
}

// The plain copy of the default database: unstamped and oddly stamped objects among a thousand
// ordinary ones all arrive, and the run ends with 0.
TEST(CopyAccountingDefaultRoadTest, ThousandAndFive) {
    struct Runner : AccountingRunner {
        void Run() {
            const std::string source = Sqlite("src.db3");
            const std::string target = Sqlite("dst.db3");
            Kit({"generate", source, "1000", "9"});
            Kit({"odd", source, "61", "none", "2", "uint64", "1", "string", "1", "int64:-1", "1"});
            const ToolRun first = Copy({source, target});
            EXPECT_EQ(first.Child.ExitCode, 0) << first.Child.Out;
            EXPECT_TRUE(SameDump(Kit({"dump", target}), Kit({"dump", source})));
            EXPECT_EQ(Kit({"count", target}), std::to_string(1005 + CounterObject) + "\n");
            const std::string stamped = Kit({"dump", target, "--with-stamps"});
            const ToolRun again = Copy({source, target});
            EXPECT_EQ(again.Child.ExitCode, 0) << again.Child.Out;
            EXPECT_TRUE(SameDump(Kit({"dump", target, "--with-stamps"}), stamped));
        }
    } runner;
    runner.Run();
}

// A source whose main tuple table has a damaged region: every readable object is copied, every
// unreadable one named, and a rerun copies nothing new and ends the same way.
TEST(CopyAccountingDamageTest, DamagedRegion) {
    struct Runner : AccountingRunner {
        void Run() {
            const std::string source = Sqlite("src.db3");
            const std::string target = Sqlite("dst.db3");
            constexpr size_t total = 600;
            Kit({"generate", source, std::to_string(total), "5"});
            const std::vector<uint32_t> leaves = TableLeafPages(Dir.File("src.db3"), "NormTuple");
            ASSERT_GT(leaves.size(), 20u);
            OverwritePages(Dir.File("src.db3"),
                           {leaves[2 * leaves.size() / 3], leaves[3 * leaves.size() / 4],
                            leaves[3 * leaves.size() / 4 + 1]});

            const ToolRun first = Copy({source, target});
            ASSERT_TRUE(first.Child.Exited);
            EXPECT_EQ(first.Child.ExitCode, 3) << first.Child.Out;
            const std::regex named(R"(ERROR: Object 1 of the 1 objects stamped \d+ in )");
            const auto lines = std::distance(
                std::sregex_iterator(first.Child.Out.begin(), first.Child.Out.end(), named),
                std::sregex_iterator());
            EXPECT_GT(lines, 0);
            EXPECT_LT(lines, 40);
            EXPECT_EQ(Kit({"count", target}),
                      std::to_string(total - size_t(lines) + CounterObject) + "\n");

            const std::string stamped = Kit({"dump", target, "--with-stamps"});
            const ToolRun again = Copy({source, target});
            EXPECT_EQ(again.Child.ExitCode, 3);
            EXPECT_TRUE(SameDump(Kit({"dump", target, "--with-stamps"}), stamped));
        }
    } runner;
    runner.Run();
}

}  // namespace
