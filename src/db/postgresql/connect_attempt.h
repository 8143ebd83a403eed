#pragma once
// One attempt to connect to a PostgreSQL server, and what its failure says about trying again.
// The attempt asks libpq for its verbose texts, which carry the server's SQLSTATE, so that a
// refusal the server will repeat (class 28, authentication, and 3D000, no such database) is told
// from a server that cannot be reached; the texts handed on keep the server's reason and drop
// libpq's source location. Runs on the calling thread, blocking like PQconnectdb.
#include <libpq-fe.h>

#include <string>

namespace CMSDB::PostgreSQL::Detail {

// A new connection handle for the libpq connection string, connected or failed (as
// PQconnectdb's); null only when libpq cannot allocate one.
PGconn* ConnectOnce(const std::string& connectionString);

// The SQLSTATE the server gave for a failed connection ("28P01"), empty when the failure did not
// come from the server.
std::string ConnectFailureSqlState(PGconn* handle);

// Whether a failed connection is refused for good: asking again would only repeat the refusal
// (and count towards the server's lock-out of failed logins).
bool IsFinalConnectFailure(PGconn* handle);

// The handle's error text without libpq's "LOCATION:" lines.
std::string ConnectFailureText(PGconn* handle);

}  // namespace CMSDB::PostgreSQL::Detail
