/*
 * Checks on a real PostgreSQL server that a wrapping database runs VACUUM ANALYZE once a
 * connection has made 100000 commits. A test brings the count to 99999 with commits outside any
 * transaction, makes the deciding commit by itself, and counts the analyses among the recorded
 * statements. To provoke failures, a decorator puts its own connection between the wrapper and the
 * real one and keeps a pointer to it, so that a test can switch a failure on after connecting.
 */
#include "db/postgresql/analyzing_database.h"

#include "db/postgresql/pg_data_test_helpers.h"

#include <algorithm>

namespace {

using PgTest::Message;

// Compared as a whole with the SQL of a command and with the recorded statements, so it has to
// match the text sent exactly.
const char Analyze[] = "VACUUM ANALYZE";

// A connection whose commit can be refused, and whose analysis can be made to fail, over a real
// one.
class Refusing : public Data::DelegatingConnection {
public:
    using DelegatingConnection::DelegatingConnection;

    Common::Error Commit() override {
        // Returns before the real connection is asked, so nothing is committed.
        if (RefuseCommit)
            return Common::Error(0x01290099, u"commit refused", COMMON_LINE_TAG);
        return DelegatingConnection::Commit();
    }

    std::unique_ptr<Data::Command> CreateCommand(const std::string& sql) override {
        // A table that does not exist makes the server itself refuse the statement, and the
        // changed text can be found among the recorded statements.
        return DelegatingConnection::CreateCommand(
            BreakAnalysis && sql == Analyze ? "VACUUM ANALYZE no_such_table" : sql);
    }

    bool RefuseCommit = false;
    bool BreakAnalysis = false;
};

class RefusingDecorator : public Data::ConnectionDecorator {
public:
    std::unique_ptr<Data::Connection> Decorate(std::unique_ptr<Data::Connection> inner) override {
        auto connection = std::make_unique<Refusing>(std::move(inner));
        // Not owned: the caller of Decorate gets the connection, so Last is valid only while that
        // one lives, and the next Connect replaces it.
        Last = connection.get();
        return connection;
    }
    Refusing* Last = nullptr;
};

class PgAnalyzing : public PgTest::DataTest {
protected:
    // Commits the times over, outside any transaction (nothing is sent); answers the failures.
    static int Commit(Data::Connection& connection, int times) {
        int failures = 0;
        for (int i = 0; i < times; ++i)
            failures += connection.Commit().IsSuccess() ? 0 : 1;
        return failures;
    }

    // Counts exact matches only; the text altered by BreakAnalysis is not among them.
    long Analyses() const {
        const std::vector<std::string> statements = Statements();
        return std::count(statements.begin(), statements.end(), Analyze);
    }

    // A failed ASSERT leaves only this helper; the calling test goes on.
    void CreateTable(Data::Connection& connection) {
        ASSERT_TRUE(connection.CreateCommand("CREATE TABLE v(a int)")->Execute().IsSuccess());
    }

    // last_vacuum is null until a VACUUM command has processed the table, so the answer turns from
    // f to t. The statistics can lag behind the command, hence the wait with PsqlUntil.
    const std::string Vacuumed =
        "SELECT last_vacuum IS NOT NULL FROM pg_stat_user_tables WHERE relname = 'v'";
};

TEST_F(PgAnalyzing, EveryHundredThousandthCommitAnalyzes) {
    Data::PostgreSQL::AnalyzingDatabase database(MakeDatabase());
    auto connection = database.Connect();
    CreateTable(*connection);
    EXPECT_EQ(Commit(*connection, 99999), 0);
    EXPECT_EQ(Psql(Vacuumed), "f\n");
    EXPECT_EQ(Analyses(), 0);
    EXPECT_TRUE(connection->Commit().IsSuccess());
    EXPECT_EQ(Analyses(), 1);
    EXPECT_EQ(PsqlUntil(Vacuumed, "t\n"), "t\n");
    // The analysis set the count back to 0: 99999 more are not enough, and the next one, the
    // 200000th in all, analyzes again.
    EXPECT_EQ(Commit(*connection, 99999), 0);
    EXPECT_EQ(Analyses(), 1);
    EXPECT_TRUE(connection->Commit().IsSuccess());
    EXPECT_EQ(Analyses(), 2);

    // A connection handed out anew counts from 0.
    auto second = database.Connect();
    EXPECT_EQ(Commit(*second, 99999), 0);
    EXPECT_EQ(Analyses(), 2);
}

// The server refuses the analysis inside a transaction, and the refusal would abort it: a count
// reached by an inner level's commit waits for the outermost commit.
TEST_F(PgAnalyzing, InnerCommitsLeaveTheAnalysisToTheOutermost) {
    Data::PostgreSQL::AnalyzingDatabase database(MakeDatabase());
    auto connection = database.Connect();
    CreateTable(*connection);
    EXPECT_EQ(Commit(*connection, 99999), 0);
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(connection->CreateCommand("INSERT INTO v VALUES (1)")->Execute().IsSuccess());
    // This is the 100000th commit, but an inner one: the analysis is due and not sent.
    EXPECT_TRUE(connection->Commit().IsSuccess());
    EXPECT_EQ(Analyses(), 0);
    // A rolled-back inner level does not end the wait either.
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    EXPECT_TRUE(connection->Rollback().IsSuccess());
    EXPECT_EQ(Analyses(), 0);
    // The outermost commit is already past the 100000th, so the analysis must be remembered as due
    // and not tied to the exact number.
    EXPECT_TRUE(connection->Commit().IsSuccess());
    EXPECT_EQ(Analyses(), 1);
    EXPECT_EQ(Psql("SELECT a FROM v"), "1\n");
}

TEST_F(PgAnalyzing, AFailedCommitSkipsTheAnalysisAndRestartsTheCount) {
    RefusingDecorator decorator;
    Data::PostgreSQL::AnalyzingDatabase database(
        std::make_unique<Data::DecoratingDatabase>(MakeDatabase(), decorator));
    auto connection = database.Connect();
    // Later lines dereference Last, so the test stops here if the connection did not come through
    // the decorator.
    ASSERT_TRUE(decorator.Last);
    CreateTable(*connection);
    EXPECT_EQ(Commit(*connection, 99999), 0);
    decorator.Last->RefuseCommit = true;
    const Common::Error refused = connection->Commit();
    EXPECT_EQ(refused.GetCode(), 0x01290099u);
    EXPECT_EQ(Message(refused), "commit refused");
    decorator.Last->RefuseCommit = false;
    EXPECT_EQ(Analyses(), 0);
    // Had the refused commit left the count at 99999, the first of these would analyze; that none
    // does shows the count began again at 0.
    EXPECT_EQ(Commit(*connection, 99999), 0);
    EXPECT_EQ(Analyses(), 0);
    EXPECT_TRUE(connection->Commit().IsSuccess());
    EXPECT_EQ(Analyses(), 1);
}

// The commit has stored the data: an analysis that fails does not make it a failure.
TEST_F(PgAnalyzing, AFailedAnalysisLeavesTheCommitSucceeded) {
    RefusingDecorator decorator;
    Data::PostgreSQL::AnalyzingDatabase database(
        std::make_unique<Data::DecoratingDatabase>(MakeDatabase(), decorator));
    auto connection = database.Connect();
    CreateTable(*connection);
    decorator.Last->BreakAnalysis = true;
    EXPECT_EQ(Commit(*connection, 99999), 0);
    // A real transaction, so that the 100000th commit has a row to store before the analysis
    // fails.
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(connection->CreateCommand("INSERT INTO v VALUES (7)")->Execute().IsSuccess());
    EXPECT_TRUE(connection->Commit().IsSuccess());
    const std::vector<std::string> statements = Statements();
    // Shows that the analysis was attempted; without this check the test would also pass if none
    // had been sent.
    EXPECT_NE(std::find(statements.begin(), statements.end(), "VACUUM ANALYZE no_such_table"),
              statements.end());
    EXPECT_EQ(Psql("SELECT a FROM v"), "7\n");
    EXPECT_TRUE(connection->CreateCommand("SELECT 1")->Execute().IsSuccess());
}

}  // namespace
