#include "db/postgresql/liveness_probe.h"

#include "db/data_errors.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/loopback_relay.h"
#include "db/postgresql/pg_data_test_helpers.h"
#include "support/pooler.h"

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

namespace Pg = CMSDB::PostgreSQL;
using PgTest::Message;

// The waits the connections tell while a row runs.
class ProbeToldWaits {
public:
    // tally, when given, is read on the waiting thread as each wait is told (before the link
    // probes again) and kept with it.
    explicit ProbeToldWaits(std::function<int()> tally = {}) {
        Pg::SetServerWaitObserver([this, tally](const Pg::ServerWait& wait) {
            std::lock_guard<std::mutex> hold(Lock);
            Waits.push_back(wait);
            Tallies.push_back(tally ? tally() : 0);
            Changed.notify_all();
        });
    }
    ~ProbeToldWaits() { Pg::SetServerWaitObserver({}); }

    // true once a wait was told that kept the link, false after a minute without one.
    bool WaitForOne() {
        std::unique_lock<std::mutex> hold(Lock);
        return Changed.wait_for(hold, std::chrono::seconds(60), [this] { return Kept(); });
    }

    // Whether a wait was told that kept the link.
    bool Kept() const {
        for (const Pg::ServerWait& wait : Waits)
            if (!wait.GivenUp)
                return true;
        return false;
    }
    // How many waits were told so far, and whether one more is told within a minute.
    size_t Count() {
        std::lock_guard<std::mutex> hold(Lock);
        return Waits.size();
    }
    bool WaitForMore(size_t count) {
        std::unique_lock<std::mutex> hold(Lock);
        return Changed.wait_for(hold, std::chrono::seconds(60),
                                [&] { return Waits.size() > count; });
    }
    bool AnyKept() {
        std::lock_guard<std::mutex> hold(Lock);
        return Kept();
    }
    // The tally read when the first wait that kept the link was told (-1: none was).
    int FirstKeptTally() {
        std::lock_guard<std::mutex> hold(Lock);
        for (size_t i = 0; i < Waits.size(); ++i)
            if (!Waits[i].GivenUp)
                return Tallies[i];
        return -1;
    }

    // true once a wait that kept the link, told as the count-th or later, matches; false after
    // a minute without one.
    bool WaitFor(const std::function<bool(const Pg::ServerWait&)>& match, size_t count = 0) {
        std::unique_lock<std::mutex> hold(Lock);
        return Changed.wait_for(hold, std::chrono::seconds(60), [&] {
            for (size_t i = count; i < Waits.size(); ++i)
                if (!Waits[i].GivenUp && match(Waits[i]))
                    return true;
            return false;
        });
    }
    // true once a wait that kept the link was told whose finding holds the text.
    bool WaitForFinding(const std::string& text) {
        return WaitFor([&](const Pg::ServerWait& wait) {
            return Common::ToUtf8(wait.Finding).find(text) != std::string::npos;
        });
    }

    // Every finding told, a line each.
    std::string Findings() {
        std::lock_guard<std::mutex> hold(Lock);
        std::string text;
        for (const Pg::ServerWait& wait : Waits)
            text += Common::ToUtf8(wait.Finding) + "\n";
        return text;
    }

private:
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<Pg::ServerWait> Waits;
    std::vector<int> Tallies;
};

// Every cause of a statement's result, one a line.
std::string Causes(const Common::Error& result) {
    std::string said;
    for (Common::Error cause = result; !cause.IsSuccess(); cause = cause.GetSubError())
        said += Message(cause) + "\n";
    return said;
}

// A plain libpq session of the test's own, for holding locks.
struct ProbeSession {
    explicit ProbeSession(const std::string& connection) : Handle(PQconnectdb(connection.c_str())) {
        EXPECT_EQ(PQstatus(Handle), CONNECTION_OK) << PQerrorMessage(Handle);
    }
    ~ProbeSession() { PQfinish(Handle); }
    ProbeSession(const ProbeSession&) = delete;
    ProbeSession& operator=(const ProbeSession&) = delete;
    void Run(const std::string& sql) {
        PGresult* result = PQexec(Handle, sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(Handle);
        PQclear(result);
    }
    int Pid() const { return PQbackendPID(Handle); }
    // Expects what was sent with PQsendQuery to have run, and reads the rest of its results.
    void ExpectSentRan() {
        PGresult* ran = PQgetResult(Handle);
        EXPECT_EQ(PQresultStatus(ran), PGRES_COMMAND_OK) << PQerrorMessage(Handle);
        PQclear(ran);
        while (PGresult* more = PQgetResult(Handle))
            PQclear(more);
    }
    PGconn* Handle;
};

// Resumes a stopped process however the row ends.
struct ResumeStopped {
    pid_t Pid = 0;
    ~ResumeStopped() {
        if (Pid > 0)
            kill(Pid, SIGCONT);
    }
};

class PgProbe : public PgTest::DataTest {
protected:
    // What a row leaves behind until its end: a relay, a pooler, sessions holding locks.
    struct Stage {
        std::unique_ptr<PgTest::LoopbackRelay> Relay;
        std::unique_ptr<TestSupport::Pooler> Pool;
        std::vector<std::unique_ptr<ProbeSession>> Sessions;
        ResumeStopped Stopped;
        // The link's backend process.
        int Pid = 0;
        // The waits the link told so far.
        ProbeToldWaits* Told = nullptr;
    };

    struct Row {
        const char* Name;
        // The link's connection string (the test database directly unless set).
        std::function<std::string(Stage&)> Target;
        // After the link opened, before its statement: pid is the link's backend process.
        std::function<void(Stage&, Pg::PGConnection& link, int pid)> Stall;
        std::string Statement;
        // After the first wait the link told (rows that end waiting).
        std::function<void(Stage&)> Release;
        bool Succeeds;
        // Whether the link waited after a probe (rows that give up do so at the first).
        bool Waits;
        // Found in the waits told and the failure's causes.
        std::string Says;
        // The bound of the probes that cannot tell.
        uint32_t UncertainMs = 10000;
        // The bound of one probe: the product's own unless the row is about reaching it, as a
        // probe on a busy machine may take longer than a shortened one.
        uint32_t ProbeMs = Pg::ProbeBoundMs;
    };

    std::string Direct() const { return ConnectionString(); }

    // A link to the test's database through the relay, with the bound given; null (and a
    // failure) when it cannot be opened.
    std::unique_ptr<Pg::PGConnection> OpenThrough(PgTest::LoopbackRelay& relay, uint32_t boundMs) {
        Pg::Detail::SetAnswerBoundMs(boundMs);
        std::unique_ptr<Pg::PGConnection> link = Pg::CreateConnection();
        const Common::Error opened = PgTest::Thrown([&] {
            link->Open(Common::FromUtf8("host=127.0.0.1 port=" + std::to_string(relay.Port()) +
                                        " dbname=" + Database() + " user=" + User()));
        });
        Pg::Detail::SetAnswerBoundMs(Pg::AnswerBoundMs);
        if (opened.IsSuccess())
            return link;
        ADD_FAILURE() << Message(opened);
        return nullptr;
    }

    // The test's database through a relay of the stage's.
    std::string Relayed(Stage& stage) const {
        stage.Relay = std::make_unique<PgTest::LoopbackRelay>(Host(), std::stoi(Port()));
        return "host=127.0.0.1 port=" + std::to_string(stage.Relay->Port()) + " dbname=" +
               Database() + " user=" + User();
    }

    // The test's database through a pooler of the stage's in the pool mode given.
    std::string Pooled(Stage& stage, const std::string& mode) const {
        stage.Pool = std::make_unique<TestSupport::Pooler>(
            "* = host=" + Host() + " port=" + Port(), User(), Database(),
            "pool_mode = " + mode + "\nignore_startup_parameters = extra_float_digits\n");
        EXPECT_FALSE(stage.Pool->Port.empty()) << "the pooler did not start";
        return "host=127.0.0.1 port=" + stage.Pool->Port + " dbname=" + Database() +
               " user=" + User();
    }

    ProbeSession& Hold(Stage& stage, const std::string& sql) {
        stage.Sessions.push_back(std::make_unique<ProbeSession>(Direct()));
        stage.Sessions.back()->Run(sql);
        return *stage.Sessions.back();
    }

    void RunRow(const Row& row) {
        SCOPED_TRACE(row.Name);
        Stage stage;
        const std::string target = row.Target ? row.Target(stage) : Direct();
        Pg::Detail::SetAnswerBoundMs(300);
        Pg::Detail::SetProbeBoundMs(row.ProbeMs);
        Pg::Detail::SetUncertainBoundMs(row.UncertainMs);
        std::unique_ptr<Pg::PGConnection> link = Pg::CreateConnection();
        const Common::Error opened = PgTest::Thrown([&] { link->Open(Common::FromUtf8(target)); });
        Pg::Detail::SetAnswerBoundMs(Pg::AnswerBoundMs);
        Pg::Detail::SetProbeBoundMs(Pg::ProbeBoundMs);
        Pg::Detail::SetUncertainBoundMs(Pg::UncertainBoundMs);
        ASSERT_TRUE(opened.IsSuccess()) << Message(opened);
        std::unique_ptr<CMSDB::Recordset> pid;
        link->Execute(std::string("SELECT pg_backend_pid()"), &pid);
        ProbeToldWaits told;
        stage.Told = &told;
        stage.Pid = int(pid->GetInt(0));
        if (row.Stall)
            row.Stall(stage, *link, stage.Pid);
        std::future<Common::Error> ran = std::async(std::launch::async, [&] {
            return PgTest::Thrown([&] { link->Execute(row.Statement, nullptr); });
        });
        if (row.Release) {
            EXPECT_TRUE(told.WaitForOne()) << "no wait was told";
            row.Release(stage);
        }
        if (ran.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            // A statement that waits for good: its backend is ended so that the row does.
            Psql("SELECT pg_terminate_backend(" + std::to_string(pid->GetInt(0)) + ")");
            ADD_FAILURE() << "the statement did not end within two minutes";
        }
        const Common::Error result = ran.get();
        std::string said = told.Findings() + Causes(result);
        EXPECT_EQ(result.IsSuccess(), row.Succeeds) << said;
        EXPECT_EQ(told.AnyKept(), row.Waits) << said;
        EXPECT_NE(said.find(row.Says), std::string::npos) << said;
    }
};

// One row for every verdict of the probe. The link's bound is 300 ms here: each statement below
// is silent longer, so the link asks the server, and waits, or gives up, by what it says.
TEST_F(PgProbe, EveryVerdictOfTheProbeHasItsOutcome) {
    Psql("CREATE TABLE t(a int); INSERT INTO t VALUES (1); CREATE TABLE p(a int); "
         "CREATE TABLE b(a int); CREATE TABLE \"caf\xc3\xa9\xe4\xb8\xad\"(a int); "
         "CREATE TABLE done(a int)");
    const auto stop = [](Stage& stage, Pg::PGConnection&, int pid) {
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        stage.Stopped.Pid = pid;
    };
    const auto resume = [](Stage& stage) {
        kill(stage.Stopped.Pid, SIGCONT);
        stage.Stopped.Pid = 0;
    };
    const auto unlock = [](Stage& stage) { stage.Sessions.front()->Run("COMMIT"); };
    const std::vector<Row> rows = {
        // Computes with no wait of the server's until the test lets it end: a statement that
        // reads or writes files meanwhile would be found waiting for them on a busy machine.
        {"works", {}, {},
         "DO $$ BEGIN FOR i IN 1..2000000000 LOOP EXIT WHEN i % 100000 = 0 AND EXISTS (SELECT "
         "FROM done); END LOOP; END $$",
         [&](Stage&) { Psql("INSERT INTO done VALUES (1)"); }, true, true, "it works"},
        {"waits for a lock, its holder named", {},
         [&](Stage& stage, Pg::PGConnection&, int) {
             Hold(stage, "BEGIN; LOCK TABLE t");
         },
         "SELECT a FROM t", unlock, true, true, "it waits for a lock on t held by process "},
        {"waits for a prepared transaction", {},
         [&](Stage&, Pg::PGConnection&, int) {
             Psql("BEGIN; LOCK TABLE p; PREPARE TRANSACTION 'probe_holder_" + Database() + "'");
         },
         "SELECT a FROM p",
         [&](Stage&) { Psql("COMMIT PREPARED 'probe_holder_" + Database() + "'"); }, true, true,
         "it waits for a lock on p held by prepared transaction 'probe_holder_"},
        {"has not yet read the statement (its backend stopped)", {}, stop, "SELECT 1", resume,
         true, true, "has not yet read the statement"},
        {"has not yet read the statement, past the bound of a probe that cannot tell", {}, stop,
         "SELECT 1", {}, false, true, "could not tell whether the link's backend works", 1000},
        {"answered, and the answer lost on the way",
         [&](Stage& stage) { return Relayed(stage); },
         [](Stage& stage, Pg::PGConnection&, int) { stage.Relay->Mute(false); },
         "SELECT a FROM t", {}, false, false, "but the answer did not arrive"},
        {"its backend gone",
         [&](Stage& stage) { return Relayed(stage); },
         [&](Stage& stage, Pg::PGConnection&, int pid) {
             stage.Relay->Mute(true);
             Psql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
             PsqlUntil("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid),
                       "0\n");
         },
         "SELECT a FROM t", {}, false, false, "the server has no backend process "},
        {"the server out of reach",
         [&](Stage& stage) { return Relayed(stage); },
         [](Stage& stage, Pg::PGConnection&, int) { stage.Relay->Freeze(); }, "SELECT a FROM t",
         {}, false, false, "the server cannot be reached within 1000 ms", 10000, 1000},
        {"the probe refused (the role's connections full)",
         [&](Stage&) {
             const std::string role = CreatePasswordRole("probe_full", "secret");
             Psql("ALTER ROLE " + role + " CONNECTION LIMIT 1");
             return "host=" + Host() + " port=" + Port() + " dbname=" + Database() + " user=" +
                    role + " password=secret";
         },
         {}, "SELECT pg_sleep(1.5)", {}, true, true, "refuses a probe of its state"},
        {"track_activities off",
         {}, [](Stage&, Pg::PGConnection& link, int) {
             link.Execute(std::string("SET track_activities = off"), nullptr);
         },
         "SELECT pg_sleep(1.5)", {}, true, true, "track_activities is off"},
        {"track_activities off, past the bound of a probe that cannot tell",
         {}, [&](Stage& stage, Pg::PGConnection& link, int pid) {
             link.Execute(std::string("SET track_activities = off"), nullptr);
             stop(stage, link, pid);
         },
         "SELECT 1", {}, false, true, "could not tell whether the link's backend works", 1000},
        {"through a session pooler, waiting for a lock past the bound",
         [&](Stage& stage) { return Pooled(stage, "session"); },
         [&](Stage& stage, Pg::PGConnection&, int) {
             Hold(stage, "BEGIN; LOCK TABLE b");
         },
         "SELECT a FROM b",
         [&](Stage& stage) {
             // Past the bound several times over before the lock is let go.
             std::this_thread::sleep_for(std::chrono::milliseconds(1000));
             unlock(stage);
         },
         true, true, "it waits for a lock on b held by process "},
        // Last: the database's sessions get a client encoding that cannot carry the table's
        // name unless they ask for their own; the link's and the probe's both do.
        {"waits for a lock on a table named beyond ASCII, the database's sessions in LATIN1",
         [&](Stage&) {
             Psql("ALTER DATABASE " + Database() + " SET client_encoding = LATIN1");
             return Direct();
         },
         [&](Stage& stage, Pg::PGConnection&, int) {
             stage.Sessions.push_back(
                 std::make_unique<ProbeSession>(Direct() + " client_encoding=UTF8"));
             stage.Sessions.back()->Run("BEGIN; LOCK TABLE \"caf\xc3\xa9\xe4\xb8\xad\"");
         },
         "SELECT a FROM \"caf\xc3\xa9\xe4\xb8\xad\"", unlock, true, true,
         "it waits for a lock on \"caf\xc3\xa9\xe4\xb8\xad\" held by process "},
    };
    for (const Row& row : rows)
        RunRow(row);
}

// A statement that reads through another session of its own (dblink, a foreign table over the
// same database) while its transaction holds the lock that session needs, or while another
// session of its own holds it and waits for the statement (idle, in its transaction or holding
// a lock of its session): they would wait for each other for good, which the server cannot see.
// The probe only reads: such a wait is told as any other, again and again, the session waiting
// for the statement's lock named, and nothing is signalled until the user ends the wait (here
// the test ends the remote session, as an administrator would, once it waits and the wait was
// told). The statement then fails with the remote session's end, or takes it for an answer.
TEST_F(PgProbe, AStatementWaitingForItsOwnSessionThatWaitsForItsLockIsAToldWait) {
    const std::string self = "host=" + Host() + " port=" + Port() + " dbname=" + Database() +
                             " user=" + User();
    // The session that waits, named for the test to end it.
    const std::string application = "probe_remote_" + Database();
    const std::string remote = self + " application_name=" + application;
    Psql("CREATE TABLE t2(a int); CREATE TABLE gate(a int); "
         "CREATE TABLE t(a int); CREATE EXTENSION IF NOT EXISTS dblink; CREATE EXTENSION IF NOT "
         "EXISTS postgres_fdw; CREATE SERVER self_loop FOREIGN DATA WRAPPER postgres_fdw OPTIONS "
         "(host '" + Host() + "', port '" + Port() + "', dbname '" + Database() + "', "
         "application_name '" + application + "'); CREATE USER MAPPING FOR CURRENT_USER SERVER "
         "self_loop OPTIONS (user '" + User() + "'); CREATE FOREIGN TABLE t_loop(a int) SERVER "
         "self_loop OPTIONS (table_name 't')");
    const auto lock = [](Stage&, Pg::PGConnection& link, int) {
        link.Execute(std::string("BEGIN; LOCK TABLE t"), nullptr);
    };
    // The user's end of the wait: once the remote session waits for a lock and a wait naming
    // what the row names was told, that session is ended.
    const auto endOnce = [this, application](const std::string& named) {
        return [this, application, named](Stage& stage) {
            PsqlUntil("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                          application + "' AND wait_event_type = 'Lock'",
                      "1\n");
            EXPECT_TRUE(stage.Told->WaitForFinding(named)) << stage.Told->Findings();
            Psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                 "application_name = '" + application + "'");
        };
    };
    // The session waiting for the statement's own lock is named at once.
    const std::string named = "application '" + application + "'";
    const auto end = endOnce(named);
    // A session of the statement's own that holds what the other waits for is not the
    // statement's backend: the wait is told as the remote answer's.
    const auto endChained = endOnce("it waits for Extension");
    const std::string told =
        ") waits for a lock it holds: neither can end until one of them is ended";
    // A named session of the statement's own that holds t2 in its open transaction, and a
    // second one that then writes t2.
    const std::string holds = "SELECT dblink_connect('a1', '" + self + "'); SELECT dblink_exec("
                              "'a1', 'BEGIN'); SELECT dblink_exec('a1', 'LOCK TABLE t2'); ";
    const std::string writes = "SELECT dblink_exec('" + remote + "', 'INSERT INTO t2 VALUES (1)')";
    // A session pooler whose server session, opened before the statement's, a session of the
    // statement's own through it is given.
    const TestSupport::Pooler warmed("* = host=" + Host() + " port=" + Port(), User(), Database(),
                                     "pool_mode = session\nignore_startup_parameters = "
                                     "extra_float_digits\n");
    ASSERT_FALSE(warmed.Port.empty()) << "the pooler did not start";
    const std::string pooled = "host=127.0.0.1 port=" + warmed.Port + " dbname=" + Database() +
                               " user=" + User();
    ProbeSession(pooled).Run("BEGIN; COMMIT");
    const std::vector<Row> rows = {
        {"through a second session waiting for the first, idle in its transaction", {}, {},
         holds + writes, endChained, false, true, "it waits for Extension\n"},
        {"through a second session waiting for the first, idle holding an advisory lock", {}, {},
         "SELECT dblink_connect('a1', '" + self + "'); SELECT x FROM dblink('a1', 'SELECT "
         "pg_advisory_lock(7)::text') AS r(x text); SELECT x FROM dblink('" + remote + "', "
         "'SELECT pg_advisory_lock(7)::text') AS r(x text)",
         endChained, false, true, "it waits for Extension\n"},
        {"through dblink", {}, lock,
         "SELECT a FROM dblink('" + remote + "', 'SELECT a FROM t') AS r(a int)", end, false,
         true, told},
        {"through a foreign table", {}, lock, "SELECT a FROM t_loop", end, false, true, told},
        {"through dblink, its failure taken for an answer", {}, lock,
         "SELECT dblink_exec('" + remote + "', 'INSERT INTO t VALUES (1)', false)", end, true,
         true, told},
        {"through dblink, through a session pooler's session opened before the statement's",
         {}, lock, "SELECT a FROM dblink('" + pooled + " application_name=" + application +
         "', 'SELECT a FROM t') AS r(a int)", end,
         false, true, told},
        // Another program's lock, waited for through dblink: told as a wait for the remote
        // answer, its kind named once, and the statement ends once the lock goes.
        {"through dblink, waiting for another program's lock", {},
         [&](Stage& stage, Pg::PGConnection&, int) { Hold(stage, "BEGIN; LOCK TABLE gate"); },
         "SELECT x FROM dblink('" + self + "', 'SELECT count(*) FROM gate') AS r(x bigint)",
         [](Stage& stage) { stage.Sessions.front()->Run("COMMIT"); }, true, true,
         "it waits for Extension\n"},
    };
    for (const Row& row : rows)
        RunRow(row);
}

// A link told to tell another session's lock at once (as the copy's writes and the trial are)
// tells, from its early probe, a statement that waits for a remote answer while the session it
// reached waits for the statement's lock, the session named; the user then ends that session.
TEST_F(PgProbe, TheEarlyProbeNamesTheSessionThatWaitsForTheStatementsLock) {
    Psql("CREATE TABLE t(a int); CREATE EXTENSION IF NOT EXISTS dblink");
    const std::string application = "probe_early_" + Database();
    std::unique_ptr<Pg::PGConnection> link = Pg::CreateConnection();
    const Common::Error opened = PgTest::Thrown([&] { link->Open(Common::FromUtf8(Direct())); });
    ASSERT_TRUE(opened.IsSuccess()) << Message(opened);
    link->TellLockWaitsAfter(Pg::LockWaitToldMs);
    // Connected before the statement, so that it waits for the lock at once.
    link->Execute("SELECT dblink_connect('r', '" + Direct() + " application_name=" + application +
                      "')",
                  nullptr);
    ProbeToldWaits told;
    std::future<Common::Error> ran = std::async(std::launch::async, [&] {
        return PgTest::Thrown([&] {
            link->Execute(std::string("BEGIN; LOCK TABLE t; SELECT dblink_exec('r', 'INSERT INTO "
                                      "t VALUES (1)')"),
                          nullptr);
        });
    });
    const bool early = told.WaitFor([&](const Pg::ServerWait& wait) {
        return wait.WaitedMs < Pg::AnswerBoundMs &&
               Common::ToUtf8(wait.Finding).find("application '" + application + "'") !=
                   std::string::npos;
    });
    EXPECT_TRUE(early) << told.Findings();
    PsqlUntil("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application +
                  "' AND wait_event_type = 'Lock'",
              "1\n");
    Psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
         application + "'");
    const Common::Error result = ran.get();
    const std::string said = told.Findings() + Causes(result);
    EXPECT_FALSE(result.IsSuccess()) << said;
    EXPECT_NE(said.find("it waits for Extension, and session "), std::string::npos) << said;
    EXPECT_NE(said.find(") waits for a lock it holds: neither can end until one of them is "
                        "ended"),
              std::string::npos)
        << said;
}

// Two statements, each waiting at the same moment for a session of its own that waits for its
// lock, or (each in a database of its own) for another session of its own idle in its
// transaction: two runs at once on one server. Neither probe signals any session: both waits
// are told (the session waiting for a statement's lock named with that statement's wait), and
// both statements end when their user ends the session each waits for. Each first waits in
// dblink for a gate of the test's, so that both reach their own waits together.
TEST_F(PgProbe, TwoStatementsWaitingForTheirOwnSessionsAtOnceAreBothTold) {
    const auto reach = [&](const std::string& database) {
        return "host=" + Host() + " port=" + Port() + " dbname=" + database + " user=" + User();
    };
    const std::string databases[2] = {Database(), SecondDatabase()};
    Psql("CREATE TABLE t1(a int); CREATE TABLE t2(a int); CREATE TABLE gate(a int); CREATE "
         "EXTENSION IF NOT EXISTS dblink");
    PsqlInSecond("CREATE TABLE t2(a int); CREATE EXTENSION IF NOT EXISTS dblink");
    const std::string gate = "SELECT x FROM dblink('" + reach(Database()) +
                             "', 'SELECT count(*) FROM gate') AS r(x bigint); ";
    // The session each statement waits for, named for the test to end it.
    const auto application = [&](int i) {
        return "probe_remote_" + std::to_string(i) + "_" + Database();
    };
    const struct {
        const char* Name;
        // The statement on a table of a database, its waiting session reached by remote.
        std::function<std::string(const std::string& table, const std::string& self,
                                  const std::string& remote)>
            Statement;
        bool TwoDatabases;
        // Whether the waiting session waits for the statement's own lock (else for that of
        // another session of the statement's own).
        bool OwnLock;
    } shapes[] = {
        {"each reading a table its transaction holds",
         [&](const std::string& table, const std::string&, const std::string& remote) {
             return "BEGIN; LOCK TABLE " + table + "; " + gate + "SELECT a FROM dblink('" +
                    remote + "', 'SELECT a FROM " + table + "') AS r(a int); COMMIT";
         },
         false, true},
        {"each writing a table another session of its own holds, idle in its transaction",
         [&](const std::string& table, const std::string& self, const std::string& remote) {
             return "SELECT dblink_connect('h', '" + self + "'); SELECT dblink_exec('h', "
                    "'BEGIN'); SELECT dblink_exec('h', 'LOCK TABLE " + table + "'); " + gate +
                    "SELECT dblink_exec('" + remote + "', 'INSERT INTO " + table + " VALUES (1)')";
         },
         true, false},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.Name);
        const std::string on[2] = {databases[0], databases[shape.TwoDatabases ? 1 : 0]};
        Pg::Detail::SetAnswerBoundMs(300);
        std::unique_ptr<Pg::PGConnection> links[2] = {Pg::CreateConnection(),
                                                      Pg::CreateConnection()};
        for (int i = 0; i < 2; ++i) {
            const Common::Error opened =
                PgTest::Thrown([&] { links[i]->Open(Common::FromUtf8(reach(on[i]))); });
            ASSERT_TRUE(opened.IsSuccess()) << Message(opened);
        }
        Pg::Detail::SetAnswerBoundMs(Pg::AnswerBoundMs);
        ProbeSession holder(Direct());
        holder.Run("BEGIN; LOCK TABLE gate");
        ProbeToldWaits told;
        std::vector<std::future<Common::Error>> ran;
        const std::string tables[2] = {"t1", "t2"};
        for (int i = 0; i < 2; ++i) {
            Pg::PGConnection& link = *links[i];
            ran.push_back(std::async(
                std::launch::async,
                [&link, statement = shape.Statement(tables[i], reach(on[i]),
                                                    reach(on[i]) + " application_name=" +
                                                        application(i))] {
                    return PgTest::Thrown([&] { link.Execute(statement, nullptr); });
                }));
        }
        PsqlUntil("SELECT count(*) FROM pg_locks WHERE relation = 'gate'::regclass AND NOT granted",
                  "2\n");
        holder.Run("COMMIT");
        const std::string remotes = "('" + application(0) + "', '" + application(1) + "')";
        PsqlUntil("SELECT count(*) FROM pg_stat_activity WHERE application_name IN " + remotes +
                      " AND wait_event_type = 'Lock'",
                  "2\n");
        // Each wait told once both sessions wait: the session named where it waits for the
        // statement's own lock; nothing signalled.
        const size_t past = told.Count();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("statement " + std::to_string(i));
            EXPECT_TRUE(told.WaitFor(
                [&](const Pg::ServerWait& wait) {
                    // The statements are told apart by the session named, or else by
                    // their databases.
                    const std::string finding = Common::ToUtf8(wait.Finding);
                    return shape.OwnLock
                               ? finding.find("application '" + application(i) + "', client ") !=
                                         std::string::npos &&
                                     finding.find(") waits for a lock it holds: neither can end "
                                                  "until one of them is ended") !=
                                         std::string::npos
                               : Common::ToUtf8(wait.Database) == on[i] &&
                                     finding == "it waits for Extension";
                },
                past))
                << told.Findings();
        }
        Psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name IN " +
             remotes);
        std::string said;
        for (std::future<Common::Error>& one : ran) {
            const Common::Error result = one.get();
            said += Causes(result);
            EXPECT_FALSE(result.IsSuccess());
        }
        said += told.Findings();
        EXPECT_EQ(said.find("cancelled"), std::string::npos) << said;
    }
}

// A session of another program that waits for the statement's lock is not the statement's own,
// though the statement waits for a remote answer meanwhile: here another program updates through
// a foreign table of its own while the statement holds the table and waits in dblink for a lock
// of the test's. Nor is one that was there before the statement began and waits for a lock that
// a session of the statement's own holds in its open transaction. Nor are two sessions another
// program opens, in another database or in the statement's own, while the statement waits, one
// waiting for the other's lock while that one is idle in its transaction. Nothing of the other
// program is cancelled, and both end once the lock goes.
TEST_F(PgProbe, AnotherProgramsSessionWaitingForTheStatementsLockIsLeftAlone) {
    const std::string self = "host=" + Host() + " port=" + Port() + " dbname=" + Database() +
                             " user=" + User();
    Psql("CREATE TABLE t(a int); INSERT INTO t VALUES (1); CREATE TABLE t2(a int); CREATE TABLE "
         "gate(a int); CREATE EXTENSION IF NOT EXISTS dblink; CREATE EXTENSION IF NOT EXISTS "
         "postgres_fdw; CREATE SERVER other_loop FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '" +
         Host() + "', port '" + Port() + "', dbname '" + Database() + "'); CREATE USER MAPPING "
         "FOR CURRENT_USER SERVER other_loop OPTIONS (user '" + User() + "'); CREATE FOREIGN TABLE "
         "t_other(a int) SERVER other_loop OPTIONS (table_name 't')");
    const std::string waits = "SELECT x FROM dblink('" + self + "', 'SELECT count(*) FROM gate') "
                              "AS r(x bigint); ";
    const struct {
        const char* Name;
        std::string Statement;
        // The other program's statement, and the table it waits for.
        std::string Other;
        const char* Table;
        // Whether the other program's session opens before the statement begins.
        bool OpensBefore;
        // Whether the other program works in the test's second database.
        bool InSecond = false;
        // The table a session of the other program's own, opened after the statement began,
        // holds in an open transaction; none where null.
        const char* Held = nullptr;
    } cases[] = {
        {"through a foreign table of its own, waiting for the statement's lock",
         "BEGIN; LOCK TABLE t IN SHARE MODE; " + waits + "COMMIT", "UPDATE t_other SET a = a", "t",
         false},
        {"there before the statement, waiting for a lock of the statement's own session",
         "SELECT dblink_connect('a1', '" + self + "'); SELECT dblink_exec('a1', 'BEGIN'); SELECT "
         "dblink_exec('a1', 'LOCK TABLE t2'); " + waits + "SELECT dblink_exec('a1', 'COMMIT')",
         "INSERT INTO t2 VALUES (1)", "t2", true},
        {"in another database, waiting for the lock of its own idle session",
         "BEGIN; LOCK TABLE t IN SHARE MODE; " + waits + "COMMIT", "INSERT INTO x VALUES (1)",
         "x", false, true, "x"},
        {"in the statement's database, waiting for the lock of its own idle session",
         "BEGIN; LOCK TABLE t IN SHARE MODE; " + waits + "COMMIT", "INSERT INTO x VALUES (1)",
         "x", false, false, "x"},
        // Another run of the same script: its text is the statement's, not one the statement
        // sends.
        {"running the statement's own text, waiting for its lock",
         "BEGIN; LOCK TABLE t IN SHARE ROW EXCLUSIVE MODE; " + waits + "COMMIT",
         "BEGIN; LOCK TABLE t IN SHARE ROW EXCLUSIVE MODE; " + waits + "COMMIT", "t", false},
    };
    const std::string second = "host=" + Host() + " port=" + Port() + " dbname=" +
                               SecondDatabase() + " user=" + User();
    Psql("CREATE TABLE x(a int)");
    PsqlInSecond("CREATE TABLE x(a int)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Pg::Detail::SetAnswerBoundMs(300);
        std::unique_ptr<Pg::PGConnection> link = Pg::CreateConnection();
        const Common::Error opened =
            PgTest::Thrown([&] { link->Open(Common::FromUtf8(Direct())); });
        Pg::Detail::SetAnswerBoundMs(Pg::AnswerBoundMs);
        ASSERT_TRUE(opened.IsSuccess()) << Message(opened);
        ProbeSession holder(Direct());
        holder.Run("BEGIN; LOCK TABLE gate");
        std::unique_ptr<ProbeSession> other;
        if (c.OpensBefore)
            other = std::make_unique<ProbeSession>(Direct());
        ProbeToldWaits told;
        std::future<Common::Error> ran = std::async(std::launch::async, [&] {
            return PgTest::Thrown([&] { link->Execute(c.Statement, nullptr); });
        });
        PsqlUntil("SELECT count(*) FROM pg_locks WHERE relation = 'gate'::regclass AND NOT granted",
                  "1\n");
        std::unique_ptr<ProbeSession> otherHolder;
        if (c.Held) {
            otherHolder = std::make_unique<ProbeSession>(c.InSecond ? second : Direct());
            otherHolder->Run("BEGIN; LOCK TABLE " + std::string(c.Held));
        }
        if (!other)
            other = std::make_unique<ProbeSession>(c.InSecond ? second : Direct());
        ASSERT_EQ(PQsendQuery(other->Handle, c.Other.c_str()), 1);
        const std::string database = c.InSecond ? SecondDatabase() : Database();
        const std::string ofTable = "SELECT '" + std::string(c.Table) + "'::regclass::oid";
        std::string relation = c.InSecond ? PsqlInSecond(ofTable) : Psql(ofTable);
        relation.pop_back();
        // Not asserted: a failure here would leave the statement waiting for the gate.
        EXPECT_EQ(PsqlUntil("SELECT count(*) FROM pg_locks WHERE relation = " + relation +
                                " AND database = (SELECT oid FROM pg_database WHERE datname = '" +
                                database + "') AND NOT granted",
                            "1\n"),
                  "1\n");
        // A probe that saw the other program's session waiting: one told after it waits.
        EXPECT_TRUE(told.WaitForMore(told.Count())) << "no wait was told";
        holder.Run("COMMIT");
        const Common::Error result = ran.get();
        std::string said = told.Findings() + Causes(result);
        EXPECT_TRUE(result.IsSuccess()) << said;
        if (otherHolder)
            otherHolder->Run("COMMIT");
        other->ExpectSentRan();
        EXPECT_EQ(told.Findings().find("cancelled"), std::string::npos) << told.Findings();
    }
}

// A statement that holds a table and waits in dblink for a write to the same table of another
// database, which another session holds there, while another program here runs that very write
// and waits for the statement's lock: the program's session looks as the statement's own would,
// but the statement's own runs that write in the other database. Nothing is cancelled; both end
// once the other database's table is let go.
TEST_F(PgProbe, AnotherProgramRunningTheWriteTheStatementSendsElsewhereIsLeftAlone) {
    const std::string second = "host=" + Host() + " port=" + Port() + " dbname=" +
                               SecondDatabase() + " user=" + User();
    Psql("CREATE TABLE w(a int); CREATE EXTENSION IF NOT EXISTS dblink");
    PsqlInSecond("CREATE TABLE w(a int)");
    const auto waiters = [&](const std::string& database) {
        return "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database WHERE "
               "d.datname = '" + database + "' AND l.locktype = 'relation' AND NOT l.granted";
    };
    Pg::Detail::SetAnswerBoundMs(300);
    std::unique_ptr<Pg::PGConnection> link = Pg::CreateConnection();
    const Common::Error opened = PgTest::Thrown([&] { link->Open(Common::FromUtf8(Direct())); });
    Pg::Detail::SetAnswerBoundMs(Pg::AnswerBoundMs);
    ASSERT_TRUE(opened.IsSuccess()) << Message(opened);
    ProbeSession there(second);
    there.Run("BEGIN; LOCK TABLE w");
    ProbeToldWaits told;
    std::future<Common::Error> ran = std::async(std::launch::async, [&] {
        return PgTest::Thrown([&] {
            link->Execute("BEGIN; LOCK TABLE w IN SHARE MODE; SELECT dblink_exec('" + second +
                              "', 'INSERT INTO w VALUES (1)'); COMMIT",
                          nullptr);
        });
    });
    PsqlUntil(waiters(SecondDatabase()), "1\n");
    ProbeSession other(Direct());
    ASSERT_EQ(PQsendQuery(other.Handle, "INSERT INTO w VALUES (1)"), 1);
    // Not asserted: a failure here would leave the statement waiting.
    EXPECT_EQ(PsqlUntil(waiters(Database()), "1\n"), "1\n");
    // A probe that saw the other program's session waiting: one told after it waits.
    EXPECT_TRUE(told.WaitForMore(told.Count())) << "no wait was told";
    there.Run("COMMIT");
    const Common::Error result = ran.get();
    std::string said = told.Findings() + Causes(result);
    EXPECT_TRUE(result.IsSuccess()) << said;
    other.ExpectSentRan();
    EXPECT_EQ(said.find("cancelled"), std::string::npos) << said;
}

// A backend shows itself idle a moment before its answer leaves it, and a relay may carry the
// answer later still: a probe that finds the statement answered while the answer has not yet
// arrived is no loss of the answer. Here the relay holds the answer until the probe that found
// the backend idle has ended; the link takes it once it comes.
TEST_F(PgProbe, AnAnswerStillOnItsWayWhenTheProbeFindsItAnsweredIsTaken) {
    Psql("CREATE TABLE t(a int); INSERT INTO t VALUES (7)");
    const std::string marker = "held_answer_" + Database();
    // A probe's answer row carries the backend's state, as a text of four bytes after its
    // length: the relay counts the probes that found the backend idle.
    PgTest::LoopbackRelay relay(Host(), std::stoi(Port()), marker, true,
                                std::string("\0\0\0\4idle", 8));
    ProbeSession holder(Direct());
    holder.Run("BEGIN; LOCK TABLE t");
    std::unique_ptr<Pg::PGConnection> link = OpenThrough(relay, 300);
    ASSERT_TRUE(link);
    ProbeToldWaits told;
    std::unique_ptr<CMSDB::Recordset> rows;
    std::future<Common::Error> ran = std::async(std::launch::async, [&] {
        return PgTest::Thrown([&] {
            link->Execute(std::string("SELECT a, '") + marker + "' FROM t", &rows);
        });
    });
    PsqlUntil("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query "
              "LIKE '%" + marker + "%' AND pid <> pg_backend_pid()",
              "1\n");
    ASSERT_EQ(relay.Marked(), 1);
    relay.HoldMarked();
    holder.Run("COMMIT");
    // The answer is let through once a probe that found the backend idle has ended: the link
    // has judged by then.
    for (int waited = 0; relay.EndedAfterAnswer() == 0 && waited < 6000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(relay.EndedAfterAnswer(), 1);
    relay.ReleaseHeld();
    const Common::Error result = ran.get();
    std::string said = told.Findings() + Causes(result);
    ASSERT_TRUE(result.IsSuccess()) << said;
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->GetInt(0), 7);
}

// Each wait of a link is told from its first probe on, also when the last wait was told a
// moment ago; the lines that follow come every three bounds. Each probe opens a session of its
// own through the relay the link reached, so the relay's count of links tells which probe told.
TEST_F(PgProbe, EveryWaitOfALinkIsToldFromItsFirstProbe) {
    Psql("CREATE TABLE t(a int)");
    PgTest::LoopbackRelay relay(Host(), std::stoi(Port()));
    std::unique_ptr<Pg::PGConnection> link = OpenThrough(relay, 1000);
    ASSERT_TRUE(link);
    for (int wait = 1; wait <= 2; ++wait) {
        SCOPED_TRACE("wait " + std::to_string(wait));
        const int before = relay.Accepted();
        ProbeToldWaits told([&] { return relay.Accepted(); });
        ProbeSession holder(Direct());
        holder.Run("BEGIN; LOCK TABLE t");
        std::future<Common::Error> ran = std::async(std::launch::async, [&] {
            return PgTest::Thrown([&] { link->Execute(std::string("SELECT a FROM t"), nullptr); });
        });
        EXPECT_TRUE(told.WaitForOne()) << "the wait was not told";
        EXPECT_EQ(told.FirstKeptTally(), before + 1) << "not told by the wait's first probe";
        holder.Run("COMMIT");
        EXPECT_TRUE(ran.get().IsSuccess());
    }
}

// A statement the server cancels is named by its SQLSTATE and the limits the session has (as
// the server told them when the link opened): an operator's cancel is no limit, and a lock the
// server refuses at once is named without its English text.
TEST_F(PgProbe, AStatementTheServerCancelsIsNamedByItsStateAndTheSessionsLimits) {
    Psql("CREATE TABLE t(a int)");
    const std::string database = "\"" + Database() + "\"";
    const struct {
        const char* Name;
        const char* Limits;  // set on the database before the link opens
        std::string Statement;
        bool Cancel;  // an operator cancels it once it runs
        bool Lock;    // another session holds t
        const char* Says;
        uint64_t Requested;
    } cases[] = {
        {"an operator's cancel", "RESET ALL", "SELECT pg_sleep(60)", true, false,
         "cancelled a statement on request", 1},
        {"statement_timeout", "SET statement_timeout = '200ms'", "SELECT pg_sleep(60)", false,
         false, "longer than its statement_timeout", 0},
        {"lock_timeout", "SET lock_timeout = '200ms'", "BEGIN; LOCK TABLE t", false, true,
         "waited for a lock longer than its lock_timeout", 0},
        {"a lock refused at once", "RESET ALL", "BEGIN; LOCK TABLE t NOWAIT", false, true,
         "a lock it could not take at once (SQLSTATE 55P03)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Psql("ALTER DATABASE " + database + " RESET ALL; ALTER DATABASE " + database + " " +
             c.Limits);
        std::unique_ptr<ProbeSession> holder;
        if (c.Lock) {
            holder = std::make_unique<ProbeSession>(Direct());
            holder->Run("BEGIN; LOCK TABLE t");
        }
        std::unique_ptr<Pg::PGConnection> link = OpenConnection();
        std::unique_ptr<CMSDB::Recordset> pid;
        link->Execute(std::string("SELECT pg_backend_pid()"), &pid);
        const std::string process = std::to_string(pid->GetInt(0));
        std::future<Common::Error> ran = std::async(std::launch::async, [&] {
            return PgTest::Thrown([&] { link->Execute(c.Statement, nullptr); });
        });
        if (c.Cancel) {
            EXPECT_EQ(PsqlUntil("SELECT wait_event FROM pg_stat_activity WHERE pid = " + process,
                                "PgSleep\n"),
                      "PgSleep\n");
            Psql("SELECT pg_cancel_backend(" + process + ")");
        }
        const Common::Error failed = ran.get();
        const Common::Error limit = Data::FindServerLimit(failed);
        ASSERT_FALSE(limit.IsSuccess()) << Message(failed);
        EXPECT_NE(Message(limit).find(c.Says), std::string::npos) << Message(limit);
        const Common::ErrorInfo* record = limit.GetInfo();
        EXPECT_EQ(record->Ops->GetNumberParameter(record, Data::ServerLimitRequested),
                  c.Requested);
    }
    Psql("ALTER DATABASE " + database + " RESET ALL");
}

// The server's text of a statement is its text, also when cut at the server's length.
TEST(PgProbeText, TheServersTextOfAStatementIsMatchedWhereItIsCut) {
    const std::string longText = "SELECT " + std::string(2000, 'x');
    const struct {
        std::string Shown;
        std::string Text;
        bool Same;
    } cases[] = {
        {"SELECT 1", "SELECT 1", true},
        {"SELECT 1", "SELECT 12", false},
        {"SELECT 12", "SELECT 1", false},
        {"", "SELECT 1", false},
        {longText.substr(0, 1023), longText, true},
        {longText.substr(0, 99), longText, true},
        {longText.substr(0, 20), longText, false},
        {"SELECT y" + std::string(1015, 'x'), longText, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Pg::Detail::SameStatement(c.Shown, c.Text), c.Same) << c.Shown.substr(0, 30);
}

}  // namespace
