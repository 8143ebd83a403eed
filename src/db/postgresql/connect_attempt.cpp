#include "db/postgresql/connect_attempt.h"

#include "db/postgresql/liveness_probe.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>

namespace CMSDB::PostgreSQL::Detail {
namespace {

using Clock = std::chrono::steady_clock;

// What libpq is connecting to now: a change means it went on to another address.
std::string CurrentAddress(PGconn* handle) {
    const char* host = PQhost(handle);
    const char* address = PQhostaddr(handle);
    const char* port = PQport(handle);
    return std::string(host ? host : "") + "|" + (address ? address : "") + "|" +
           (port ? port : "");
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

bool IsSqlState(const std::string& text, size_t at) {
    if (text.size() < at + 6 || text[at + 5] != ':')
        return false;
    for (size_t i = at; i < at + 5; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])) &&
            !std::isupper(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

constexpr const char* Severities[] = {"FATAL:  ", "ERROR:  "};

}  // namespace

std::string UnkeptSettingReason(const std::vector<std::pair<std::string, std::string>>& defaults,
                                int32_t serverVersion) {
    const std::string passing =
        "its sessions reach the server through a pooler, which may run a session's transactions "
        "on server connections without the settings the session made, and those start with ";
    const std::string remedy = " for the database or the role, or connect directly";
    for (const auto& [name, value] : defaults) {
        if (name == "extra_float_digits") {
            const int digits = std::atoi(value.c_str());
            if (digits >= 3 || (serverVersion >= 120000 && digits >= 1))
                continue;
            return passing + name + " " + value +
                   ", which reads doubles with fewer digits than they hold; set it to " +
                   (serverVersion >= 120000 ? "1 or more" : "3") + remedy;
        }
        if (name == "default_transaction_isolation" && value != "read committed" &&
            value != "read uncommitted")
            return passing + name + " '" + value +
                   "', under which the checks of the program's writes do not hold; set it to "
                   "'read committed'" + remedy;
        if (name == "quote_all_identifiers" && value == "on")
            return passing + name + " " + value +
                   ", under which the server quotes every name it shows, and the checks of the "
                   "tables read their types otherwise than they are; set it to off" + remedy;
        if (name == "exit_on_error" && value == "on")
            return passing + name + " " + value +
                   ", which ends the session on any statement that fails, an object the target "
                   "refuses included; set it to off" + remedy;
    }
    return std::string();
}

int ConnectTimeoutSeconds(const std::string& connectionString) {
    const char* value = nullptr;
    PQconninfoOption* options = PQconninfoParse(connectionString.c_str(), nullptr);
    for (PQconninfoOption* option = options; option && option->keyword; ++option)
        if (std::string(option->keyword) == "connect_timeout" && option->val)
            value = option->val;
    std::string text = value ? value : "";
    PQconninfoFree(options);
    if (!value) {
        const char* variable = std::getenv("PGCONNECT_TIMEOUT");
        if (!variable)
            return DefaultConnectTimeoutSeconds;
        text = variable;
    }
    const int seconds = std::atoi(text.c_str());
    return seconds <= 0 ? 0 : std::max(seconds, 2);
}

uint32_t ConnectBoundMs(const std::string& connectionString) {
    const int seconds = ConnectTimeoutSeconds(connectionString);
    const uint64_t bound = uint64_t(seconds > 0 ? seconds : DefaultConnectTimeoutSeconds) * 1000;
    return uint32_t(std::min<uint64_t>(bound, std::numeric_limits<uint32_t>::max()));
}

ConnectResult ConnectOnce(const std::string& connectionString, const char* sessionAttributes) {
    ConnectResult result;
    // TCP keepalives, unless the string sets its own: a server whose host went away is found out
    // by the system's probes even while the connection waits for nothing. The string's own pairs
    // come last, so they win. The sessions are named after the program in pg_stat_activity
    // unless the string's application_name or PGAPPNAME names them otherwise.
    // The session's client encoding comes after the string and wins over its own: the program
    // reads and writes every text as UTF-8, and a startup parameter outranks the database's
    // and the role's defaults, PGCLIENTENCODING and a client_encoding in the string's options.
    // A kind of session asked for here comes after the string and wins over its own.
    const char* const keywords[] = {"keepalives",       "keepalives_idle",
                                    "keepalives_interval", "keepalives_count",
                                    "fallback_application_name", "dbname", "client_encoding",
                                    sessionAttributes ? "target_session_attrs" : nullptr,
                                    nullptr};
    const char* const values[] = {"1",         "60", "10", "6", FallbackApplicationName,
                                  connectionString.c_str(), SessionClientEncoding,
                                  sessionAttributes, nullptr};
    PGconn* handle = PQconnectStartParams(keywords, values, 1);
    result.Handle = handle;
    // A string libpq refuses before it tries any server (a value it cannot read, a service
    // that is not defined) is refused the same way every time.
    result.Final = handle && PQstatus(handle) == CONNECTION_BAD;
    if (!handle || PQstatus(handle) == CONNECTION_BAD)
        return result;
    PQsetErrorVerbosity(handle, PQERRORS_VERBOSE);
    const int seconds = ConnectTimeoutSeconds(connectionString);
    std::string address = CurrentAddress(handle);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    // Set when the address's time ran out and its socket was shut: libpq then fails it at once
    // (or goes on to the next address). Should it not, the attempt ends after a short grace.
    bool cut = false;
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
        const std::string current = CurrentAddress(handle);
        if (current != address) {
            address = current;
            deadline = Clock::now() + std::chrono::seconds(seconds);
            cut = false;
        }
        pollfd descriptor{PQsocket(handle),
                          static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT),
                          0};
        if (descriptor.fd >= 0) {
            int wait = -1;
            if (seconds > 0)
                wait = static_cast<int>(std::clamp<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count(),
                    0, INT_MAX));
            const int ready = ::poll(&descriptor, 1, wait);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                if (cut)
                    break;
                ::shutdown(descriptor.fd, SHUT_RDWR);
                cut = true;
                deadline = Clock::now() + std::chrono::seconds(1);
                continue;
            }
        }
        polling = PQconnectPoll(handle);
    }
    PQsetErrorVerbosity(handle, PQERRORS_DEFAULT);
    result.Connected = polling == PGRES_POLLING_OK;
    if (!result.Connected && cut) {
        result.TimedOut = true;
        const char* host = PQhost(handle);
        const char* port = PQport(handle);
        result.TimeoutText = "connection to server at \"" + std::string(host ? host : "") +
                             "\", port " + (port ? port : "") + " failed: no answer within " +
                             std::to_string(seconds) + " s\n";
    }
    return result;
}

std::string ConnectFailureSqlState(PGconn* handle) {
    if (!handle || PQstatus(handle) != CONNECTION_BAD)
        return std::string();
    // The verbose form of a server's error: "<severity>:  <SQLSTATE>: <message>".
    const std::string text = PQerrorMessage(handle);
    for (const char* severity : Severities) {
        const size_t at = text.find(severity);
        if (at == std::string::npos)
            continue;
        const size_t start = at + std::char_traits<char>::length(severity);
        if (IsSqlState(text, start))
            return text.substr(start, 5);
    }
    return std::string();
}

namespace {

// Whether the server's answer to a startup packet would be the same next time: every FATAL with
// an SQLSTATE is, but a connection it could not take now (08, the pooler's errors among them),
// a lack of resources such as too many connections (53), a server starting up or shutting
// down (57) and an error of the server's system or its own (58, XX).
bool IsFinalServerState(const std::string& state) {
    static const char* const Passing[] = {"08", "53", "57", "58", "XX"};
    for (const char* kind : Passing)
        if (state.starts_with(kind))
            return false;
    return true;
}

// Whether libpq's failure of one address is a refusal on the client's side that another attempt
// would repeat: TLS the string demands and the server does not offer, a certificate or key
// that is missing or does not verify, channel binding the server did not do, an address it
// cannot read, no password where the server asks for one, GSSAPI encryption demanded and
// impossible, a socket owner other than the one required, or a server that is not of the
// kind target_session_attrs asks for. A TLS link that broke on the way ("SSL SYSCALL error",
// "SSL connection has been closed unexpectedly"), a connection refused, reset or unanswered
// names none of these and is tried again.
bool IsFinalClientRefusal(const std::string& text) {
    static const char* const Final[] = {"but SSL was required",
                                        "certificate",
                                        "private key",
                                        "channel binding",
                                        "could not parse network address",
                                        "no password supplied",
                                        "GSSAPI encryption required",
                                        "GSSAPI encryption, but it was required",
                                        "requirepeer",
                                        "session is read-only",
                                        "session is not read-only",
                                        "server is in hot standby mode",
                                        "server is not in hot standby mode"};
    for (const char* reason : Final)
        if (text.find(reason) != std::string::npos)
            return true;
    return false;
}

// Whether the failure of one address, as libpq wrote it, is permanent.
bool IsFinalAddressFailure(const std::string& text) {
    for (const char* severity : Severities) {
        const size_t at = text.find(severity);
        if (at == std::string::npos)
            continue;
        const size_t start = at + std::char_traits<char>::length(severity);
        return IsSqlState(text, start) && IsFinalServerState(text.substr(start, 5));
    }
    return IsFinalClientRefusal(text);
}

}  // namespace

bool IsFinalConnectFailure(PGconn* handle) {
    if (!handle || PQstatus(handle) != CONNECTION_BAD)
        return false;
    // libpq writes the failure of each address it tried as "connection to server ... failed:
    // <reason>" and what the server said after it. The attempt failed for good when every
    // address did: one that may answer next time (a primary that restarts behind a standby)
    // is asked again.
    const std::string text = PQerrorMessage(handle);
    const std::string next = "\nconnection to server ";
    size_t start = 0;
    for (size_t end = text.find(next); end != std::string::npos;
         start = end + 1, end = text.find(next, start))
        if (!IsFinalAddressFailure(text.substr(start, end - start)))
            return false;
    return IsFinalAddressFailure(text.substr(start));
}

std::string ReadOnlySettingText(const std::string& source) {
    if (source.empty())
        return std::string();
    const std::string where = source == "database"             ? "for the database"
                              : source == "user"               ? "for the role"
                              : source == "database user"      ? "for the role in the database"
                              : source == "client"             ? "in the connection's options"
                              : source == "configuration file" ? "in the server's configuration"
                                                               : "(" + source + ")";
    return " (default_transaction_read_only is on " + where + ")";
}

std::string ReadOnlyCause(const std::string& connectionString) {
    const ConnectResult attempt = ConnectOnce(connectionString, "any");
    const std::unique_ptr<PGconn, void (*)(PGconn*)> handle(attempt.Handle, PQfinish);
    if (!attempt.Connected || PQsetnonblocking(handle.get(), 1) != 0)
        return std::string();
    const uint32_t bound = ConnectBoundMs(connectionString);
    const std::unique_ptr<PGresult, void (*)(PGresult*)> answer(
        AnswerWithin(handle.get(),
                     "SELECT CASE WHEN pg_is_in_recovery() THEN 1 "
                     "WHEN current_setting('transaction_read_only') = 'on' THEN 2 ELSE 0 END, "
                     "CASE WHEN current_setting('default_transaction_read_only') = 'on' THEN "
                     "(SELECT source FROM pg_settings WHERE name = 'default_transaction_read_only') "
                     "ELSE '' END",
                     bound),
        PQclear);
    if (PQresultStatus(answer.get()) != PGRES_TUPLES_OK || PQntuples(answer.get()) != 1)
        return std::string();
    const std::string state = PQgetvalue(answer.get(), 0, 0);
    if (state == "1")
        return "the server is a standby in recovery";
    if (state == "2")
        return "its sessions are read-only" + ReadOnlySettingText(PQgetvalue(answer.get(), 0, 1));
    return std::string();
}

std::string ConnectFailureText(PGconn* handle) {
    std::string text = handle ? PQerrorMessage(handle) : "";
    for (size_t at = text.find("LOCATION:  "); at != std::string::npos;
         at = text.find("LOCATION:  ", at)) {
        const size_t end = text.find('\n', at);
        text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    return text;
}

std::string ConnectFailureReason(const std::string& text) {
    std::string reached;  // what libpq met on its way to the server, for the last address
    std::string first;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        for (const char* severity : Severities) {
            const size_t at = line.find(severity);
            if (at == std::string::npos)
                continue;
            size_t message = at + std::char_traits<char>::length(severity);
            if (IsSqlState(line, message))
                message += 6;
            return Trimmed(line.substr(message));
        }
        const size_t failed = line.rfind("failed: ");
        if (failed != std::string::npos && !Trimmed(line.substr(failed + 8)).empty())
            reached = Trimmed(line.substr(failed + 8));
        if (first.empty())
            first = Trimmed(line);
    }
    return reached.empty() ? first : reached;
}

}  // namespace CMSDB::PostgreSQL::Detail
