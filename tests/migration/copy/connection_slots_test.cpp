// A copy into a PostgreSQL database whose server has too few connection slots left for the run
// is refused with one line before anything is created, and the same copy once the slots are
// free copies every object. Proved through the built tool against a server of the test's own,
// whose max_connections is small, with the slots held by sessions of the test.
#include "migration/copy/copy_tool_runner.h"
#include "migration/copy/judgement/connection_slots.h"
#include "support/own_postgres.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using MigrationTest::ToolRun;
using Dml::Migration::ConnectionSlots;

// The limit that leaves the fewest sessions decides, and only fewer than the run needs beside
// its hold refuse: the server's slots less those reserved for superusers, the role's and the
// database's CONNECTION LIMIT (-1: none, or a superuser's).
TEST(ConnectionSlotsLineTest, TheTightestLimitNamesTheShortage) {
    const auto slots = [](int64_t max, int64_t inUse, int64_t reserved, int64_t roleLimit,
                          int64_t roleInUse, int64_t databaseLimit, int64_t databaseInUse) {
        ConnectionSlots made;
        made.MaxConnections = max;
        made.InUse = inUse;
        made.Reserved = reserved;
        made.RoleLimit = roleLimit;
        made.RoleInUse = roleInUse;
        made.DatabaseLimit = databaseLimit;
        made.DatabaseInUse = databaseInUse;
        made.Role = "u";
        made.Database = "d";
        return made;
    };
    const std::string head = "PostgreSQL database 'postgresql://d' has too few connection slots "
                             "for this run: ";
    const std::string tail = ", this run's hold among them; the run needs 2 more at once. "
                             "Nothing was written. ";
    const struct {
        const char* Name;
        ConnectionSlots Slots;
        std::string Line;  // empty: not refused
    } rows[] = {
        {"two slots left", slots(5, 3, 0, -1, 0, -1, 0), ""},
        {"one slot left", slots(5, 4, 0, -1, 0, -1, 0),
         head + "the server's max_connections is 5 and 4 sessions are in use" + tail +
             "End sessions the server does not need or raise its max_connections, then run the "
             "copy again."},
        {"the superusers' slots left only", slots(100, 96, 3, -1, 0, -1, 0),
         head + "the server's max_connections is 100, of which 3 are reserved for superusers, "
                "and 96 sessions are in use" +
             tail +
             "End sessions the server does not need or raise its max_connections, then run the "
             "copy again."},
        {"the role's limit", slots(100, 10, 3, 3, 2, -1, 0),
         head + "role 'u' may have 3 sessions (its CONNECTION LIMIT) and has 2" + tail +
             "End sessions of the role or raise its CONNECTION LIMIT, then run the copy again."},
        {"the database's limit", slots(100, 10, 3, 10, 2, 2, 1),
         head + "database 'd' may have 2 sessions (its CONNECTION LIMIT) and has 1" + tail +
             "End sessions of the database or raise its CONNECTION LIMIT, then run the copy "
             "again."},
        {"limits that leave enough", slots(100, 10, 3, 4, 2, 3, 1), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(Common::ToUtf8(Dml::Migration::SlotShortageLine(row.Slots, u"postgresql://d")),
                  row.Line);
    }
}

// The server's max_connections in these tests: the README's smallest that works.
constexpr int SlotsOfServer = 5;

// Sessions of the test's own on the server, each taking a connection slot until it goes.
class HeldSessions {
public:
    HeldSessions(const std::string& libpq, int count) {
        for (int i = 0; i < count; ++i) {
            Sessions.emplace_back(PQconnectdb(libpq.c_str()), PQfinish);
            EXPECT_EQ(PQstatus(Sessions.back().get()), CONNECTION_OK)
                << PQerrorMessage(Sessions.back().get());
        }
    }

    // The client sessions the server counts now, asked on the first held session.
    int ClientSessions() const {
        PGresult* result = PQexec(Sessions.front().get(),
                                  "SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                                  "'client backend'");
        const int count = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                              ? std::atoi(PQgetvalue(result, 0, 0))
                              : -1;
        PQclear(result);
        return count;
    }

    // Waits until the server counts only these sessions: the backends of sessions that ended
    // before (the test's psql) leave their slots a moment after their clients went.
    bool OnlyTheseRemain() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ClientSessions() != static_cast<int>(Sessions.size())) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::vector<std::unique_ptr<PGconn, void (*)(PGconn*)>> Sessions;
};

class ConnectionSlotsTest : public ::testing::Test, protected MigrationTest::CopyToolRunner {
protected:
    // One server for the suite, its max_connections set small.
    static void SetUpTestSuite() {
        Server = new TestSupport::OwnPostgres();
        if (!Server->Running())
            return;
        Server->Psql("ALTER SYSTEM SET max_connections = " + std::to_string(SlotsOfServer));
        Server->Stop();
        Server->Start();
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }

    std::string Target(const std::string& database) const {
        return "postgresql://" + database + "#host=127.0.0.1#port=" + Server->Port +
               "#user=" + Server->User;
    }

    static TestSupport::OwnPostgres* Server;
};

TestSupport::OwnPostgres* ConnectionSlotsTest::Server = nullptr;

// Each row holds some of the server's slots with sessions of the test while the tool copies
// into a new database: too few left beside the run's hold refuses the run at once (status 2,
// its line naming max_connections, the sessions in use and how many more the run needs) with
// no relation made in the database; enough left copies. Once the test lets its sessions go, the
// refused copy runs again and what comes back equals the source.
TEST_F(ConnectionSlotsTest, TooFewSlotsRefuseTheRunBeforeAnythingIsCreated) {
    if (!Server->Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    ASSERT_EQ(Server->Psql("SHOW max_connections"), std::to_string(SlotsOfServer) + "\n");
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "12", "61"});
    const std::string sessions = "host=127.0.0.1 port=" + Server->Port + " user=" +
                                 Server->User + " dbname=postgres";

    const struct {
        const char* Name;
        std::string Database;
        int Held;  // the test's sessions while the tool copies
        int ExitCode;
        std::string Line;
    } rows[] = {
        {"one slot left beside the run's hold", "mw_slots_one", SlotsOfServer - 2, 2,
         "has too few connection slots for this run: the server's max_connections is 5 and 4 "
         "sessions are in use, this run's hold among them; the run needs 2 more at once. "
         "Nothing was written. End sessions the server does not need or raise its "
         "max_connections, then run the copy again."},
        {"two slots left beside the run's hold", "mw_slots_two", SlotsOfServer - 3, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Server->Psql("CREATE DATABASE " + row.Database);
        {
            const HeldSessions held(sessions, row.Held);
            ASSERT_TRUE(held.OnlyTheseRemain());
            // A run that waited for slots instead would outlast the guard and end by signal 9.
            const ToolRun run = Copy({source, Target(row.Database)}, 60);
            EXPECT_EQ(run.Child.ExitCode, row.ExitCode) << run.Child.Out << run.Child.Err;
            if (!row.Line.empty()) {
                EXPECT_NE(run.Child.Out.find("ERROR: PostgreSQL database '" +
                                             Target(row.Database) + "' " + row.Line),
                          std::string::npos)
                    << run.Child.Out;
            }
        }
        const std::string relations = Server->Psql(
            "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')",
            row.Database);
        if (row.ExitCode != 0) {
            EXPECT_EQ(relations, "0\n");
            const ToolRun rerun = Copy({source, Target(row.Database)}, 60);
            EXPECT_EQ(rerun.Child.ExitCode, 0) << rerun.Child.Out << rerun.Child.Err;
        }
        const std::string back = Sqlite(row.Database + ".db3");
        const ToolRun outOf = Copy({Target(row.Database), back}, 60);
        EXPECT_EQ(outOf.Child.ExitCode, 0) << outOf.Child.Out << outOf.Child.Err;
        EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", back}), Kit({"dump", source})));
    }
}

}  // namespace
