#include "db/postgresql/stable_connection.h"

#include "db/db_test_util.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/loopback_relay.h"
#include "db/postgresql/pg_data_test_helpers.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <signal.h>

namespace {

namespace ErrorCode = CMSDB::PostgreSQL::ErrorCode;
using PgTest::Message;
using PgTest::QueryValue;
using PgTest::Thrown;

class PgReconnect : public PgTest::DataTest {
protected:
    // Generous: a bound only for a server that stopped answering.
    static constexpr uint32_t DurableMs = 60000;

    // Ends the backend from outside, as an administrator or a server restart would, and waits
    // until the server has let it go.
    void Terminate(const std::string& pid) {
        EXPECT_EQ(Psql("SELECT pg_terminate_backend(" + pid + ")"), "t\n");
        EXPECT_EQ(PsqlUntil("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid, "0\n"),
                  "0\n");
    }

    static Common::Error Insert(Data::Connection& connection, int value) {
        auto command = connection.CreateCommand("INSERT INTO t VALUES ($1)");
        command->BindInt32(0, value);
        return command->Execute();
    }

    std::string Pid(Data::Connection& connection) {
        return QueryValue(connection, "SELECT pg_backend_pid()");
    }

    // The test database's parameters with the relay's port in place of the server's.
    Data::PostgreSQL::Database::Parameters ThroughRelay(const PgTest::LoopbackRelay& relay) const {
        Data::PostgreSQL::Database::Parameters parameters = Parameters();
        parameters.erase(u"port");
        parameters.emplace(u"port", Common::FromUtf8(std::to_string(relay.Port())));
        return parameters;
    }

    std::string Count(const std::string& statement) const {
        const std::vector<std::string> statements = Statements();
        return std::to_string(std::count(statements.begin(), statements.end(), statement));
    }
};

TEST_F(PgReconnect, StatementsOutsideTransactionsMoveToANewBackend) {
    auto connection = MakeDatabase()->Connect();
    connection->ExecuteScript("CREATE TABLE t(a int PRIMARY KEY)");
    const std::string first = Pid(*connection);

    // A failure on a live link is the statement's own, and the backend stays.
    const Common::Error syntax = connection->CreateCommand("SELEC 1")->Execute();
    EXPECT_EQ(syntax.GetCode(), ErrorCode::QueryFailed);
    EXPECT_EQ(Pid(*connection), first);

    // From a durable point on, a replaced link cannot have taken commits along.
    ASSERT_TRUE(CMSDB::PostgreSQL::MakeCommitsDurable());
    Terminate(first);
    ASSERT_TRUE(Insert(*connection, 1).IsSuccess());
    const std::string second = Pid(*connection);
    EXPECT_NE(second, first);
    EXPECT_EQ(Psql("SELECT a FROM t"), "1\n");
    // The new backend has the session settings and the depth 0: a transaction works as before.
    EXPECT_EQ(QueryValue(*connection, "SHOW bytea_output"), "escape");
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(Insert(*connection, 2).IsSuccess());
    ASSERT_TRUE(connection->Commit().IsSuccess());
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "2\n");

    // A Commit on a dead link fails as the broken link it found and is not sent again; the next
    // statement runs on the new link.
    ASSERT_TRUE(CMSDB::PostgreSQL::MakeCommitsDurable());
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(Insert(*connection, 3).IsSuccess());
    Terminate(second);
    EXPECT_EQ(connection->Commit().GetCode(), ErrorCode::ConnectionBroken);
    ASSERT_TRUE(Insert(*connection, 4).IsSuccess());
    EXPECT_NE(Pid(*connection), second);
    EXPECT_EQ(Psql("SELECT a FROM t ORDER BY a"), "1\n2\n4\n");
}

// A transaction whose link broke is lost as a whole: nothing of it is sent on the new link, its
// commits fail and its rollbacks succeed until every level is ended.
TEST_F(PgReconnect, ATransactionOnABrokenLinkFailsAsAWhole) {
    const struct {
        int Levels;
        std::vector<bool> Ends;  // true: Commit, false: Rollback, from the innermost level
    } cases[] = {
        {1, {true}},
        {1, {false}},
        {2, {true, false}},
        {2, {false, true}},
    };
    auto connection = MakeDatabase()->Connect();
    connection->ExecuteScript("CREATE TABLE t(a int)");
    int value = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Levels << " levels, first end "
                                        << (c.Ends[0] ? "commit" : "rollback"));
        ASSERT_TRUE(CMSDB::PostgreSQL::MakeCommitsDurable());
        for (int level = 0; level < c.Levels; ++level)
            ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
        ASSERT_TRUE(Insert(*connection, ++value).IsSuccess());
        const std::string pid = Pid(*connection);
        Terminate(pid);

        const Common::Error broken = Insert(*connection, ++value);
        EXPECT_EQ(broken.GetCode(), ErrorCode::ConnectionBroken);
        EXPECT_EQ(Message(broken), "Connection to the database is broken.");
        EXPECT_EQ(broken.GetSubError().GetCode(), ErrorCode::QueryFailed);
        const std::string unsent = "INSERT INTO t VALUES (" + std::to_string(++value) + ")";
        EXPECT_EQ(Insert(*connection, value).GetCode(), ErrorCode::ConnectionBroken);
        EXPECT_EQ(connection->BeginTransaction().GetCode(), ErrorCode::ConnectionBroken);
        for (bool commit : c.Ends) {
            if (commit)
                EXPECT_EQ(connection->Commit().GetCode(), ErrorCode::ConnectionBroken);
            else
                EXPECT_TRUE(connection->Rollback().IsSuccess());
        }
        EXPECT_EQ(Count(unsent), "0");
        EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");

        // Ended: the connection works again, on the new backend and outside any transaction.
        EXPECT_NE(Pid(*connection), pid);
        ASSERT_TRUE(Insert(*connection, 1000).IsSuccess());
        EXPECT_EQ(Psql("SELECT a FROM t"), "1000\n");
        connection->ExecuteScript("DELETE FROM t");
    }
}

// A link replaced while commits it had acknowledged were not known durable may have taken them
// along (a crashed server loses them), and a transaction built on them would store rows that
// point at nothing: nothing is sent again on the new link and every later write is refused,
// while reads go on.
TEST_F(PgReconnect, ALinkReplacedAfterUndurableCommitsWritesNothingMore) {
    struct Case {
        const char* Name;
        bool Transaction;
        bool Queued;
    };
    for (const Case c : {Case{"transaction, sent at once", true, false},
                         Case{"transaction, queued", true, true},
                         Case{"outside a transaction", false, false}}) {
        SCOPED_TRACE(c.Name);
        Psql("DROP TABLE IF EXISTS t; CREATE TABLE t(a int)");
        auto connection = MakeDatabase()->Connect();
        ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
        ASSERT_TRUE(Insert(*connection, 1).IsSuccess());
        ASSERT_TRUE(connection->Commit().IsSuccess());
        const uint64_t replaced = CMSDB::PostgreSQL::ReplacedLinkCount();
        Terminate(Pid(*connection));

        auto queued = connection->CreateCommand("INSERT INTO t VALUES (2)");
        Data::PostgreSQL::SetQueued(*queued, c.Queued);
        if (c.Transaction) {
            ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
        }
        Common::Error broken = queued->Execute();
        if (broken.IsSuccess())
            broken = Data::PostgreSQL::FlushQueued(*queued);
        EXPECT_EQ(broken.GetCode(), ErrorCode::ConnectionBroken);
        if (c.Transaction) {
            EXPECT_EQ(connection->Commit().GetCode(), ErrorCode::ConnectionBroken);
            EXPECT_TRUE(connection->Rollback().IsSuccess());
        }
        EXPECT_GT(CMSDB::PostgreSQL::ReplacedLinkCount(), replaced);

        // Reads go on; writes, in a transaction or not, are refused and never sent.
        EXPECT_EQ(QueryValue(*connection, "SELECT count(*) FROM t"), "1");
        const Common::Error refused = Insert(*connection, 3);
        EXPECT_EQ(refused.GetCode(), ErrorCode::ConnectionBroken);
        EXPECT_NE(Message(refused).find("nothing more is written"), std::string::npos)
            << Message(refused);
        ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
        EXPECT_EQ(Insert(*connection, 4).GetCode(), ErrorCode::ConnectionBroken);
        EXPECT_TRUE(connection->Rollback().IsSuccess());
        EXPECT_FALSE(CMSDB::PostgreSQL::MakeCommitsDurable());
        EXPECT_EQ(Count("INSERT INTO t VALUES (2)"), "0");
        EXPECT_EQ(Count("INSERT INTO t VALUES (3)"), "0");
        EXPECT_EQ(Count("INSERT INTO t VALUES (4)"), "0");
        EXPECT_EQ(Psql("SELECT string_agg(a::text, ',') FROM t"), "1\n");
    }
}

// The durability step waits for a server that does not answer only as long as it is told: the
// link then counts as replaced and takes no more writes, and the caller goes on.
TEST_F(PgReconnect, TheDurabilityStepOfAStalledServerEndsInItsTime) {
    Psql("CREATE TABLE t(a int)");
    auto connection = MakeDatabase()->Connect();
    ASSERT_TRUE(Insert(*connection, 1).IsSuccess());
    const std::string pid = Pid(*connection);
    const uint64_t replaced = CMSDB::PostgreSQL::ReplacedLinkCount();
    // The link's backend stops answering, as a hung server would.
    ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    const bool durable = CMSDB::PostgreSQL::MakeCommitsDurable(300);
    const auto took = std::chrono::steady_clock::now() - started;
    ::kill(std::stoi(pid), SIGCONT);
    EXPECT_FALSE(durable);
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_GT(CMSDB::PostgreSQL::ReplacedLinkCount(), replaced);
    EXPECT_EQ(Insert(*connection, 2).GetCode(), ErrorCode::ConnectionBroken);
    EXPECT_EQ(Psql("SELECT string_agg(a::text, ',') FROM t"), "1\n");

    // A link with nothing to make durable has nothing to wait for; one that wrote makes it.
    // Writes to the database are refused while a link that saw it distrusted lives; a link
    // opened after them starts trusted.
    connection.reset();
    auto other = MakeDatabase()->Connect();
    EXPECT_EQ(QueryValue(*other, "SELECT count(*) FROM t"), "1");
    EXPECT_TRUE(CMSDB::PostgreSQL::MakeCommitsDurable(DurableMs));
    ASSERT_TRUE(Insert(*other, 5).IsSuccess());
    EXPECT_TRUE(CMSDB::PostgreSQL::MakeCommitsDurable(DurableMs));
}

// The waits the connections tell while a test runs, the first one also through a future.
class ToldWaits {
public:
    ToldWaits() {
        CMSDB::PostgreSQL::SetServerWaitObserver([this](const CMSDB::PostgreSQL::ServerWait& wait) {
            std::lock_guard<std::mutex> hold(Lock);
            if (Waits.empty())
                First.set_value();
            Waits.push_back(wait);
        });
    }
    ~ToldWaits() { CMSDB::PostgreSQL::SetServerWaitObserver({}); }

    // true once a wait was told, false after a minute without one.
    bool WaitForOne() {
        return Told.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }
    CMSDB::PostgreSQL::ServerWait FirstWait() {
        std::lock_guard<std::mutex> hold(Lock);
        return Waits.empty() ? CMSDB::PostgreSQL::ServerWait() : Waits.front();
    }

private:
    std::mutex Lock;
    std::vector<CMSDB::PostgreSQL::ServerWait> Waits;
    std::promise<void> First;
    std::future<void> Told = First.get_future();
};

// Resumes a stopped process however the test ends.
struct Resume {
    pid_t Pid;
    ~Resume() { ::kill(Pid, SIGCONT); }
};

struct StalledCase {
    const char* Name;
    // Runs before the link stalls.
    std::function<void(Data::Connection&)> Before;
    std::function<Common::Error(Data::Connection&)> Stalled;
    // The rows of t once it ran.
    const char* Rows;
};

// A statement outside a transaction, the commit of a transaction and rows streamed by COPY
// (more than the socket holds).
std::vector<StalledCase> StalledCases() {
    const auto insert = [](Data::Connection& connection, int value) {
        auto command = connection.CreateCommand("INSERT INTO t(a) VALUES ($1)");
        command->BindInt32(0, value);
        return command->Execute();
    };
    return {
        {"a statement outside a transaction", {},
         [insert](Data::Connection& connection) { return insert(connection, 1); }, "1"},
        {"the commit of a transaction",
         [insert](Data::Connection& connection) {
             EXPECT_TRUE(connection.BeginTransaction().IsSuccess());
             EXPECT_TRUE(insert(connection, 1).IsSuccess());
         },
         [](Data::Connection& connection) { return connection.Commit(); }, "1"},
        {"rows streamed by COPY, more than the socket holds", {},
         [](Data::Connection& connection) {
             EXPECT_TRUE(connection.BeginTransaction().IsSuccess());
             const std::shared_ptr<Data::Command> row =
                 connection.CreateCommand("INSERT INTO t(a, s) VALUES ($1, $2)");
             Data::PostgreSQL::SetQueued(*row, true);
             Data::PostgreSQL::SetQueuedRows(*row, true);
             const Common::String text(4000, u'x');
             Common::Error failed;
             for (int n = 0; n < 5000 && failed.IsSuccess(); ++n) {
                 row->ClearBindings();
                 row->BindInt32(0, n);
                 row->BindString(1, text);
                 failed = row->Execute();
             }
             if (failed.IsSuccess())
                 failed = connection.Commit();
             else
                 EXPECT_TRUE(connection.Rollback().IsSuccess());
             return failed;
         },
         "5000"},
    };
}

// A backend that stops (a stalled server process, a long wait) is alive while its server says
// so: after the connection's bound (shortened here) without a sign the link asks the server,
// tells the wait, and goes on waiting; once the backend goes on, the statement, commit or COPY
// completes and its commits are made durable.
TEST_F(PgReconnect, AStoppedBackendIsWaitedForWhileItsServerAnswers) {
    for (const StalledCase& c : StalledCases()) {
        SCOPED_TRACE(c.Name);
        Psql("DROP TABLE IF EXISTS t; CREATE TABLE t(a int, s text)");
        CMSDB::PostgreSQL::Detail::SetAnswerBoundMs(300);
        auto connection = MakeDatabase()->Connect();
        CMSDB::PostgreSQL::Detail::SetAnswerBoundMs(CMSDB::PostgreSQL::AnswerBoundMs);
        const int pid = std::stoi(Pid(*connection));
        if (c.Before)
            c.Before(*connection);
        ToldWaits told;
        std::future<Common::Error> stalled;
        {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
            const Resume resume{pid};
            stalled = std::async(std::launch::async, [&] { return c.Stalled(*connection); });
            ASSERT_TRUE(told.WaitForOne()) << "no wait was told";
        }
        const Common::Error result = stalled.get();
        EXPECT_TRUE(result.IsSuccess()) << Message(result);
        const CMSDB::PostgreSQL::ServerWait wait = told.FirstWait();
        EXPECT_EQ(Common::ToUtf8(wait.Database), Database());
        EXPECT_NE(Common::ToUtf8(wait.Finding).find("process " + std::to_string(pid) +
                                                    " has not yet read the statement"),
                  std::string::npos)
            << Common::ToUtf8(wait.Finding);
        EXPECT_EQ(Psql("SELECT count(*) FROM t"), std::string(c.Rows) + "\n");
        EXPECT_EQ(Pid(*connection), std::to_string(pid));
        EXPECT_TRUE(CMSDB::PostgreSQL::MakeCommitsDurable(DurableMs));
    }
}

// A server the probe cannot reach within its bound is given up as a crashed one: the
// statement, commit or COPY fails within the bound and the probe's, the cause says what the
// probe found, and every later write is refused without being sent.
TEST_F(PgReconnect, AServerOutOfReachIsGivenUpWithinTheBoundAndTheProbe) {
    // One reconnect attempt: it meets the frozen relay as every further one would.
    PgTest::OpenSettingsScope quick({1, 10, 0});
    for (const StalledCase& c : StalledCases()) {
        SCOPED_TRACE(c.Name);
        Psql("DROP TABLE IF EXISTS t; CREATE TABLE t(a int, s text)");
        PgTest::LoopbackRelay relay(Host(), std::stoi(Port()));
        Data::PostgreSQL::Database::Parameters parameters = ThroughRelay(relay);
        // A reconnect through the frozen relay waits 2 s (libpq's shortest connect_timeout).
        parameters.emplace(u"connect_timeout", u"2");
        Data::PostgreSQL::Database database(Common::FromUtf8(Database()), parameters);
        CMSDB::PostgreSQL::Detail::SetAnswerBoundMs(300);
        CMSDB::PostgreSQL::Detail::SetProbeBoundMs(500);
        auto connection = database.Connect();
        CMSDB::PostgreSQL::Detail::SetAnswerBoundMs(CMSDB::PostgreSQL::AnswerBoundMs);
        CMSDB::PostgreSQL::Detail::SetProbeBoundMs(CMSDB::PostgreSQL::ProbeBoundMs);
        if (c.Before)
            c.Before(*connection);
        relay.Freeze();
        const auto started = std::chrono::steady_clock::now();
        const Common::Error stalled = c.Stalled(*connection);
        const auto took = std::chrono::steady_clock::now() - started;
        relay.Close();
        EXPECT_FALSE(stalled.IsSuccess());
        EXPECT_LT(took, std::chrono::seconds(30));
        std::string chain;
        for (Common::Error link = stalled; !link.IsSuccess(); link = link.GetSubError())
            chain += Message(link) + "\n";
        EXPECT_NE(chain.find("a probe found that the server cannot be reached within 500 ms"),
                  std::string::npos)
            << chain;
        const Common::Error refused = Insert(*connection, 2);
        EXPECT_EQ(refused.GetCode(), ErrorCode::ConnectionBroken);
        EXPECT_EQ(Count("INSERT INTO t VALUES (2)"), "0");
        EXPECT_FALSE(CMSDB::PostgreSQL::MakeCommitsDurable(DurableMs));
        EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");
    }
}

// A COMMIT whose answer is lost after the server applied it (the relay swallows the server's
// answers from then on) fails as the broken link it found, and the chain says that the server
// may have applied it: the row is there. A commit whose link went before it was sent says the
// same, as the link cannot tell the two apart.
TEST_F(PgReconnect, ACommitWhoseAnswerIsLostMayHaveBeenApplied) {
    PgTest::OpenSettingsScope quick({1, 10, 0});
    const auto unknownFate = [](const Common::Error& error) {
        for (Common::Error link = error; !link.IsSuccess(); link = link.GetSubError())
            if (link.GetCode() == ErrorCode::CommitFateUnknown)
                return Message(link);
        return std::string();
    };
    Psql("CREATE TABLE t(a int)");
    PgTest::LoopbackRelay relay(Host(), std::stoi(Port()));
    Data::PostgreSQL::Database database(Common::FromUtf8(Database()), ThroughRelay(relay));
    CMSDB::PostgreSQL::Detail::SetAnswerBoundMs(300);
    CMSDB::PostgreSQL::Detail::SetProbeBoundMs(5000);
    auto connection = database.Connect();
    CMSDB::PostgreSQL::Detail::SetAnswerBoundMs(CMSDB::PostgreSQL::AnswerBoundMs);
    CMSDB::PostgreSQL::Detail::SetProbeBoundMs(CMSDB::PostgreSQL::ProbeBoundMs);
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(Insert(*connection, 1).IsSuccess());
    relay.Mute(false);
    const Common::Error lost = connection->Commit();
    EXPECT_EQ(lost.GetCode(), ErrorCode::ConnectionBroken) << Message(lost);
    EXPECT_NE(unknownFate(lost).find("the server may have applied it"), std::string::npos)
        << Message(lost);
    EXPECT_EQ(PsqlUntil("SELECT count(*) FROM t", "1\n"), "1\n");

    // A statement that is no COMMIT and whose link broke keeps its plain cause.
    const Common::Error refused = Insert(*connection, 2);
    EXPECT_EQ(refused.GetCode(), ErrorCode::ConnectionBroken);
    EXPECT_EQ(unknownFate(refused), "");
}

// A session the server ends at its idle_session_timeout is no crash: what it acknowledged
// stays, so the link is replaced and writes go on, outside a transaction and in one (its BEGIN
// travels with the first statement), and the durability step at the end makes them durable.
// Every session turns the server's idle timeouts off for itself when it opens, so the test
// sets one on the link's session itself before each wait for its end.
TEST_F(PgReconnect, ASessionTheServerEndsWhenIdleIsReplacedAndWritesGoOn) {
    Psql("CREATE TABLE t(a int)");
    auto connection = MakeDatabase()->Connect();
    ASSERT_TRUE(Insert(*connection, 1).IsSuccess());
    const auto ended = [&] {
        QueryValue(*connection, "SELECT set_config('idle_session_timeout', '300ms', false)");
        const std::string pid = Pid(*connection);
        EXPECT_EQ(PsqlUntil("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid, "0\n"),
                  "0\n");
    };
    ended();
    const Common::Error outside = Insert(*connection, 2);
    EXPECT_TRUE(outside.IsSuccess()) << Message(outside);
    ended();
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    const Common::Error inside = Insert(*connection, 3);
    std::string chain;
    for (Common::Error link = inside; !link.IsSuccess(); link = link.GetSubError())
        chain += Message(link) + "\n";
    EXPECT_TRUE(inside.IsSuccess()) << chain;
    const Common::Error committed = connection->Commit();
    EXPECT_TRUE(committed.IsSuccess()) << Message(committed);
    EXPECT_TRUE(CMSDB::PostgreSQL::MakeCommitsDurable(DurableMs));
    EXPECT_EQ(Psql("SELECT string_agg(a::text, ',' ORDER BY a) FROM t"), "1,2,3\n");
}

// Trust is kept per database: a link that only read, replaced while another link of the same
// database has a commit the server acknowledged and then lost (the write seam loses it, as a
// crash would), writes nothing more, and neither does any other link of the database.
TEST_F(PgReconnect, AReaderReplacedAfterAnotherLinksUndurableCommitWritesNothing) {
    Psql("CREATE TABLE t(a int)");
    auto writer = MakeDatabase()->Connect();
    auto reader = MakeDatabase()->Connect();
    EXPECT_EQ(QueryValue(*reader, "SELECT count(*) FROM t"), "0");
    const std::string readerPid = Pid(*reader);
    using CMSDB::PostgreSQL::Detail::WriteMoment;
    CMSDB::PostgreSQL::Detail::SetWriteSeam(
        [](WriteMoment moment, uint64_t) { return moment == WriteMoment::Commit; });
    ASSERT_TRUE(writer->BeginTransaction().IsSuccess());
    ASSERT_TRUE(Insert(*writer, 1).IsSuccess());
    const Common::Error committed = writer->Commit();
    CMSDB::PostgreSQL::Detail::SetWriteSeam({});
    ASSERT_TRUE(committed.IsSuccess()) << Message(committed);

    const uint64_t replaced = CMSDB::PostgreSQL::ReplacedLinkCount();
    Terminate(readerPid);
    // The statement that finds the link gone is not sent again; reads after it go on.
    EXPECT_EQ(reader->CreateCommand("SELECT count(*) FROM t")->Execute().GetCode(),
              ErrorCode::ConnectionBroken);
    EXPECT_EQ(QueryValue(*reader, "SELECT count(*) FROM t"), "0");
    EXPECT_NE(Pid(*reader), readerPid);
    EXPECT_GT(CMSDB::PostgreSQL::ReplacedLinkCount(), replaced);
    for (Data::Connection* link : {reader.get(), writer.get()}) {
        EXPECT_EQ(Insert(*link, 2).GetCode(), ErrorCode::ConnectionBroken);
        ASSERT_TRUE(link->BeginTransaction().IsSuccess());
        EXPECT_EQ(Insert(*link, 3).GetCode(), ErrorCode::ConnectionBroken);
        EXPECT_TRUE(link->Rollback().IsSuccess());
    }
    auto later = MakeDatabase()->Connect();
    EXPECT_EQ(Insert(*later, 4).GetCode(), ErrorCode::ConnectionBroken);
    EXPECT_FALSE(CMSDB::PostgreSQL::MakeCommitsDurable(DurableMs));
    EXPECT_EQ(Count("INSERT INTO t VALUES (2)"), "0");
    EXPECT_EQ(Count("INSERT INTO t VALUES (3)"), "0");
    EXPECT_EQ(Count("INSERT INTO t VALUES (4)"), "0");
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");
}

// Trust is kept per database as its server tells it: links that reach one database by its
// socket directory, by 127.0.0.1 and by "localhost" have one key, and a commit lost on one of
// them refuses writes on all of them, and on a link opened afterwards under any spelling.
TEST_F(PgReconnect, OneDatabaseUnderEverySpellingSharesOneTrust) {
    Psql("CREATE TABLE t(a int)");
    std::string sockets = Psql("SHOW unix_socket_directories");
    sockets = sockets.substr(0, sockets.find_first_of(",\n"));
    const std::vector<std::string> hosts = {Host(), sockets, "localhost"};
    const auto connect = [&](const std::string& host) {
        Data::PostgreSQL::Database::Parameters parameters = Parameters();
        parameters.erase(u"host");
        parameters.emplace(u"host", Common::FromUtf8(host));
        return Data::PostgreSQL::Database(Common::FromUtf8(Database()), parameters).Connect();
    };
    std::string identity = Psql("SELECT system_identifier || '/' || current_database() "
                                "FROM pg_control_system()");
    identity.pop_back();
    std::vector<std::unique_ptr<Data::Connection>> links;
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        links.push_back(connect(host));
        EXPECT_EQ(Data::PostgreSQL::DatabaseIdentity(*links.back()), identity);
    }

    using CMSDB::PostgreSQL::Detail::WriteMoment;
    CMSDB::PostgreSQL::Detail::SetWriteSeam(
        [](WriteMoment moment, uint64_t) { return moment == WriteMoment::Commit; });
    ASSERT_TRUE(links[0]->BeginTransaction().IsSuccess());
    ASSERT_TRUE(Insert(*links[0], 1).IsSuccess());
    const Common::Error committed = links[0]->Commit();
    CMSDB::PostgreSQL::Detail::SetWriteSeam({});
    ASSERT_TRUE(committed.IsSuccess()) << Message(committed);
    // The link the commit was lost on is replaced when it is next used.
    EXPECT_EQ(Insert(*links[0], 2).GetCode(), ErrorCode::ConnectionBroken);
    for (size_t i = 1; i < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        EXPECT_EQ(Insert(*links[i], 3).GetCode(), ErrorCode::ConnectionBroken);
        EXPECT_EQ(Insert(*connect(hosts[i]), 4).GetCode(), ErrorCode::ConnectionBroken);
    }
    EXPECT_FALSE(CMSDB::PostgreSQL::MakeCommitsDurable(DurableMs));
    EXPECT_EQ(Count("INSERT INTO t VALUES (3)"), "0");
    EXPECT_EQ(Count("INSERT INTO t VALUES (4)"), "0");
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");
}

// A statement the server refuses inside a transaction leaves the link alive: the error is the
// statement's own, nothing is sent again and the rollback runs on the same backend.
TEST_F(PgReconnect, AConstraintViolationStaysOnItsBackend) {
    auto connection = MakeDatabase()->Connect();
    connection->ExecuteScript("CREATE TABLE t(a int PRIMARY KEY)");
    const std::string pid = Pid(*connection);
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(Insert(*connection, 1).IsSuccess());
    const Common::Error duplicate = Insert(*connection, 1);
    EXPECT_EQ(duplicate.GetCode(), ErrorCode::QueryFailed);
    EXPECT_NE(Message(duplicate.GetSubError()).find("duplicate key"), std::string::npos);
    EXPECT_EQ(Count("INSERT INTO t VALUES (1)"), "2");
    EXPECT_EQ(Count("SELECT 1"), "0");
    ASSERT_TRUE(connection->Rollback().IsSuccess());
    EXPECT_EQ(Pid(*connection), pid);
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");
    ASSERT_TRUE(Insert(*connection, 2).IsSuccess());
    EXPECT_EQ(Psql("SELECT a FROM t"), "2\n");
}

TEST_F(PgReconnect, AnUnreachableServerBreaksTheConnection) {
    PgTest::OpenSettingsScope quick({3, 10, 0});
    Psql("CREATE TABLE t(a int)");
    for (const int levels : {0, 1}) {
        SCOPED_TRACE(levels);
        PgTest::LoopbackRelay relay(Host(), std::stoi(Port()));
        Data::PostgreSQL::Database::Parameters parameters = Parameters();
        parameters.erase(u"port");
        parameters.emplace(u"port", Common::FromUtf8(std::to_string(relay.Port())));
        Data::PostgreSQL::Database database(Common::FromUtf8(Database()), parameters);
        auto connection = database.Connect();
        for (int level = 0; level < levels; ++level)
            ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
        relay.Close();

        const Common::Error error = Insert(*connection, 1);
        EXPECT_EQ(error.GetCode(), ErrorCode::ConnectionBroken);
        const Common::Error cause = error.GetSubError();
        EXPECT_EQ(cause.GetCode(), ErrorCode::QueryFailed);
        EXPECT_EQ(Message(cause), "Query 'INSERT INTO t VALUES (1)' failed to execute.");
        if (levels > 0) {
            EXPECT_EQ(connection->Commit().GetCode(), ErrorCode::ConnectionBroken);
        } else {
            // Still away: the next statement tries again and fails the same way.
            EXPECT_EQ(Insert(*connection, 2).GetCode(), ErrorCode::ConnectionBroken);
        }
    }
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");
}

// A link that went before the transaction sent anything takes nothing of it along: the
// transaction runs whole on a new backend, whether its first statement was queued or not.
TEST_F(PgReconnect, ALinkLostBeforeTheFirstStatementIsReplaced) {
    auto connection = MakeDatabase()->Connect();
    connection->ExecuteScript("CREATE TABLE t(a int)");
    auto queued = connection->CreateCommand("INSERT INTO t VALUES (2)");
    Data::PostgreSQL::SetQueued(*queued, true);
    for (const bool queue : {false, true}) {
        SCOPED_TRACE(queue ? "queued" : "sent at once");
        ASSERT_TRUE(CMSDB::PostgreSQL::MakeCommitsDurable());
        ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
        const std::string pid = Pid(*connection);
        ASSERT_TRUE(connection->Commit().IsSuccess());
        ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
        Terminate(pid);
        if (queue) {
            ASSERT_TRUE(queued->Execute().IsSuccess());
            ASSERT_TRUE(Data::PostgreSQL::FlushQueued(*queued).IsSuccess());
        } else {
            ASSERT_TRUE(Insert(*connection, 1).IsSuccess());
        }
        EXPECT_NE(Pid(*connection), pid);
        ASSERT_TRUE(connection->Commit().IsSuccess());
    }
    EXPECT_EQ(Psql("SELECT string_agg(a::text, ',' ORDER BY a) FROM t"), "1,2\n");
}

// A clone opens its own link with the same connection string, and reconnects with it too.
TEST_F(PgReconnect, ClonesReconnectWithTheSameString) {
    auto stable = CMSDB::PostgreSQL::CreateStableConnection();
    stable->Open(Common::FromUtf8(ConnectionString() + " application_name=mw_clone"));
    std::unique_ptr<CMSDB::PostgreSQL::PGConnection> clone = stable->Clone();
    const auto value = [](CMSDB::PostgreSQL::PGConnection& connection, const std::string& sql) {
        std::unique_ptr<CMSDB::Recordset> rows;
        connection.Execute(sql, &rows);
        return rows->GetNarrowString(0);
    };
    const std::string pid = value(*clone, "SELECT pg_backend_pid()");
    EXPECT_NE(pid, value(*stable, "SELECT pg_backend_pid()"));
    stable.reset();
    Terminate(pid);
    EXPECT_EQ(value(*clone, "SHOW application_name"), "mw_clone");
    EXPECT_NE(value(*clone, "SELECT pg_backend_pid()"), pid);
}

// The transaction operations of one kind of connection, each answering with its error.
struct TransactionLink {
    std::function<Common::Error()> Begin;
    std::function<Common::Error(const std::string&)> Run;
    std::function<Common::Error()> Commit;
    std::function<Common::Error()> Rollback;
};

TransactionLink LinkOf(CMSDB::PostgreSQL::PGConnection& connection) {
    return {[&] { return Thrown([&] { connection.BeginTransaction(); }); },
            [&](const std::string& sql) { return Thrown([&] { connection.Execute(sql, nullptr); }); },
            [&] { return Thrown([&] { connection.Commit(); }); },
            [&] { return Thrown([&] { connection.Rollback(); }); }};
}

// Statements of the Data:: connection, sent at once or queued and sent with the next one.
TransactionLink LinkOf(Data::Connection& connection, bool queued) {
    return {[&] { return connection.BeginTransaction(); },
            [&connection, queued](const std::string& sql) {
                auto command = connection.CreateCommand(sql);
                Data::PostgreSQL::SetQueued(*command, queued);
                const Common::Error error = command->Execute();
                return error.IsSuccess() ? Data::PostgreSQL::FlushQueued(*command) : error;
            },
            [&] { return connection.Commit(); }, [&] { return connection.Rollback(); }};
}

// A transaction in which a statement failed is rolled back by the server, which answers its
// COMMIT with the tag "ROLLBACK" and no error: the commit fails and names the first failure. A
// failed statement inside a nested level rolled back to its savepoint spoils nothing.
TEST_F(PgReconnect, ACommitOfAFailedTransactionFails) {
    auto client = CMSDB::PostgreSQL::CreateConnection();
    client->Open(Common::FromUtf8(ConnectionString()));
    auto stable = CMSDB::PostgreSQL::CreateStableConnection();
    stable->Open(Common::FromUtf8(ConnectionString()));
    auto data = MakeDatabase()->Connect();
    const struct {
        const char* Name;
        TransactionLink Link;
    } cases[] = {{"client connection", LinkOf(*client)},
                 {"reconnecting connection", LinkOf(*stable)},
                 {"Data:: connection", LinkOf(*data, false)},
                 {"Data:: connection, queued", LinkOf(*data, true)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(c.Link.Run("DROP TABLE IF EXISTS t").IsSuccess());
        ASSERT_TRUE(c.Link.Run("CREATE TABLE t(a int PRIMARY KEY)").IsSuccess());

        ASSERT_TRUE(c.Link.Begin().IsSuccess());
        EXPECT_TRUE(c.Link.Run("INSERT INTO t VALUES (1)").IsSuccess());
        EXPECT_FALSE(c.Link.Run("INSERT INTO t VALUES (1)").IsSuccess());
        EXPECT_FALSE(c.Link.Run("INSERT INTO t VALUES (2)").IsSuccess());
        const Common::Error refused = c.Link.Commit();
        EXPECT_EQ(refused.GetCode(), ErrorCode::QueryFailed);
        EXPECT_EQ(Message(refused), "Transaction was rolled back by the server.");
        EXPECT_NE(Message(refused.GetSubError().GetSubError()).find("duplicate key"),
                  std::string::npos)
            << Message(refused.GetSubError());
        EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");

        ASSERT_TRUE(c.Link.Begin().IsSuccess());
        EXPECT_TRUE(c.Link.Run("INSERT INTO t VALUES (1)").IsSuccess());
        ASSERT_TRUE(c.Link.Begin().IsSuccess());
        EXPECT_FALSE(c.Link.Run("INSERT INTO t VALUES (1)").IsSuccess());
        EXPECT_TRUE(c.Link.Rollback().IsSuccess());
        ASSERT_TRUE(c.Link.Begin().IsSuccess());
        EXPECT_TRUE(c.Link.Run("INSERT INTO t VALUES (2)").IsSuccess());
        EXPECT_TRUE(c.Link.Commit().IsSuccess());
        EXPECT_TRUE(c.Link.Commit().IsSuccess());
        EXPECT_EQ(Psql("SELECT string_agg(a::text, ',' ORDER BY a) FROM t"), "1,2\n");
    }
}

}  // namespace
