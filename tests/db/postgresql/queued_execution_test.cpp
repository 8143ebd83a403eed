#include "db/db_test_util.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_data_test_helpers.h"

#include <algorithm>

namespace {

namespace ErrorCode = CMSDB::PostgreSQL::ErrorCode;
using PgTest::QueryValue;

class PgQueued : public PgTest::DataTest {
protected:
    void SetUp() override {
        PgTest::DataTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        Connection = MakeDatabase()->Connect();
        Connection->ExecuteScript("CREATE TABLE t(a int CHECK (a < 100))");
        Insert = Connection->CreateCommand("INSERT INTO t VALUES ($1)");
        Data::PostgreSQL::SetQueued(*Insert, true);
    }

    Common::Error Queue(int value) {
        Insert->ClearBindings();
        Insert->BindInt32(0, value);
        return Insert->Execute();
    }

    std::unique_ptr<Data::Connection> Connection;
    std::shared_ptr<Data::Command> Insert;
};

TEST_F(PgQueued, StatementsWaitForTheNextCallThatNeedsAnAnswer) {
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    for (int value : {1, 2, 3})
        ASSERT_TRUE(Queue(value).IsSuccess());
    const std::vector<std::string> before = Statements();
    EXPECT_EQ(std::count(before.begin(), before.end(), "INSERT INTO t VALUES (2)"), 0);
    // An ordinary statement of another caller sends them first and keeps its own answer.
    EXPECT_EQ(QueryValue(*Connection, "SELECT string_agg(a::text, ',' ORDER BY a) FROM t"),
              "1,2,3");
    ASSERT_TRUE(Queue(4).IsSuccess());
    EXPECT_TRUE(Data::PostgreSQL::FlushQueued(*Insert).IsSuccess());
    EXPECT_TRUE(Data::PostgreSQL::FlushQueued(*Insert).IsSuccess());
    ASSERT_TRUE(Connection->Commit().IsSuccess());
    EXPECT_EQ(Psql("SELECT string_agg(a::text, ',' ORDER BY a) FROM t"), "1,2,3,4\n");
}

TEST_F(PgQueued, TheFirstFailureIsAnsweredAndLaterStatementsDoNotRun) {
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    for (int value : {1, 500, 2, 600})
        ASSERT_TRUE(Queue(value).IsSuccess());
    const Common::Error failed = Data::PostgreSQL::FlushQueued(*Insert);
    EXPECT_EQ(failed.GetCode(), ErrorCode::QueryFailed);
    EXPECT_NE(Common::ToUtf8(failed.GetMessage()).find("VALUES (500)"), std::string::npos);
    const std::vector<std::string> sent = Statements();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "INSERT INTO t VALUES (2)"), 0);
    EXPECT_TRUE(Connection->Rollback().IsSuccess());
    // Outside a transaction each statement stands alone; a rollback there does not drop them.
    ASSERT_TRUE(Queue(7).IsSuccess());
    EXPECT_TRUE(Connection->Rollback().IsSuccess());
    EXPECT_EQ(Psql("SELECT string_agg(a::text, ',') FROM t"), "7\n");
    // Queued statements of a rolled-back transaction are dropped unsent.
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(Queue(8).IsSuccess());
    EXPECT_TRUE(Connection->Rollback().IsSuccess());
    EXPECT_TRUE(Data::PostgreSQL::FlushQueued(*Insert).IsSuccess());
    EXPECT_EQ(Psql("SELECT string_agg(a::text, ',') FROM t"), "7\n");
}

TEST_F(PgQueued, ALinkLostInsideATransactionFailsItAndNothingIsSentAgain) {
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(Queue(1).IsSuccess());
    const std::string pid = QueryValue(*Connection, "SELECT pg_backend_pid()");
    ASSERT_TRUE(Queue(2).IsSuccess());
    EXPECT_EQ(Psql("SELECT pg_terminate_backend(" + pid + ")"), "t\n");
    EXPECT_EQ(PsqlUntil("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid, "0\n"), "0\n");
    EXPECT_EQ(Data::PostgreSQL::FlushQueued(*Insert).GetCode(), ErrorCode::ConnectionBroken);
    EXPECT_EQ(Connection->Commit().GetCode(), ErrorCode::ConnectionBroken);
    // It went down with the old link and never reached the new one.
    const std::vector<std::string> sent = Statements();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "INSERT INTO t VALUES (2)"), 0);
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");
    ASSERT_TRUE(Queue(3).IsSuccess());
    EXPECT_TRUE(Data::PostgreSQL::FlushQueued(*Insert).IsSuccess());
    EXPECT_EQ(Psql("SELECT string_agg(a::text, ',') FROM t"), "3\n");
}

// A transaction's BEGIN waits for its first statement: it travels in the pipeline of the first
// queued ones, and a transaction that sends nothing sends no BEGIN, COMMIT or ROLLBACK either.
TEST_F(PgQueued, TheBeginTravelsWithTheFirstStatements) {
    const auto count = [this](const std::string& statement) {
        const std::vector<std::string> sent = Statements();
        return std::count(sent.begin(), sent.end(), statement);
    };
    const auto begins = count("BEGIN"), commits = count("COMMIT"), rollbacks = count("ROLLBACK");
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(Connection->Commit().IsSuccess());
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(Connection->Rollback().IsSuccess());
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(Queue(9).IsSuccess());
    ASSERT_TRUE(Connection->Rollback().IsSuccess());
    EXPECT_EQ(count("BEGIN"), begins);
    EXPECT_EQ(count("COMMIT"), commits);
    EXPECT_EQ(count("ROLLBACK"), rollbacks);

    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    for (int value : {1, 2})
        ASSERT_TRUE(Queue(value).IsSuccess());
    EXPECT_TRUE(Data::PostgreSQL::FlushQueued(*Insert).IsSuccess());
    // Sent and in the transaction, which the server has not committed yet.
    EXPECT_EQ(count("BEGIN"), begins + 1);
    EXPECT_EQ(count("INSERT INTO t VALUES (2)"), 1);
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");
    ASSERT_TRUE(Connection->Commit().IsSuccess());
    EXPECT_EQ(Psql("SELECT string_agg(a::text, ',' ORDER BY a) FROM t"), "1,2\n");

    // A failing queued statement leaves the begun transaction for the rollback.
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    for (int value : {3, 300})
        ASSERT_TRUE(Queue(value).IsSuccess());
    EXPECT_EQ(Data::PostgreSQL::FlushQueued(*Insert).GetCode(), ErrorCode::QueryFailed);
    EXPECT_TRUE(Connection->Rollback().IsSuccess());
    EXPECT_EQ(count("ROLLBACK"), rollbacks + 1);
    EXPECT_EQ(QueryValue(*Connection, "SELECT string_agg(a::text, ',' ORDER BY a) FROM t"), "1,2");
}

}  // namespace
