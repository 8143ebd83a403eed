#include "migration/copy/connection_store.h"
#include "migration/copy/copy_tool_runner.h"
#include "support/pooler.h"
#include "support/postgres.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The pools of the test's pgbouncer in front of the test server: four names for the test's
// database, "one_tx" and "one_se", pools of one server connection that hand it out a transaction
// and a session at a time, "two_tx", a pool of two handed out a transaction at a time, and "st",
// which hands out backends one statement at a time.
std::string FourPools(const std::string& serverPort, const std::string& database) {
    const std::string server = "host=127.0.0.1 port=" + serverPort + " dbname=" + database;
    return "one_tx = " + server + " pool_mode=transaction pool_size=1\none_se = " + server +
           " pool_mode=session pool_size=1\ntwo_tx = " + server +
           " pool_mode=transaction pool_size=2\nst = " + server + " pool_mode=statement";
}

class PooledPathsTest : public TestSupport::PostgresTest,
                        protected MigrationTest::CopyToolRunner {
protected:
    std::string Role() const {
        const std::string& libpq = ConnectionString();
        const size_t user = libpq.find("user=") + 5;
        return libpq.substr(user, libpq.find(' ', user) - user);
    }
};

// A pooler whose server connections the run's hold sessions keep gives the run's other sessions
// none: the copy's hold and a store's opening refuse the path within the second session's bound
// with one line that counts the sessions the run kept, rather than wait for themselves. The
// bound is a connect's, as the string's connect_timeout or PGCONNECT_TIMEOUT sets it (shortened
// by the test where neither does); a source behind a pooler that keeps no transaction is refused
// as a target is, exit 2.
TEST_F(PooledPathsTest, APathThatCannotServeTheRunIsRefusedWithOneLine) {
    TestSupport::Pooler poolers(FourPools(Port(), Database()), Role(), "st");
    ASSERT_FALSE(poolers.Port.empty()) << "pgbouncer did not start";
    const auto pooled = [&](const std::string& name) {
        return "postgresql://" + name + "#host=127.0.0.1#port=" + poolers.Port + "#user=" + Role();
    };
    const auto refused = [](const std::string& location, const std::string& seconds,
                            const std::string& kept, const std::string& each,
                            const std::string& needed) {
        return "Database '" + location + "' gave a new session of this run no server " +
               "connection within " + seconds + " s while " + kept + " of the run kept " + each +
               ": the run needs more than " + needed + " at once. A pooler between the run and " +
               "the server may allow no more server connections (its pool, or its limit per " +
               "client or database): raise that limit or connect directly; if the server's " +
               "logins take that long, a longer connect_timeout gives them time.";
    };
    const auto poolOfOne = [&](const std::string& location, const std::string& seconds) {
        return refused(location, seconds, "one other session", "its server connection",
                       "one session");
    };
    const auto opened = [](const std::string& location) {
        Common::Error opening;
        try {
            (void)Dml::Migration::CreateStore(Dml::ConnectionStringValue(location));
        } catch (const Common::Error& error) {
            opening = error;
        }
        EXPECT_EQ(opening.GetCode(), Dml::Migration::ErrorPathCannotHold);
        return Common::ToUtf8(opening.GetMessage());
    };
    const struct {
        const char* Name;
        std::string Location;
        const char* Environment;  // PGCONNECT_TIMEOUT, when set
        uint32_t TestBoundMs;     // 0: the bound of a connect of the string
        const char* Seconds;
    } rows[] = {
        {"transaction pool of one", pooled("one_tx"), nullptr, 1000, "1"},
        {"session pool of one", pooled("one_se"), nullptr, 1000, "1"},
        {"connect_timeout of the string", pooled("one_tx") + "#connect_timeout=2", "9", 0, "2"},
        {"PGCONNECT_TIMEOUT", pooled("one_se"), "3", 0, "3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        if (row.Environment)
            ::setenv("PGCONNECT_TIMEOUT", row.Environment, 1);
        Dml::Migration::Detail::SetSecondSessionBound(row.TestBoundMs);
        const auto start = std::chrono::steady_clock::now();
        Common::String refusal;
        EXPECT_FALSE(
            Dml::Migration::HoldCopyTarget(Dml::ConnectionStringValue(row.Location), refusal));
        EXPECT_EQ(Common::ToUtf8(refusal), poolOfOne(row.Location, row.Seconds));
        EXPECT_EQ(opened(row.Location), poolOfOne(row.Location, row.Seconds));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        ::unsetenv("PGCONNECT_TIMEOUT");
    }

    // A pool of two serves the copy's hold; the opening's hold then keeps the second server
    // connection, and the line counts both.
    Dml::Migration::Detail::SetSecondSessionBound(1000);
    {
        Common::String refusal;
        const std::shared_ptr<void> hold =
            Dml::Migration::HoldCopyTarget(Dml::ConnectionStringValue(pooled("two_tx")), refusal);
        EXPECT_TRUE(hold) << Common::ToUtf8(refusal);
        EXPECT_EQ(opened(pooled("two_tx")),
                  refused(pooled("two_tx"), "1", "2 other sessions", "a server connection each",
                          "2 sessions"));
    }
    Dml::Migration::Detail::SetSecondSessionBound(Dml::Migration::SecondSessionBoundDefaultMs);

    const MigrationTest::ToolRun run = Copy({pooled("st"), Sqlite("out.db3")});
    EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
    std::istringstream lines(run.Child.Out);
    std::vector<std::string> errors;
    for (std::string line; std::getline(lines, line);)
        if (line.find("ERROR") != std::string::npos)
            errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u) << run.Child.Out;
    EXPECT_NE(errors[0].find("ERROR: Database '" + pooled("st") +
                             "' reaches the server through a pooler that does not keep sessions; "
                             "connect directly or through a session pool."),
              std::string::npos)
        << run.Child.Out;
}

}  // namespace
