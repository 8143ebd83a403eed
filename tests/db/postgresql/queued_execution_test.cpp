#include "common/guid.h"
#include "db/db_test_util.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_data_test_helpers.h"
#include "db/postgresql/stable_connection.h"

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
    // From a durable point: the link's earlier commits cannot go with it.
    ASSERT_TRUE(CMSDB::PostgreSQL::MakeCommitsDurable());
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

namespace {

// Row inserts queued inside a transaction travel per table, in their queued order, however
// their values look: by COPY where the statement names its columns, otherwise as multi-row
// INSERTs; other statements stay in their place, outside a transaction nothing is joined, and a
// refused row fails its whole transaction.
TEST_F(PgQueued, RowInsertsOfATransactionTravelJoined) {
    Connection->ExecuteScript("CREATE TABLE u(k serial, n int, s text)");
    const std::shared_ptr<Data::Command> row =
        Connection->CreateCommand("INSERT INTO u(n, s) VALUES ($1, $2);");
    const std::shared_ptr<Data::Command> other =
        Connection->CreateCommand("UPDATE u SET n = n + 1000 WHERE n = $1");
    for (const auto& command : {row, other})
        Data::PostgreSQL::SetQueued(*command, true);
    Data::PostgreSQL::SetQueuedRows(*row, true);
    Data::PostgreSQL::SetQueuedRows(*Insert, true);
    const auto queueRow = [&](int n, const std::string& s) {
        row->ClearBindings();
        row->BindInt32(0, n);
        row->BindString(1, Common::FromUtf8(s));
        return row->Execute();
    };
    const auto sent = [this](const char* start) {
        const std::vector<std::string> statements = Statements();
        return std::count_if(statements.begin(), statements.end(),
                             [start](const std::string& s) { return s.starts_with(start); });
    };
    const auto sentInserts = [&] { return sent("INSERT INTO"); };
    const auto before = sentInserts();
    const auto copiesBefore = sent("COPY u(n, s) FROM STDIN");
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    const std::vector<std::string> texts = {"a), (9, 'x');", " VALUES (", "it's", "",  "é;",
                                            "tab\tand\nline\r", "\\N", "\\.", "back\\slash"};
    for (int n = 0; n < 120; ++n) {
        ASSERT_TRUE(queueRow(n, texts[n % texts.size()]).IsSuccess());
        if (n % 3 == 0) {
            ASSERT_TRUE(Queue(n % 100).IsSuccess());
        }
        if (n == 60) {
            other->ClearBindings();
            other->BindInt32(0, 60);
            ASSERT_TRUE(other->Execute().IsSuccess());
        }
    }
    ASSERT_TRUE(Connection->Commit().IsSuccess());
    // Rows 0..60 to u (one COPY) and t (one INSERT), the update, then 61..119 (the same).
    EXPECT_EQ(sentInserts() - before, 2);
    EXPECT_EQ(sent("COPY u(n, s) FROM STDIN") - copiesBefore, 2);
    std::string expected;
    for (int n = 0; n < 120; ++n)
        expected += std::to_string(n == 60 ? 1060 : n) + ":" + texts[n % texts.size()] + "|";
    EXPECT_EQ(Psql("SELECT string_agg(n || ':' || s, '|' ORDER BY k) || '|' FROM u"),
              expected + "\n");
    EXPECT_EQ(Psql("SELECT count(*), sum(a) FROM t"), "40|1740\n");

    // Outside a transaction each row goes alone.
    const auto alone = sentInserts();
    ASSERT_TRUE(queueRow(200, "x").IsSuccess());
    ASSERT_TRUE(queueRow(201, "y").IsSuccess());
    EXPECT_TRUE(Data::PostgreSQL::FlushQueued(*row).IsSuccess());
    EXPECT_EQ(sentInserts() - alone, 2);

    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    for (int value : {1, 500, 2})
        ASSERT_TRUE(Queue(value).IsSuccess());
    EXPECT_EQ(Data::PostgreSQL::FlushQueued(*Insert).GetCode(), ErrorCode::QueryFailed);
    EXPECT_TRUE(Connection->Rollback().IsSuccess());
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "40\n");
}

}  // namespace

namespace {

// A row that travels by COPY stores exactly what its inlined INSERT stores, for every kind of
// value the writers bind; a value COPY would read otherwise (a float) sends its row inlined, in
// its place among the others; a row the table refuses fails the transaction at its commit.
TEST_F(PgQueued, RowsByCopyStoreWhatTheirInsertsStore) {
    for (const char* table : {"inlined", "copied"})
        Connection->ExecuteScript(std::string("CREATE TABLE ") + table +
                                  "(k serial, t text, v varchar(40), c text, b bytea, i bigint, "
                                  "u uuid, f float)");
    struct Row {
        std::string Text;
        std::vector<uint8_t> Bytes;
        int64_t Number;
        bool Null;
        double Float;
    };
    const std::vector<Row> rows = {
        {"plain", {1, 2, 3}, 0, false, 0.5},
        {"tab\there\nnew line\r\\N \\. back\\slash", {0, '\\', '\t', 0xff}, -1, false, 0.5},
        {"quote ' and \"double\" é ☃", {}, INT64_MIN, true, 0.5},
        {"", {'\n'}, INT64_MAX, false, 1e-7},
        {std::string("zero\0byte", 9), {0}, 42, true, 0.5},
    };
    Common::Guid guid{};
    ASSERT_TRUE(Common::TextToGuid(guid, "12345678-9abc-def0-0102-030405060708"));
    const auto queueRows = [&](const char* table) {
        const std::shared_ptr<Data::Command> insert = Connection->CreateCommand(
            std::string("INSERT INTO ") + table +
            "(t, v, c, b, i, u, f) VALUES(CAST($1 AS TEXT), $2, CAST($3 AS TEXT), $4, $5, $6, $7);");
        Data::PostgreSQL::SetQueued(*insert, true);
        Data::PostgreSQL::SetQueuedRows(*insert, true);
        for (const Row& row : rows) {
            insert->ClearBindings();
            insert->BindNarrowString(0, row.Text.data(), int(row.Text.size()));
            insert->BindString(1, Common::FromUtf8(row.Text.substr(0, 10)));
            if (row.Bytes.empty())
                insert->BindRawData(2, nullptr, 0);
            else
                insert->BindRawData(2, row.Bytes);
            insert->BindRawData(3, row.Bytes);
            insert->BindInt64(4, row.Number);
            if (row.Null)
                insert->BindNull(5);
            else
                insert->BindGuid(5, guid);
            if (row.Float == 0.5)
                insert->BindNull(6);
            else
                insert->BindDouble(6, row.Float);
            EXPECT_TRUE(insert->Execute().IsSuccess());
        }
        return insert;
    };
    // Outside a transaction each row is an inlined INSERT of its own.
    queueRows("inlined");
    ASSERT_TRUE(Data::PostgreSQL::FlushQueued(*queueRows("inlined")).IsSuccess());
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    queueRows("copied");
    queueRows("copied");
    ASSERT_TRUE(Connection->Commit().IsSuccess());
    const std::string columns = "SELECT k, t, v, c, encode(b, 'hex'), i, u, f FROM ";
    EXPECT_EQ(Psql(columns + "copied ORDER BY k"), Psql(columns + "inlined ORDER BY k"));
    EXPECT_EQ(Psql("SELECT count(*) FROM copied"), std::to_string(2 * rows.size()) + "\n");
    // Each float's row ends a run of COPY rows: COPY, INSERT, COPY, INSERT, COPY.
    const std::vector<std::string> statements = Statements();
    const auto count = [&](const std::string& start) {
        return std::count_if(statements.begin(), statements.end(),
                             [&](const std::string& s) { return s.starts_with(start); });
    };
    EXPECT_EQ(count("COPY copied(t, v, c, b, i, u, f) FROM STDIN"), 3);
    EXPECT_EQ(count("INSERT INTO copied"), 2);

    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    const std::shared_ptr<Data::Command> refused =
        Connection->CreateCommand("INSERT INTO copied(t, i) VALUES ($1, $2)");
    Data::PostgreSQL::SetQueued(*refused, true);
    Data::PostgreSQL::SetQueuedRows(*refused, true);
    for (const char* number : {"1", "2", "x", "3"}) {
        refused->ClearBindings();
        refused->BindNarrowString(0, std::string(number));
        if (std::string(number) == "x")
            refused->BindNarrowString(1, std::string("not a number"));
        else
            refused->BindInt64(1, std::stoll(number));
        ASSERT_TRUE(refused->Execute().IsSuccess());
    }
    EXPECT_EQ(Connection->Commit().GetCode(), ErrorCode::QueryFailed);
    EXPECT_TRUE(Connection->Rollback().IsSuccess());
    EXPECT_EQ(QueryValue(*Connection, "SELECT count(*) FROM copied"), std::to_string(2 * rows.size()));
}

}  // namespace

namespace {

// A transaction's rows go ahead to the server by COPY while more are queued, table after table;
// they are stored in their queued order at the commit, a refused one fails the commit, and a
// rollback while a COPY is open stores none of them and leaves the link usable.
TEST_F(PgQueued, RowsGoAheadWhileTheTransactionQueuesMore) {
    Connection->ExecuteScript("CREATE TABLE u(k serial, n int CHECK (n <> -1), s text);"
                              "CREATE TABLE w(k serial, n bigint, s text)");
    const std::shared_ptr<Data::Command> toU =
        Connection->CreateCommand("INSERT INTO u(n, s) VALUES ($1, $2);");
    const std::shared_ptr<Data::Command> toW =
        Connection->CreateCommand("INSERT INTO w(n, s) VALUES ($1, $2);");
    for (const auto& command : {toU, toW}) {
        Data::PostgreSQL::SetQueued(*command, true);
        Data::PostgreSQL::SetQueuedRows(*command, true);
    }
    // Enough bytes for several pieces of each table.
    constexpr int Rows = 20000;
    const std::string text(60, 'x');
    // The first failure of the rows' statements: a refused row fails them once its COPY ends,
    // at a change of tables or at the commit.
    const auto queueRows = [&](int refusedAt) {
        Common::Error first;
        for (int n = 0; n < Rows && first.IsSuccess(); ++n) {
            toU->ClearBindings();
            toU->BindInt32(0, n == refusedAt ? -1 : n);
            toU->BindNarrowString(1, text + std::to_string(n % 7));
            first = toU->Execute();
            toW->ClearBindings();
            toW->BindInt64(0, n);
            toW->BindNarrowString(1, text);
            if (first.IsSuccess())
                first = toW->Execute();
        }
        return first;
    };
    const auto copies = [this] {
        const std::vector<std::string> statements = Statements();
        return std::count_if(statements.begin(), statements.end(), [](const std::string& s) {
            return s.starts_with("COPY u(n, s) FROM STDIN") ||
                   s.starts_with("COPY w(n, s) FROM STDIN");
        });
    };
    const std::string stored = "SELECT count(*), bool_and(n = k - 1) FROM ";

    // Sent ahead before the commit, stored in order at it.
    const auto before = copies();
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(queueRows(-1).IsSuccess());
    // The open COPY changes tables as each one's rows pile up.
    EXPECT_GT(copies() - before, 2);
    EXPECT_EQ(Psql("SELECT count(*) FROM u"), "0\n");
    ASSERT_TRUE(Connection->Commit().IsSuccess());
    EXPECT_EQ(Psql(stored + "u"), std::to_string(Rows) + "|t\n");
    EXPECT_EQ(Psql(stored + "w"), std::to_string(Rows) + "|t\n");
    EXPECT_EQ(Psql("SELECT string_agg(DISTINCT right(s, 1), '') FROM u"), "0123456\n");

    // One refused row among those sent ahead fails the commit; nothing of it stays.
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    const Common::Error refused = queueRows(10);
    EXPECT_EQ(refused.IsSuccess() ? Connection->Commit().GetCode() : refused.GetCode(),
              ErrorCode::QueryFailed);
    EXPECT_TRUE(Connection->Rollback().IsSuccess());

    // A rollback while a COPY is open.
    ASSERT_TRUE(Connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(queueRows(-1).IsSuccess());
    EXPECT_TRUE(Connection->Rollback().IsSuccess());
    EXPECT_EQ(QueryValue(*Connection, "SELECT count(*) FROM u"), std::to_string(Rows));
    EXPECT_EQ(QueryValue(*Connection, "SELECT count(*) FROM w"), std::to_string(Rows));
}

}  // namespace
