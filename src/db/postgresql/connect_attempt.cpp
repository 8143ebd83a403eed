#include "db/postgresql/connect_attempt.h"

#include <poll.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace CMSDB::PostgreSQL::Detail {
namespace {

// The "connect_timeout" the string or the environment sets, in seconds; 0 for none.
int ConnectTimeoutSeconds(const std::string& connectionString) {
    int seconds = 0;
    if (const char* variable = std::getenv("PGCONNECT_TIMEOUT"))
        seconds = std::atoi(variable);
    PQconninfoOption* options = PQconninfoParse(connectionString.c_str(), nullptr);
    if (!options)
        return seconds;
    for (PQconninfoOption* option = options; option->keyword; ++option)
        if (std::string(option->keyword) == "connect_timeout" && option->val)
            seconds = std::atoi(option->val);
    PQconninfoFree(options);
    return seconds;
}

}  // namespace

PGconn* ConnectOnce(const std::string& connectionString) {
    // libpq applies a connect timeout only inside its blocking connect, which then moves on to
    // the string's next host; with one set, that connect runs as before.
    if (ConnectTimeoutSeconds(connectionString) > 0)
        return PQconnectdb(connectionString.c_str());
    PGconn* handle = PQconnectStart(connectionString.c_str());
    if (!handle || PQstatus(handle) == CONNECTION_BAD)
        return handle;
    PQsetErrorVerbosity(handle, PQERRORS_VERBOSE);
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
        pollfd descriptor{PQsocket(handle),
                          static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT),
                          0};
        if (descriptor.fd >= 0 && ::poll(&descriptor, 1, -1) < 0 && errno == EINTR)
            continue;
        polling = PQconnectPoll(handle);
    }
    PQsetErrorVerbosity(handle, PQERRORS_DEFAULT);
    return handle;
}

std::string ConnectFailureSqlState(PGconn* handle) {
    if (!handle || PQstatus(handle) != CONNECTION_BAD)
        return std::string();
    // The verbose form of a server's error: "<severity>:  <SQLSTATE>: <message>".
    const std::string text = PQerrorMessage(handle);
    for (const char* severity : {"FATAL:  ", "ERROR:  "}) {
        const size_t at = text.find(severity);
        if (at == std::string::npos)
            continue;
        const size_t start = at + std::char_traits<char>::length(severity);
        if (text.size() < start + 6 || text[start + 5] != ':')
            continue;
        const std::string state = text.substr(start, 5);
        bool valid = true;
        for (char c : state)
            valid = valid && (std::isdigit(static_cast<unsigned char>(c)) ||
                              std::isupper(static_cast<unsigned char>(c)));
        if (valid)
            return state;
    }
    return std::string();
}

bool IsFinalConnectFailure(PGconn* handle) {
    const std::string state = ConnectFailureSqlState(handle);
    return state.starts_with("28") || state == "3D000";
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

}  // namespace CMSDB::PostgreSQL::Detail
