/*
 * Feeds damaged GUIDs, column type names and SQL scripts to the SQLite layer and checks that it
 * answers with a valid result or an error code from the expected range. One seeded generator
 * drives the whole run, so changing the order or number of its calls changes the inputs that
 * follow. Each damaged text goes through ExactCopy before it reaches the code under test. Scripts
 * run in in-memory databases that are replaced at intervals and rolled back when a transaction is
 * left open.
 */
#include "db/sqlite/sqlite_command.h"
#include "db/sqlite/sqlite_database.h"
#include "db/sqlite/sqlite_facade.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Randomly damaged copies of valid inputs: bytes flipped, inserted, removed, cut off or
// repeated. Each input is handed over in a buffer of exactly its size, so the address sanitizer
// reports any read past it.
class Mutator {
public:
    explicit Mutator(uint32_t seed) : Random(seed) {}

    // Applies one to four damages in turn, each to the result of the one before, so the text may
    // end up empty or longer than it was.
    std::string Mutate(std::string text) {
        const int steps = 1 + static_cast<int>(Random() % 4);
        for (int i = 0; i < steps; ++i) {
            // Runs from 0 to the size inclusive, so an insert can append. Overwriting and erasing
            // need a byte at that position and do nothing at the end.
            const size_t at = text.empty() ? 0 : Random() % (text.size() + 1);
            switch (Random() % 5) {
            case 0:
                if (at < text.size())
                    text[at] = static_cast<char>(Random() % 256);
                break;
            case 1: text.insert(at, 1, static_cast<char>(Random() % 256)); break;
            case 2:
                if (at < text.size())
                    text.erase(at, 1 + Random() % 3);
                break;
            case 3: text.resize(at); break;
            default: text.insert(at, text.substr(at, Random() % 8)); break;
            }
        }
        return text;
    }

private:
    std::mt19937 Random;
};

// Without a terminator, reading one byte past the length already leaves the allocation. Callees
// that get a bare pointer need the terminator to find the end.
std::unique_ptr<char[]> ExactCopy(const std::string& text, bool terminated) {
    std::unique_ptr<char[]> copy(new char[text.size() + (terminated ? 1 : 0)]);
    std::memcpy(copy.get(), text.data(), text.size());
    if (terminated)
        copy[text.size()] = 0;
    return copy;
}

// ATTACH could open a file outside the in-memory database, so a damaged script must not get it
// through.
int DenyAttach(void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
}

TEST(SqliteMutation, DamagedInputsFailCleanly) {
    Mutator mutator(20261212);
    const std::vector<std::string> guids = {"0123ABCD-4567-89EF-FEDC-BA9876543210",
                                            "0123abcd-4567-89ef-fedc-ba9876543210 and more"};
    const std::vector<std::string> types = {"INTEGER",     "DOUBLE PRECISION", "nvarchar(250)",
                                            "VARCHAR(10)", "uniqueidentifier", "SMALLDATE"};
    const std::vector<std::string> scripts = {
        "create table a(x integer, y text);\ninsert into a values(1, 'one');\n-- done\n",
        "create table b(z);; insert into b select 1; /* comment */ select * from b;",
        "begin; create table c(x); insert into c values(x'00ff'); commit;"};

    for (int i = 0; i < 4000; ++i) {
        const std::string guid = mutator.Mutate(guids[i % guids.size()]);
        auto guidCopy = ExactCopy(guid, false);
        try {
            Data::Sqlite::Text2Guid(guidCopy.get(), guid.size());
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x01290010u) << guid;
        }

        const std::string type = mutator.Mutate(types[i % types.size()]);
        auto typeCopy = ExactCopy(type, true);
        // SQLite numbers its storage classes 1 to 5, so 0 and 6 try a value just outside either
        // end.
        for (int storageClass = 0; storageClass <= 6; ++storageClass) {
            const Data::ColumnType found = Data::Sqlite::ColumnTypeOf(storageClass, typeCopy.get());
            EXPECT_LE(static_cast<int>(found), static_cast<int>(Data::ColumnType::Unknown));
        }
    }

    std::shared_ptr<Data::Sqlite::SqliteFacade> facade;
    for (int i = 0; i < 1500; ++i) {
        // Tables from earlier scripts stay for up to 100 rounds, so later scripts can also meet
        // names already taken. The authorizer belongs to one connection and is set again after
        // each open.
        if (i % 100 == 0) {
            facade = Data::Sqlite::SqliteFacade::Open(u":memory:", Data::Sqlite::NoMutexOpenFlags);
            sqlite3_set_authorizer(facade->GetHandle(), &DenyAttach, nullptr);
        }
        const std::string script = mutator.Mutate(scripts[i % scripts.size()]);
        auto scriptCopy = ExactCopy(script, true);
        try {
            facade->ExecuteScript(scriptCopy.get());
        } catch (const Common::Error& error) {
            EXPECT_TRUE(Common::GetErrorModule(error.GetCode()) == 0x0129 ||
                        error.GetCode() < 0x10000);
        }
        // A script that failed inside a transaction leaves it open; the next one starts clean.
        if (!sqlite3_get_autocommit(facade->GetHandle()))
            sqlite3_exec(facade->GetHandle(), "rollback", nullptr, nullptr, nullptr);
    }
}

}  // namespace
