#include "db/postgresql/connect_attempt.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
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

ConnectResult ConnectOnce(const std::string& connectionString) {
    ConnectResult result;
    // TCP keepalives, unless the string sets its own: a server whose host went away is found out
    // by the system's probes even while the connection waits for nothing. The string's own pairs
    // come last, so they win. The sessions are named after the program in pg_stat_activity
    // unless the string's application_name or PGAPPNAME names them otherwise.
    const char* const keywords[] = {"keepalives",       "keepalives_idle",
                                    "keepalives_interval", "keepalives_count",
                                    "fallback_application_name", "dbname",
                                    nullptr};
    const char* const values[] = {"1",         "60", "10", "6", FallbackApplicationName,
                                  connectionString.c_str(), nullptr};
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

bool IsFinalConnectFailure(PGconn* handle) {
    const std::string state = ConnectFailureSqlState(handle);
    if (state.starts_with("28") || state == "3D000")
        return true;
    if (!handle || PQstatus(handle) != CONNECTION_BAD || !state.empty())
        return false;
    // What libpq itself refuses on the client's side, whatever the server's state: TLS the
    // string demands and the server does not offer, a certificate or key that is missing or
    // does not verify, channel binding the server did not do, an address it cannot read, no
    // password where the server asks for one, GSSAPI encryption demanded and impossible, a
    // socket owner other than the one required. A TLS link that broke on the way ("SSL SYSCALL
    // error", "SSL connection has been closed unexpectedly") names none of these and is tried
    // again.
    static const char* const Final[] = {"but SSL was required",
                                        "certificate",
                                        "private key",
                                        "channel binding",
                                        "could not parse network address",
                                        "no password supplied",
                                        "GSSAPI encryption required",
                                        "GSSAPI encryption, but it was required",
                                        "requirepeer"};
    const std::string text = PQerrorMessage(handle);
    for (const char* reason : Final)
        if (text.find(reason) != std::string::npos)
            return true;
    return false;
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
