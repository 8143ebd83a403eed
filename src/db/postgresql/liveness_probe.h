#pragma once
// The liveness probe of a link that has heard nothing from its server for a while: a short
// session of its own, with one bound for its connect and its one statement, asks the server
// what the link's backend does (pg_stat_activity for its process, the locks it waits for and
// who holds them, the progress views of VACUUM, ANALYZE, CREATE INDEX and COPY). The backend is
// the one the link learned through itself when it opened (its process id and start time), so a
// pooler's own number or a process id reused after a restart is never taken for it.
// Three verdicts: the backend works or waits (the link waits too); the server is out of reach,
// the backend is gone, or it answered and the answer did not arrive (the link is given up); or
// the server answers but the probe cannot tell (a pooler that may have moved the link, a
// server that does not show what its backends do, a refusal of the probe's own session): the
// link waits, up to a bound of its own. The probe's session is plain libpq: it takes no part in
// any connection's holds, reconnects or trust. Stateless; any thread.
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace CMSDB::PostgreSQL::Detail {

// The backend of a link as the server named it through the link itself when it opened.
// Learned false when the server did not answer that: the probe then matches the number libpq
// knows, and cannot tell when it finds no such process.
struct BackendIdentity {
    bool Learned = false;
    int Pid = 0;
    // Microseconds since 1970 as the server counts them: the backend's start, and the start of
    // the server that runs it.
    std::string BackendStart;
    std::string ServerStart;
};

// The statement that learns it: the process id, the two starts, and the session's
// statement_timeout and lock_timeout (0 when the session has none).
inline constexpr const char* BackendIdentityQuery =
    "SELECT pg_backend_pid(), (extract(epoch FROM a.backend_start) * 1000000)::bigint, "
    "(extract(epoch FROM pg_postmaster_start_time()) * 1000000)::bigint, "
    "(current_setting('statement_timeout') NOT IN ('0', '0ms'))::int, "
    "(current_setting('lock_timeout') NOT IN ('0', '0ms'))::int "
    "FROM pg_stat_activity a WHERE a.pid = pg_backend_pid()";

// What the link sent and heard in the exchange it waits on. Texts as the server shows a
// statement: the whole text of a simple query, each statement of a pipeline.
struct Exchange {
    // When the link began to send it.
    std::chrono::steady_clock::time_point SentAt;
    // Its first and last statement, and the statement the backend ran last before it (what the
    // server shows while the backend has not read the exchange).
    std::string First;
    std::string Last;
    std::string Previous;
    // Something of it was answered (a result, a COPY's start): the backend has read it.
    bool Heard = false;
};

enum class Verdict { Alive, Uncertain, Gone };

// What the probe found.
struct BackendProbe {
    Verdict Found = Verdict::Alive;
    // One line. Gone: why, following "found that" ("the server gave the probe no answer within
    // 10000 ms"). Otherwise what the server says, following "the server says" ("it waits for a
    // lock on t held by process 1234 (application 'psql', client 127.0.0.1)", "its backend
    // process 77 has not yet read the statement"); Uncertain says that the probe cannot tell (a
    // statement the backend has not yet read counts as such).
    std::string Finding;
    // The statement the backend runs as the server names it (empty when the probe learned
    // none).
    std::string Statement;
    // Gone because the backend has answered the exchange: the answer may still reach the link
    // while the probe asks.
    bool Answered = false;
    // Alive because the backend waits for a lock that another session or a prepared transaction
    // holds; Finding names the lock and its holders.
    bool Blocked = false;
    // Alive while it waits for a remote answer (a foreign table's, dblink's) and another session
    // waits for a lock it holds: neither may end until one of them is ended, which the server
    // does not see as a deadlock. Finding names that session; the probe signals none.
    bool WaitedOn = false;
};

// Asks the server of the open link about the link's backend (identity) and the exchange the link
// waits on. A backend idle since it read the exchange has answered it. Waits at most boundMs
// for the probe's connect and statement together. The probe only reads: it signals no session.
BackendProbe ProbeBackend(PGconn* link, const BackendIdentity& identity, const Exchange& exchange,
                          uint32_t boundMs);

// Sends the statement on the open session, which does not block, and waits for its answer at
// most boundMs: the answer (the caller's to clear), or null when none came in time or the
// statement could not be sent.
PGresult* AnswerWithin(PGconn* session, const char* statement, uint32_t boundMs);

// What a second session to the server of an open link found: an answer to a trivial statement
// within the bound; no session or no answer within it (a pooler whose server connections are
// all taken, the link's own among them, makes the session wait for one); or a failure of its
// own, which says nothing of the link's path (a refusal, a connection that broke).
enum class SecondSession { Answered, Unanswered, Failed };

// Opens a second session with the link's parameters to the address and port the link reached
// and asks it "SELECT 1", within boundMs for the connect and the statement together.
SecondSession AskSecondSession(PGconn* link, uint32_t boundMs);

// Whether the server's text of a statement (cut at track_activity_query_size) is the text.
bool SameStatement(const std::string& shown, const std::string& text);

// Whether the TLS layer of the link holds input it has already read from the socket: the
// socket then shows nothing more while there is something to read.
bool TlsHoldsInput(PGconn* link);

}  // namespace CMSDB::PostgreSQL::Detail
