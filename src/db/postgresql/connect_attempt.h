#pragma once
// One attempt to connect to a PostgreSQL server, and what its failure says about trying again.
// The attempt asks libpq for its verbose texts, which carry the server's SQLSTATE, so that a
// refusal the server will repeat (a login, role, database or setting it rejects) is told from a
// server that cannot be reached; the texts handed on keep the server's
// reason and drop libpq's source location. Each address the attempt tries has a connect timeout,
// so a server that accepts and never answers cannot hold the caller. Runs on the calling
// thread, blocking like PQconnectdb.
#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace CMSDB::PostgreSQL::Detail {

// The name of the program's sessions on the server (application_name) when neither the string
// nor PGAPPNAME sets one.
inline constexpr const char* FallbackApplicationName = "merrowick";

// The client encoding of every session the program opens, whatever the database, the role, the
// environment or the string would set: its texts are UTF-8. The probe's sessions take it with
// the rest of their link's parameters.
inline constexpr const char* SessionClientEncoding = "UTF8";

// A setting every session of the program sets for itself once it is connected, whatever the
// server, the database, the role, the connection's options or PGOPTIONS give new sessions: the
// program's statements read, write and prove by these values. Value is the text the server
// shows for it (current_setting); servers older than MinVersion do not know the setting or the
// value.
struct SessionSetting {
    const char* Name;
    const char* Value;
    int32_t MinVersion;
};

// The settings that change what the program's statements read, write or prove: doubles read
// back with every digit, dates and intervals in the forms the program reads, time stamps of
// a zone-bearing type spelled in UTC (the program reads them as UTC), texts in UTF-8, string
// literals without backslash escapes, byte strings in the form the program reads, each
// statement seeing what committed before it, as the program's writes and checks expect, names
// of types and objects quoted only where they need it (format_type and quote_ident give them as
// the checks read them), and a failed statement ending only itself, never the session (an object
// the target refuses is named and the others are written). The administrator's limits
// (statement_timeout, lock_timeout) are not among them.
inline constexpr SessionSetting SessionSettings[] = {
    {"bytea_output", "escape", 90000},
    {"DateStyle", "ISO, DMY", 0},
    {"IntervalStyle", "postgres", 80400},
    {"extra_float_digits", "3", 90000},
    {"TimeZone", "UTC", 0},
    {"client_encoding", SessionClientEncoding, 0},
    {"standard_conforming_strings", "on", 0},
    {"default_transaction_isolation", "read committed", 0},
    {"quote_all_identifiers", "off", 90000},
    {"exit_on_error", "off", 90100},
};

// What the server connections of a session start with (pg_settings' reset_val, rows of name and
// value) for the settings above that a pooler may not keep for the session (it keeps the client
// encoding, date style, time zone and string escapes itself) and whose other values change
// what the program's statements read or prove: byte strings read the same in either output form.
inline constexpr const char* SettingDefaultsQuery =
    "SELECT name, reset_val FROM pg_settings WHERE name IN ('extra_float_digits', "
    "'default_transaction_isolation', 'quote_all_identifiers', "
    "'exit_on_error')";

// Why a session through a pooler cannot be served, from what its server connections start with
// (SettingDefaultsQuery's rows) on a server of that version: doubles read with fewer digits than
// they hold (extra_float_digits below 1, or below 3 before version 12, which gives the shortest
// exact text from 1 up), transactions at another isolation than read committed, every name
// quoted (quote_all_identifiers on), or a failed statement ending the session (exit_on_error
// on). Empty when every default means what the program's own setting does.
std::string UnkeptSettingReason(const std::vector<std::pair<std::string, std::string>>& defaults,
                                int32_t serverVersion);

// The connect timeout of an address when neither the string nor PGCONNECT_TIMEOUT sets one.
inline constexpr int DefaultConnectTimeoutSeconds = 10;

// The connect timeout, in seconds, of each address the string's attempt tries: its
// "connect_timeout", else PGCONNECT_TIMEOUT's, else the default. As libpq reads it: 0 or less
// waits without a bound, 1 is taken as 2.
int ConnectTimeoutSeconds(const std::string& connectionString);

// How long a wait that belongs to a connect of the string may last, in milliseconds: the connect
// timeout of one address (ConnectTimeoutSeconds), the default's where the string sets no bound,
// since such a wait must end. Every session that waits on a connect beside the attempts
// themselves (a second session's check, a read-only session's question) is bound by it.
uint32_t ConnectBoundMs(const std::string& connectionString);

// How one attempt ended. Handle is the caller's to finish; it is null only when libpq cannot
// allocate one. An attempt that ran out of time ends with a handle libpq may not see as
// failed: Connected tells.
struct ConnectResult {
    PGconn* Handle = nullptr;
    bool Connected = false;
    // The last address tried gave no answer within the timeout; TimeoutText says so in libpq's
    // form ("connection to server at ..., port ... failed: no answer within 10 s").
    bool TimedOut = false;
    std::string TimeoutText;
    // libpq refused the string before it tried a server: another attempt would only repeat it.
    bool Final = false;
};

// Connects with the libpq connection string. An address that does not answer within its
// timeout is given up (its socket shut, so that libpq goes on to the string's next address, as
// its own timeout does). sessionAttributes, when given, is the target_session_attrs the
// connection asks for instead of the string's.
ConnectResult ConnectOnce(const std::string& connectionString,
                          const char* sessionAttributes = nullptr);

// The SQLSTATE the server gave for a failed connection ("28P01"), empty when the failure did not
// come from the server.
std::string ConnectFailureSqlState(PGconn* handle);

// Whether a failed connection is refused for good: asking again would only repeat the refusal
// (and count towards the server's lock-out of failed logins). It is when every address the
// attempt tried refused for good: the server's fatal answer to the startup packet (a login,
// role or database it does not know, a setting or value of the string's options it rejects),
// save a connection it cannot take now (SQLSTATE classes 08, 53, 57, 58 and XX: too many
// connections, a server starting up or shutting down, a pooler's error); or libpq's own
// refusal on the client's side (TLS demanded and not offered, a certificate or key that is
// missing or fails to verify, no password where one is needed, GSSAPI encryption or a socket
// owner demanded and not met, a server not of the kind target_session_attrs asks for). A
// connection refused, reset or unanswered is not.
bool IsFinalConnectFailure(PGconn* handle);

// Where a read-only default of the server's sessions was set, from pg_settings' source of
// default_transaction_read_only: " (default_transaction_read_only is on for the database)";
// empty for an empty source.
std::string ReadOnlySettingText(const std::string& source);

// Why the server the string reaches gives read-only sessions, asked on a session of its own that
// asks for no kind of session (target_session_attrs=any): "the server is a standby in
// recovery", "its sessions are read-only (default_transaction_read_only is on for the
// database)"; empty when it cannot tell (no session, no answer, or a writable one).
std::string ReadOnlyCause(const std::string& connectionString);

// The handle's error text without libpq's "LOCATION:" lines.
std::string ConnectFailureText(PGconn* handle);

// The one line of a failure text that says why: the server's message without its severity and
// SQLSTATE ("password authentication failed for user "x""), or what libpq met on the way to
// the server ("Connection refused"), or the text's first line.
std::string ConnectFailureReason(const std::string& text);

}  // namespace CMSDB::PostgreSQL::Detail
