#include "db/postgresql/liveness_probe.h"

#include "db/postgresql/connect_attempt.h"

#include "common/secret_text.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace CMSDB::PostgreSQL::Detail {
namespace {

using Clock = std::chrono::steady_clock;

struct HandleCloser {
    void operator()(PGconn* handle) const { PQfinish(handle); }
};
using Handle = std::unique_ptr<PGconn, HandleCloser>;

struct ResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

long long MillisecondsLeft(Clock::time_point deadline) {
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// Waits for the socket until the deadline: false when the time ran out. A failed poll waits a
// moment and counts as no sign.
bool WaitFor(PGconn* handle, short events, Clock::time_point deadline) {
    if ((events & POLLIN) && TlsHoldsInput(handle))
        return true;
    pollfd descriptor{PQsocket(handle), events, 0};
    for (;;) {
        const long long left = MillisecondsLeft(deadline);
        if (left == 0 || descriptor.fd < 0)
            return false;
        const int ready = ::poll(&descriptor, 1, int(std::min<long long>(left, INT_MAX)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            ::poll(nullptr, 0, int(std::min<long long>(left, 50)));
    }
}

// The session of the probe: the link's own parameters (its client encoding among them),
// reaching the address and port the link reached.
Handle Connect(PGconn* link, Clock::time_point deadline, std::string& failure, bool& refused) {
    std::vector<std::string> keys;
    std::vector<std::string> values;
    PQconninfoOption* options = PQconninfo(link);
    for (PQconninfoOption* option = options; option && option->keyword; ++option) {
        const std::string key = option->keyword;
        if (!option->val || key == "host" || key == "hostaddr" || key == "port")
            continue;
        keys.push_back(key);
        values.push_back(option->val);
    }
    PQconninfoFree(options);
    const char* host = PQhost(link);
    const char* address = PQhostaddr(link);
    const char* port = PQport(link);
    for (const auto& [key, value] : {std::pair{"host", host}, std::pair{"hostaddr", address},
                                     std::pair{"port", port}}) {
        if (value && *value) {
            keys.push_back(key);
            values.push_back(value);
        }
    }
    std::vector<const char*> keywords;
    std::vector<const char*> texts;
    for (size_t i = 0; i < keys.size(); ++i) {
        keywords.push_back(keys[i].c_str());
        texts.push_back(values[i].c_str());
    }
    keywords.push_back(nullptr);
    texts.push_back(nullptr);
    Handle handle(PQconnectStartParams(keywords.data(), texts.data(), 0));
    if (!handle || PQstatus(handle.get()) == CONNECTION_BAD) {
        failure = handle ? ConnectFailureReason(PQerrorMessage(handle.get()))
                         : "no memory for the probe's session";
        return nullptr;
    }
    PQsetErrorVerbosity(handle.get(), PQERRORS_VERBOSE);
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
        if (!WaitFor(handle.get(), polling == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                     deadline)) {
            failure = "no answer within the probe's bound";
            return nullptr;
        }
        polling = PQconnectPoll(handle.get());
    }
    if (polling == PGRES_POLLING_FAILED) {
        // The server's own refusal (too many connections, starting up, a login it refuses)
        // carries its SQLSTATE: the server is there. Anything else kept it out of reach.
        refused = !ConnectFailureSqlState(handle.get()).empty();
        failure = ConnectFailureReason(ConnectFailureText(handle.get()));
        return nullptr;
    }
    PQsetErrorVerbosity(handle.get(), PQERRORS_DEFAULT);
    if (PQsetnonblocking(handle.get(), 1) != 0) {
        failure = "the probe's session cannot work without blocking";
        return nullptr;
    }
    return handle;
}

// The answer of the statement sent on the session (of the last one, when several were sent in
// one text), or null when none came by the deadline.
Result AnswerBy(PGconn* session, Clock::time_point deadline) {
    Result result;
    for (;;) {
        if (PQflush(session) == 1 && !WaitFor(session, POLLOUT, deadline))
            return nullptr;
        while (!PQisBusy(session)) {
            Result next(PQgetResult(session));
            if (!next)
                return result;
            result = std::move(next);
        }
        if (!WaitFor(session, POLLIN, deadline) || PQconsumeInput(session) != 1)
            return nullptr;
    }
}

// The one row of the probe: the server's start and clock (microseconds since 1970), then the
// backend's row when the server has its process: its start, state, statement start and state
// change (microseconds), wait event type and event, statement, the processes that block it
// (pid, application, client, a line each), what a progress view says it does, the prepared
// transactions that hold what it waits for (name, owner, database, a line each), the
// relations it waits for, the sessions of its own that wait for its locks (or for those of the
// holders, sessions of the link's client in other databases), and those that wait for a lock
// another session of its own holds while that one waits for it (both as the blockers).
// The views are asked of the servers that have them.
std::string StateQuery(int pid, int serverVersion, const std::vector<int>& holders) {
    const std::string p = std::to_string(pid);
    const bool waits = serverVersion >= 90600;
    std::string progress;
    const auto view = [&](int since, const std::string& select) {
        if (serverVersion >= since)
            progress += "(" + select + " WHERE pid = " + p + "), ";
    };
    view(90600, "SELECT 'VACUUM: ' || phase FROM pg_stat_progress_vacuum");
    view(130000, "SELECT 'ANALYZE: ' || phase FROM pg_stat_progress_analyze");
    view(120000, "SELECT command || ': ' || phase FROM pg_stat_progress_create_index");
    view(140000, "SELECT command || ': ' || tuples_processed || ' rows' FROM pg_stat_progress_copy");
    const auto micros = [](const std::string& time) {
        return "(extract(epoch FROM " + time + ") * 1000000)::bigint";
    };
    // A lock a prepared transaction holds shows no process: it is found by the transaction
    // lock of its virtual transaction.
    const std::string same = [] {
        std::string text;
        for (const char* column : {"locktype", "database", "relation", "page", "tuple",
                                   "transactionid", "classid", "objid", "objsubid"})
            text += std::string(" AND h.") + column + " IS NOT DISTINCT FROM w." + column;
        return text;
    }();
    const std::string prepared =
        "coalesce((SELECT string_agg(DISTINCT x.gid || E'\\t' || x.owner || E'\\t' || "
        "x.database, E'\\n') FROM pg_locks w JOIN pg_locks h ON h.granted AND h.pid IS NULL" +
        same +
        " JOIN pg_locks t ON t.locktype = 'transactionid' AND t.pid IS NULL AND t.granted "
        "AND t.virtualtransaction = h.virtualtransaction "
        "JOIN pg_prepared_xacts x ON x.transaction = t.transactionid "
        "WHERE w.pid = a.pid AND NOT w.granted), ''), ";
    const std::string relations =
        "coalesce((SELECT string_agg(DISTINCT w.relation::regclass::text, ', ') FROM pg_locks w "
        "WHERE w.pid = a.pid AND NOT w.granted AND w.relation IS NOT NULL), '')";
    // The sessions of the backend's own that wait for it, while it waits for an extension's event
    // (a remote session's answer, a foreign table's or dblink's). A session it opened itself is one
    // opened in the backend's own database from this server's own machine since the backend
    // started, or one whose statement began since the backend's did (a pooler hands out sessions it
    // opened before), whatever its application name, for which the backend is the only client
    // backend that waits for an extension's event and was there when the session was opened.
    // Sessions of other databases are other programs' (other runs', whose own waits their own
    // probes judge): a session of the backend's in another database could only wait for its locks
    // on the server's shared catalogs, and one that waits there for another such session is left to
    // wait as any other remote answer is. Where another could have opened it (another program
    // reading through a foreign table of its own), nothing is cancelled: a session of another
    // program is never the probe's to end. A client that waits so while a session opened from here
    // since its statement began waits for its lock (another statement caught the same way, another
    // run's), waits for that session, not for this one, and is no such other; so is one whose
    // session, opened so in the client's own database where that is not the backend's, waits for
    // the lock of another such session that is idle or waits for a remote answer (neither can be
    // the backend's own, being in another database). Nor is a session counted with it as the
    // backend's own (also).
    const auto local = [](const std::string& session) {
        return "(" + session + ".client_addr IS NULL OR host(" + session +
               ".client_addr) IN ('127.0.0.1', '::1'))";
    };
    // Idle (in its transaction, or outside one holding a lock of its session) or waiting for a
    // remote answer: either way waiting for its client's next step.
    const auto stalled = [](const std::string& session) {
        return "(" + session + ".state LIKE 'idle%' OR (" + session + ".state = 'active' AND " +
               session + ".wait_event_type = 'Extension'))";
    };
    const auto opened = [&](const std::string& session, const std::string& also) {
        const std::string others = "a.pid, " + session + ".pid, " + also + ".pid";
        return "((" + session + ".backend_start >= a.backend_start OR " + session +
               ".query_start >= a.query_start) AND " + session + ".datid = a.datid AND " +
               local(session) +
               " AND NOT EXISTS (SELECT 1 FROM pg_stat_activity c WHERE c.pid NOT IN (" + others +
               ") AND c.backend_type = 'client backend' AND c.wait_event_type = 'Extension' AND "
               "c.backend_start <= " + session + ".backend_start AND NOT EXISTS (SELECT 1 FROM "
               "pg_stat_activity d WHERE d.pid NOT IN (" + others + ", c.pid) AND "
               "d.backend_start >= c.query_start AND " + local("d") + " AND (c.pid = ANY "
               "(pg_blocking_pids(d.pid)) OR (d.datid = c.datid AND d.datid <> a.datid AND EXISTS "
               "(SELECT 1 FROM pg_stat_activity e WHERE e.pid NOT IN (" + others +
               ", c.pid, d.pid) AND e.pid = ANY (pg_blocking_pids(d.pid)) AND e.backend_start "
               ">= c.query_start AND e.datid = c.datid AND " + local("e") + " AND " +
               stalled("e") + "))))))";
    };
    // Whether the session runs a statement the backend's statement sent: one written whole as a
    // literal in the statement (dblink's), or it is a session of a foreign table; and no session
    // of another database runs one so written too, as the statement's own remote session does
    // where the statement waits for another database while another program runs the same
    // statement here. Only such a session's statement is cancelled: a session of another
    // program that the rest takes for the backend's own runs a statement of its own. A statement
    // not so written is found nowhere: its wait is left as any other remote answer is.
    const auto sent = [&](const std::string& session) {
        return "((" + session + ".application_name = 'postgres_fdw' OR " +
               StatementWrittenIn(session, "a.query") +
               ") AND NOT EXISTS (SELECT 1 FROM pg_stat_activity r WHERE r.pid NOT IN (a.pid, " +
               session + ".pid) AND r.datid <> a.datid AND r.backend_type = 'client backend' AND "
               "r.state = 'active' AND (r.backend_start >= a.backend_start OR r.query_start >= "
               "a.query_start) AND " + local("r") + " AND " + StatementWrittenIn("r", "a.query") +
               "))";
    };
    // Those that wait for a lock the backend holds, and those, opened since its statement
    // began, that wait for a lock another such session of its own holds while that one is idle
    // (in its transaction, or outside one holding a lock of its session such as an advisory
    // lock: either way it waits for the backend's next command) or waits for a remote answer
    // itself (chained); each running a statement the backend's statement sent.
    const std::string ownRows =
        "string_agg(b.pid || E'\\t' || coalesce(b.application_name, '') || E'\\t' || "
        "coalesce(host(b.client_addr), 'local'), E'\\n')";
    // A session that waits for a lock a holder of the link's client holds in another database,
    // opened from here since the statement began, a foreign table's or running a statement
    // written whole in the statement's text, is one the statement sent there (held): told apart
    // from the rest, for the lock it waits for is the client's, not the statement's.
    const std::string holderWait = WaitsForHolders("b", holders);
    const std::string heldSessions =
        holderWait.empty()
            ? std::string("''")
            : "coalesce((SELECT " + ownRows + " FROM pg_stat_activity b WHERE a.wait_event_type "
              "= 'Extension' AND " + holderWait + " AND b.datid <> a.datid AND b.backend_start "
              ">= a.query_start AND " + local("b") + " AND (b.application_name = 'postgres_fdw' "
              "OR " + StatementWrittenIn("b", "a.query") + ")), '')";
    const std::string ownSessions =
        "coalesce((SELECT " + ownRows + " FROM pg_stat_activity b WHERE a.wait_event_type = "
        "'Extension' AND a.pid = ANY (pg_blocking_pids(b.pid)) AND " + opened("b", "a") +
        " AND " + sent("b") + "), ''), ";
    const std::string chainedSessions =
        "coalesce((SELECT " + ownRows + " FROM pg_stat_activity b WHERE a.wait_event_type = "
        "'Extension' AND a.state = 'active' AND b.backend_start >= a.query_start AND a.pid <> ALL "
        "(pg_blocking_pids(b.pid)) AND EXISTS "
        "(SELECT 1 FROM pg_stat_activity h WHERE h.pid <> a.pid AND h.pid = ANY "
        "(pg_blocking_pids(b.pid)) AND h.backend_start >= a.query_start AND " + stalled("h") +
        " AND " + opened("h", "b") + " AND " + opened("b", "h") + ") AND " + sent("b") +
        "), '')";
    return "SELECT " + micros("pg_postmaster_start_time()") + ", " + micros("clock_timestamp()") +
           ", a.pid IS NOT NULL, coalesce(" + micros("a.backend_start") +
           "::text, ''), coalesce(a.state, ''), coalesce(" + micros("a.query_start") +
           ", 0), coalesce(" + micros("a.state_change") + ", 0), " +
           std::string(waits ? "coalesce(a.wait_event_type, ''), coalesce(a.wait_event, ''), "
                             : "'', '', ") +
           "coalesce(a.query, ''), " +
           (waits ? "coalesce((SELECT string_agg(b.pid || E'\\t' || "
                    "coalesce(b.application_name, '') || E'\\t' || "
                    "coalesce(host(b.client_addr), 'local'), E'\\n') FROM pg_stat_activity b "
                    "WHERE b.pid = ANY (pg_blocking_pids(a.pid))), ''), "
                  : "'', ") +
           "coalesce(" + progress + "''), " +
           (waits ? prepared + relations + ", " + ownSessions + chainedSessions + ", " +
                        heldSessions
                  : std::string("'', '', '', '', ''")) +
           " FROM (SELECT 1) AS one LEFT JOIN pg_stat_activity a ON a.pid = " + p;
}

// Each row of three tab-separated fields as the text a wait line shows, joined by ", ".
template <typename Show>
std::string JoinRowsOfThree(const std::string& rows, Show show) {
    std::string text;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find('\t');
        const size_t second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        text += std::string(text.empty() ? "" : ", ") +
                show(line.substr(0, first), line.substr(first + 1, second - first - 1),
                     line.substr(second + 1));
    }
    return text;
}

// "prepared transaction 'g' (owner postgres, database d)", one per holder.
std::string PreparedHolders(const std::string& rows) {
    return JoinRowsOfThree(rows, [](const std::string& name, const std::string& owner,
                                    const std::string& database) {
        return "prepared transaction '" + name + "' (owner " + owner + ", database " + database +
               ")";
    });
}

// "a lock held by process 1234 (application 'psql', client 127.0.0.1)", one per blocker.
std::string Blockers(const std::string& rows) {
    return JoinRowsOfThree(rows, [](const std::string& pid, const std::string& application,
                                    const std::string& client) {
        return "process " + pid + " (application '" + application + "', client " + client + ")";
    });
}

// The statement in one line, its secrets masked (Common::HideSecrets) before it is shortened.
std::string OneLine(const std::string& text) {
    std::string line;
    for (const char c : Common::HideSecrets(text)) {
        const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (space && (line.empty() || line.back() == ' '))
            continue;
        line += space ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    constexpr size_t Longest = 120;
    if (line.size() > Longest)
        line = line.substr(0, Longest - 3) + "...";
    return line;
}

}  // namespace

bool TlsHoldsInput(PGconn* link) {
    if (!link || !PQsslInUse(link))
        return false;
    auto* ssl = static_cast<SSL*>(PQsslStruct(link, "OpenSSL"));
    return ssl && SSL_pending(ssl) > 0;
}

bool SameStatement(const std::string& shown, const std::string& text) {
    if (shown.size() >= text.size())
        return shown == text;
    // The server keeps at most track_activity_query_size bytes (100 at the least), cut at a
    // character's start.
    return shown.size() >= 90 && text.compare(0, shown.size(), shown) == 0;
}

BackendProbe ProbeBackend(PGconn* link, const BackendIdentity& identity, const Exchange& exchange,
                          uint32_t boundMs, const std::vector<int>& holders) {
    BackendProbe probe;
    // Behind a pooler libpq's number is the pooler's own; the link's own answer names the
    // server's process.
    const int pid = identity.Learned ? identity.Pid : PQbackendPID(link);
    const bool direct = identity.Learned && identity.Pid == PQbackendPID(link);
    const std::string process = "process " + std::to_string(pid);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    const std::string bound = std::to_string(boundMs) + " ms";
    std::string failure;
    bool refused = false;
    const Handle session = Connect(link, deadline, failure, refused);
    if (!session) {
        probe.Found = refused ? Verdict::Uncertain : Verdict::Gone;
        probe.Finding = refused ? "it is there but refuses a probe of its state (" + failure +
                                      "): the probe cannot tell whether its backend works"
                                : "the server cannot be reached within " + bound + ": " + failure;
        return probe;
    }
    // The planner takes the server's views for large, and compiling the statement just in time
    // would take longer than running it, within the probe's bound: the probe's transaction does
    // without.
    const int version = PQserverVersion(session.get());
    const std::string query = std::string(version >= 110000 ? "SET LOCAL jit = off; " : "") +
                              StateQuery(pid, version, holders);
    // The server reads its clock after this moment and before the answer comes.
    const Clock::time_point asked = Clock::now();
    if (PQsendQuery(session.get(), query.c_str()) != 1) {
        probe.Found = Verdict::Gone;
        probe.Finding = "the probe's statement cannot be sent: " +
                        ConnectFailureReason(PQerrorMessage(session.get()));
        return probe;
    }
    const Result result = AnswerBy(session.get(), deadline);
    const Clock::time_point answered = Clock::now();
    if (!result) {
        probe.Found = Verdict::Gone;
        probe.Finding = "the server gave the probe no answer within " + bound;
        return probe;
    }
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
        probe.Found = Verdict::Uncertain;
        probe.Finding = "it is there but does not answer the probe's question (" +
                        ConnectFailureReason(PQresultErrorMessage(result.get())) +
                        "): the probe cannot tell whether its backend works";
        return probe;
    }
    const auto text = [&](int column) { return std::string(PQgetvalue(result.get(), 0, column)); };
    const auto micros = [&](int column) { return std::atoll(PQgetvalue(result.get(), 0, column)); };
    const bool found = text(2) == "t";
    const bool sameServer = !identity.Learned || text(0) == identity.ServerStart;
    const bool sameBackend = found && (!identity.Learned || text(3) == identity.BackendStart);
    if (!sameServer || !sameBackend) {
        const std::string what =
            !sameServer ? "the server was started again since the link opened"
            : found     ? "the server's " + process + " is another backend than the link's"
                        : "the server has no backend " + process + " any more";
        // Direct, the link's backend is the one it named; a pooler may have moved the link to
        // another backend, and a number libpq alone knows may be the pooler's.
        probe.Found = direct ? Verdict::Gone : Verdict::Uncertain;
        probe.Finding = direct ? what
                               : what + ", and the link reaches the server through a pooler "
                                        "(or did not learn its backend): the probe cannot tell "
                                        "whether the link's backend works";
        return probe;
    }
    const std::string state = text(4);
    const long long queryStart = micros(5);
    const long long stateChange = micros(6);
    const std::string waitType = text(7);
    const std::string waitEvent = text(8);
    const std::string shown = text(9);
    probe.Statement = OneLine(shown);
    const std::string blockers = Blockers(text(10));
    const std::string progress = text(11);
    const std::string prepared = PreparedHolders(text(12));
    const std::string relations = text(13);
    const std::string on = relations.empty() ? "" : " on " + relations;
    // A lock wait shows whatever the server tracks of its statements.
    if (!blockers.empty() || !prepared.empty()) {
        probe.Blocked = true;
        probe.Finding = "it waits for a lock" + on + " held by " + blockers +
                        (blockers.empty() || prepared.empty() ? "" : ", ") + prepared;
        return probe;
    }
    if (state.empty() || state == "disabled") {
        probe.Statement.clear();
        probe.Found = Verdict::Uncertain;
        probe.Finding = "its backend " + process + " does not show what it does (" +
                        (state.empty() ? std::string("no state") : "state 'disabled': "
                                                                   "track_activities is off") +
                        "): the probe cannot tell whether it works";
        return probe;
    }
    if (state.starts_with("idle")) {
        probe.Statement.clear();  // the backend's last statement, not the one it was sent
        // Whether the backend has read the exchange: told by what the link heard, by the
        // statement the server shows, and else by the server's clock. The exchange began at a
        // server time between these two (the server read its clock between asked and answered);
        // the server counts microseconds.
        const long long sentEarliest =
            micros(1) - std::chrono::duration_cast<std::chrono::microseconds>(answered -
                                                                              exchange.SentAt)
                            .count();
        const long long sentLatest =
            micros(1) - std::chrono::duration_cast<std::chrono::microseconds>(asked -
                                                                              exchange.SentAt)
                            .count();
        constexpr long long Rounding = 1000;
        const bool ours = SameStatement(shown, exchange.First) || SameStatement(shown, exchange.Last);
        const bool before = SameStatement(shown, exchange.Previous);
        // Behind a pooler the backend may serve other clients between the link's statements:
        // only what the link heard, or its own statement shown, tells; its clock tells nothing.
        const bool idleBefore = direct && stateChange + Rounding < sentEarliest;
        const bool read =
            exchange.Heard ||
            (!idleBefore && ((ours && !before) || (direct && queryStart >= sentLatest + Rounding)));
        const bool unread = !read && direct && ((before && !ours) || idleBefore);
        if (read) {
            probe.Found = Verdict::Gone;
            probe.Answered = true;
            probe.Finding = "the server answered the link's statement (its backend " + process +
                            " is " + state + " since it ran it) but the answer did not arrive";
        } else if (unread) {
            // Nothing shows that the statement will ever arrive (a link frozen on the way looks
            // the same as a backend that is slow to read): waited for as long as the probes
            // that cannot tell, then given up.
            probe.Found = Verdict::Uncertain;
            probe.Finding = "its backend " + process + " has not yet read the statement";
        } else {
            probe.Found = Verdict::Uncertain;
            probe.Finding = "its backend " + process + " is " + state +
                            ", and the probe cannot tell whether it has read the statement";
        }
        return probe;
    }
    // A statement that waits for a session it opened itself while that session waits for a
    // lock the statement's transaction holds, or one that another session of its own holds
    // while it waits for the statement's next command or for a remote answer of its own:
    // none can ever end, and the server sees no deadlock. The waiting session's statement is
    // cancelled, so that its failure ends the statement.
    const std::string own = Blockers(text(14));
    const std::string chained = Blockers(text(15));
    const std::string held = Blockers(text(16));
    if ((!own.empty() || !chained.empty() || !held.empty()) && state == "active") {
        bool cancelled = false;
        std::istringstream rows(text(14) + "\n" + text(15) + "\n" + text(16));
        for (std::string row; std::getline(rows, row);) {
            if (row.empty())
                continue;
            const std::string cancel =
                "SELECT pg_cancel_backend(" + std::to_string(std::atoi(row.c_str())) + ")";
            const Result done(AnswerWithin(session.get(), cancel.c_str(),
                                           uint32_t(MillisecondsLeft(deadline))));
            cancelled = cancelled || (done && PQresultStatus(done.get()) == PGRES_TUPLES_OK &&
                                      std::string(PQgetvalue(done.get(), 0, 0)) == "t");
        }
        std::vector<std::string> waits;
        if (!own.empty())
            waits.push_back(own + ", a session it opened itself, which waits for a lock it holds");
        if (!chained.empty())
            waits.push_back(chained + ", a session it opened itself, which waits for a lock held "
                                      "by another session it opened itself that is idle or waits "
                                      "for a remote answer");
        if (!held.empty())
            waits.push_back(held + ", a session it opened itself in another database, which "
                                   "waits for a lock the tool holds there while the statement "
                                   "runs");
        std::string ends = "it waits for ";
        for (size_t i = 0; i < waits.size(); ++i)
            ends += (i == 0 ? "" : ", and for ") + waits[i];
        ends += waits.size() == 1 && chained.empty() ? ": neither can end" : ": none can end";
        // A session it may not cancel leaves them waiting for good: the link is given up.
        probe.Found = cancelled ? Verdict::Alive : Verdict::Gone;
        probe.CancelledOwnSession = cancelled;
        probe.Finding = ends + (cancelled ? "; that session's statement is cancelled"
                                          : ", and that session's statement cannot be cancelled");
        return probe;
    }
    if (!progress.empty())
        probe.Finding = "it works (" + progress + ")";
    else if (waitType == "Lock")
        probe.Finding = "it waits for a lock" + on;
    else if (!waitType.empty())
        // An extension's wait is named "Extension" as its kind is: the name is said once.
        probe.Finding = "it waits for " + waitType +
                        (waitEvent.empty() || waitEvent == waitType ? "" : " " + waitEvent);
    else
        probe.Finding = "it works";
    return probe;
}

SecondSession AskSecondSession(PGconn* link, uint32_t boundMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    std::string failure;
    bool refused = false;
    const Handle session = Connect(link, deadline, failure, refused);
    if (!session)
        return refused || MillisecondsLeft(deadline) > 0 ? SecondSession::Failed
                                                         : SecondSession::Unanswered;
    if (PQsendQuery(session.get(), "SELECT 1") != 1)
        return SecondSession::Failed;
    const Result result = AnswerBy(session.get(), deadline);
    if (!result)
        return MillisecondsLeft(deadline) > 0 ? SecondSession::Failed : SecondSession::Unanswered;
    return SecondSession::Answered;
}

PGresult* AnswerWithin(PGconn* session, const char* statement, uint32_t boundMs) {
    if (PQsendQuery(session, statement) != 1)
        return nullptr;
    return AnswerBy(session, Clock::now() + std::chrono::milliseconds(boundMs)).release();
}

}  // namespace CMSDB::PostgreSQL::Detail

namespace CMSDB::PostgreSQL {

std::string StatementWrittenIn(const std::string& session, const std::string& text) {
    const std::string query = session + ".query";
    // An escape string's body with its escapes made one form: a backslash pair becomes chr(1), a
    // quote after a backslash, or written by its number (octal, hexadecimal, Unicode), a doubled
    // quote, and the escapes of control characters those characters. Replacing left to right
    // reads the pairs as the server's lexer does.
    std::string escapes = "replace(replace(" + text +
                          ", chr(92) || chr(92), chr(1)), chr(92) || '''', '''''')";
    for (const char* quote : {"047", "47", "x27", "u0027", "U00000027"})
        escapes = "replace(" + escapes + ", chr(92) || '" + quote + "', '''''')";
    constexpr std::pair<char, int> Controls[] = {{'n', 10}, {'r', 13}, {'t', 9}, {'b', 8},
                                                 {'f', 12}};
    for (const auto& [letter, code] : Controls)
        escapes = "replace(" + escapes + ", chr(92) || '" + letter + "', chr(" +
                  std::to_string(code) + "))";
    return "(" + query + " <> '' AND (strpos(" + text + ", '''' || replace(" + query +
           ", '''', '''''') || '''') > 0 OR strpos(" + text + ", '$' || " + query +
           " || '$') > 0 OR strpos(" + escapes + ", '''' || replace(replace(" + query +
           ", '''', ''''''), chr(92), chr(1)) || '''') > 0))";
}

std::string WaitsForHolders(const std::string& session, const std::vector<int>& holders) {
    std::string pids;
    for (const int holder : holders)
        pids += (pids.empty() ? "" : ", ") + std::to_string(holder);
    return pids.empty() ? std::string()
                        : "pg_blocking_pids(" + session + ".pid) && ARRAY[" + pids + "]::int[]";
}

}  // namespace CMSDB::PostgreSQL
