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

// The pools of the test's pgbouncer in front of the test server: three names for the test's
// database, "one_tx" and "one_se", pools of one server connection that hand it out a transaction
// and a session at a time, and "st", which hands out backends one statement at a time.
std::string ThreePools(const std::string& serverPort, const std::string& database) {
    const std::string server = "host=127.0.0.1 port=" + serverPort + " dbname=" + database;
    return "one_tx = " + server + " pool_mode=transaction pool_size=1\none_se = " + server +
           " pool_mode=session pool_size=1\nst = " + server + " pool_mode=statement";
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

// A pooler whose one server connection the hold's session keeps gives the run's other sessions
// none: the copy's hold and a store's opening refuse the path within the second session's bound
// (shortened here) with one line naming the pooler's limit, rather than wait for themselves;
// a source behind a pooler that keeps no transaction is refused as a target is, exit 2.
TEST_F(PooledPathsTest, APathThatCannotServeTheRunIsRefusedWithOneLine) {
    TestSupport::Pooler poolers(ThreePools(Port(), Database()), Role(), "st");
    ASSERT_FALSE(poolers.Port.empty()) << "pgbouncer did not start";
    const auto pooled = [&](const std::string& name) {
        return "postgresql://" + name + "#host=127.0.0.1#port=" + poolers.Port + "#user=" + Role();
    };
    const auto poolOfOne = [](const std::string& location) {
        return "Database '" + location +
               "' reaches the server through a pooler that gave a second session of this run no "
               "server connection within 1 s while the first kept one: the run needs several "
               "sessions at once; raise the pool's size (and its limits per client and database) "
               "or connect directly.";
    };
    Dml::Migration::Detail::SetSecondSessionBound(1000);
    for (const char* name : {"one_tx", "one_se"}) {
        SCOPED_TRACE(name);
        const std::string location = pooled(name);
        const auto start = std::chrono::steady_clock::now();
        Common::String refusal;
        EXPECT_FALSE(
            Dml::Migration::HoldCopyTarget(Dml::ConnectionStringValue(location), refusal));
        EXPECT_EQ(Common::ToUtf8(refusal), poolOfOne(location));
        Common::Error opening;
        try {
            (void)Dml::Migration::CreateStore(Dml::ConnectionStringValue(location));
        } catch (const Common::Error& error) {
            opening = error;
        }
        EXPECT_EQ(opening.GetCode(), Dml::Migration::ErrorPathCannotHold);
        EXPECT_EQ(Common::ToUtf8(opening.GetMessage()), poolOfOne(location));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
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
