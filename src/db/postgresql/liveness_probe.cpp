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
// relations it waits for, and the sessions that wait for a lock it holds (pid, user,
// application, client, a line each). The views are asked of the servers that have them.
std::string StateQuery(int pid, int serverVersion) {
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
    // Whatever it waits for itself: a statement that waits for a remote answer (dblink, a
    // foreign table) while the session it reached waits for its lock is found here. Tabs and
    // line ends in a name are shown as spaces, so that each row keeps its fields.
    const auto field = [](const std::string& value) {
        return "translate(coalesce(" + value + ", ''), E'\\t\\n\\r', '   ')";
    };
    const std::string waiters =
        ", coalesce((SELECT string_agg(b.pid || E'\\t' || " + field("b.usename") +
        " || E'\\t' || " + field("b.application_name") +
        " || E'\\t' || coalesce(host(b.client_addr), 'local'), E'\\n' ORDER BY b.pid) FROM "
        "pg_stat_activity b WHERE a.pid = ANY (pg_blocking_pids(b.pid))), '')";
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
           (waits ? prepared + relations + waiters : std::string("'', '', ''")) +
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

// "1234 (user u, application 'psql', client 127.0.0.1)", one per session waiting for a lock the
// backend holds, joined by ", "; count says how many.
std::string Waiters(const std::string& rows, size_t& count) {
    count = 0;
    std::string text;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        for (size_t from = 0;;) {
            const size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
            if (tab == std::string::npos)
                break;
            from = tab + 1;
        }
        if (fields.size() != 4)
            continue;
        ++count;
        text += std::string(text.empty() ? "" : ", ") + fields[0] + " (user " + fields[1] +
                ", application '" + fields[2] + "', client " + fields[3] + ")";
    }
    return text;
}

// The statement in one line, its secrets masked (Common::HideStatementSecrets) before it is
// shortened.
std::string OneLine(const std::string& text) {
    std::string line;
    for (const char c : Common::HideStatementSecrets(text)) {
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
                          uint32_t boundMs) {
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
                              StateQuery(pid, version);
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
    size_t waiting = 0;
    const std::string waiters = Waiters(text(14), waiting);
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
    if (!waiters.empty()) {
        // The server sees no deadlock when a statement waits for a remote answer from a session
        // that waits for its lock (a script's dblink or foreign-table statement sent from the
        // tool's own transaction): the probe only says so, and names that session, for the
        // user to end one of them. A statement that works or waits for anything else ends by
        // itself; the sessions that wait for its locks are only named.
        const bool remote = progress.empty() && waitType == "Extension";
        probe.WaitedOn = remote;
        const bool several = waiting > 1;
        probe.Finding += std::string(", and ") + (several ? "sessions " : "session ") + waiters +
                         (several ? " wait for locks it holds" : " waits for a lock it holds") +
                         (!remote    ? ""
                          : several ? ": none can end until one of them is ended"
                                    : ": neither can end until one of them is ended");
    }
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
