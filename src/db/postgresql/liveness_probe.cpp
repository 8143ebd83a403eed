#include "db/postgresql/liveness_probe.h"

#include "db/postgresql/connect_attempt.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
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

// The session of the probe: the link's own parameters, reaching the address and port the link
// reached.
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

// The one row of the backend: state, milliseconds since its state changed, wait event type and
// event, statement, the processes that block it (pid, application, client, a line each), and
// what a progress view says it does. The views are asked of the servers that have them.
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
    return "SELECT a.state, "
           "floor(extract(epoch FROM clock_timestamp() - a.state_change) * 1000)::bigint, " +
           std::string(waits ? "coalesce(a.wait_event_type, ''), coalesce(a.wait_event, ''), "
                             : "'', '', ") +
           "coalesce(a.query, ''), " +
           (waits ? "coalesce((SELECT string_agg(b.pid || E'\\t' || "
                    "coalesce(b.application_name, '') || E'\\t' || "
                    "coalesce(host(b.client_addr), 'local'), E'\\n') FROM pg_stat_activity b "
                    "WHERE b.pid = ANY (pg_blocking_pids(a.pid))), ''), "
                  : "'', ") +
           "coalesce(" + progress + "'') FROM pg_stat_activity a WHERE a.pid = " + p;
}

// "a lock held by process 1234 (application 'psql', client 127.0.0.1)", one per blocker.
std::string Blockers(const std::string& rows) {
    std::string text;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find('\t');
        const size_t second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        text += std::string(text.empty() ? "" : ", ") + "process " + line.substr(0, first) +
                " (application '" + line.substr(first + 1, second - first - 1) + "', client " +
                line.substr(second + 1) + ")";
    }
    return text;
}

// The statement in one line, shortened.
std::string OneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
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

BackendProbe ProbeBackend(PGconn* link, Clock::time_point sentAt, uint32_t boundMs) {
    BackendProbe probe;
    const int pid = PQbackendPID(link);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    const std::string bound = std::to_string(boundMs) + " ms";
    std::string failure;
    bool refused = false;
    const Handle session = Connect(link, deadline, failure, refused);
    if (!session) {
        probe.Gone = !refused;
        probe.Finding = refused ? "it is there but refuses a probe of its state (" + failure + ")"
                                : "the server cannot be reached within " + bound + ": " + failure;
        return probe;
    }
    const std::string query = StateQuery(pid, PQserverVersion(session.get()));
    // The server reads its clock after this moment.
    const Clock::time_point asked = Clock::now();
    if (PQsendQuery(session.get(), query.c_str()) != 1) {
        probe.Gone = true;
        probe.Finding = "the probe's statement cannot be sent: " +
                        ConnectFailureReason(PQerrorMessage(session.get()));
        return probe;
    }
    Result result;
    for (;;) {
        if (PQflush(session.get()) == 1 && !WaitFor(session.get(), POLLOUT, deadline))
            break;
        if (!PQisBusy(session.get())) {
            result.reset(PQgetResult(session.get()));
            while (Result more{PQgetResult(session.get())}) {
            }
            break;
        }
        if (!WaitFor(session.get(), POLLIN, deadline) || PQconsumeInput(session.get()) != 1)
            break;
    }
    const long long sentAgoMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(asked - sentAt).count();
    if (!result) {
        probe.Gone = true;
        probe.Finding = "the server gave the probe no answer within " + bound;
        return probe;
    }
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        probe.Finding = "it is there but does not answer the probe's question (" +
                        ConnectFailureReason(PQresultErrorMessage(result.get())) + ")";
        return probe;
    }
    if (PQntuples(result.get()) == 0) {
        probe.Gone = true;
        probe.Finding = "the server has no backend process " + std::to_string(pid) + " any more";
        return probe;
    }
    const std::string state = PQgetvalue(result.get(), 0, 0);
    const long long idleMs = std::atoll(PQgetvalue(result.get(), 0, 1));
    const std::string waitType = PQgetvalue(result.get(), 0, 2);
    const std::string waitEvent = PQgetvalue(result.get(), 0, 3);
    probe.Statement = OneLine(PQgetvalue(result.get(), 0, 4));
    const std::string blockers = Blockers(PQgetvalue(result.get(), 0, 5));
    const std::string progress = PQgetvalue(result.get(), 0, 6);
    if (state.starts_with("idle")) {
        // Idle since after the send for certain: beyond the rounding, and the drift of two
        // clocks (the server's wall clock, the link's steady one) over the time measured.
        const long long margin = 20 + sentAgoMs / 500;
        if (idleMs + margin < sentAgoMs) {
            probe.Gone = true;
            probe.Finding = "the backend process " + std::to_string(pid) + " is " + state +
                            " since after the link's last statement: its answer was lost on "
                            "the way";
            return probe;
        }
        probe.Statement.clear();  // the backend's last statement, not the one it was sent
        probe.Finding = "its backend process " + std::to_string(pid) +
                        " has not yet read the statement";
        return probe;
    }
    if (!blockers.empty())
        probe.Finding = "it waits for a lock held by " + blockers;
    else if (!progress.empty())
        probe.Finding = "it works (" + progress + ")";
    else if (!waitType.empty())
        probe.Finding = "it waits for " + waitType + " " + waitEvent;
    else
        probe.Finding = "it works";
    return probe;
}

}  // namespace CMSDB::PostgreSQL::Detail
