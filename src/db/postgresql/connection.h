#pragma once
// The PostgreSQL client connection interfaces and their libpq implementation. A connection opens
// with a libpq connection string, loads the server's type map (shared with every recordset it
// makes), sends its session settings, nests transactions with savepoints and runs texts,
// parameterized and inlined queries. Every failure is a thrown Common::Error. A connection has
// no lock: it and its recordsets are used by one thread at a time.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "db/postgresql/liveness_probe.h"
#include "db/postgresql/query.h"
#include "db/postgresql/recordset.h"
#include "db/postgresql/type_map.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libpq-fe.h>

namespace DB {

class Transactable {
public:
    virtual ~Transactable() = default;
    // Nested transactions: the outermost level is a transaction, inner levels are savepoints.
    // Commit of the outermost level fails when the server rolled the transaction back (a
    // statement in it failed).
    virtual void BeginTransaction() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
};

}  // namespace DB

namespace CMSDB {

class Connection : public DB::Transactable, public Common::NonCopyable {
public:
    virtual void Close() = 0;
    virtual bool IsOpen() = 0;
};

namespace PostgreSQL {

class PGConnection : public CMSDB::Connection {
public:
    // A new connection, already open, to the same server and database as the same user.
    virtual std::unique_ptr<PGConnection> Clone() = 0;
    // A null recordset slot means no rows are wanted; on success the slot receives the new
    // recordset, on failure it keeps what it held.
    virtual void Execute(const Common::String& sql, std::unique_ptr<Recordset>* recordset) = 0;
    virtual void Execute(const std::string& sql, std::unique_ptr<Recordset>* recordset) = 0;
    // The text and the parameters travel apart (results in text form). A null query does nothing.
    virtual void ExecuteParameterized(const std::shared_ptr<Query>& query,
                                      std::unique_ptr<Recordset>* recordset) = 0;
    // The parameters are written into the text as literals first (InlineParameters).
    virtual void ExecuteInlined(const std::shared_ptr<Query>& query,
                                std::unique_ptr<Recordset>* recordset) = 0;
    // Connects (closing any current handle first), retrying a failed connection unless the
    // server rejected the login or has no such database or role, then loads the type map and
    // sends the session settings. Each attempt has a connect timeout (connect_attempt.h). A
    // failure that ends the attempts raises 0x007F0064 whose cause carries the ConnectFailure
    // (FindConnectFailure).
    virtual void Open(const Common::String& connectionString) = 0;
    // Empty before the first successful load.
    virtual std::shared_ptr<TypeMap> GetTypeMap() = 0;
    // With false, parameters other than bytea are sent without a type and the server infers it.
    virtual void SetSendParameterTypes(bool send) = 0;
    // The query as ExecuteInlined sends it: its parameters written into the text as literals.
    virtual std::string InlinedText(const std::shared_ptr<Query>& query) = 0;
    // Sends the statements (one each, no rows wanted) together without waiting for each answer
    // (libpq's pipeline mode), then reads the answers: the first failure is thrown, and the
    // statements after it are not run.
    virtual void ExecutePipelined(const std::vector<std::string>& statements) = 0;
    // As ExecutePipelined, for statements that give back rows: results gets one recordset per
    // statement that succeeded, in order, before the first failure is thrown (so that its size
    // names the failed statement). Sent as a write, inside the caller's open transaction. The
    // default runs the statements one after the other.
    virtual void ExecutePipelinedRows(const std::vector<std::string>& statements,
                                      std::vector<std::unique_ptr<Recordset>>& results);
    // Begins that many transaction levels and runs the statements in the innermost as
    // ExecutePipelined does; the BEGIN and SAVEPOINT statements travel in the statements'
    // pipeline. When a statement fails, the levels begun are left open (and the transaction
    // failed) for the caller's rollback.
    virtual void BeginAndExecutePipelined(const std::vector<std::string>& statements,
                                          uint32_t levels = 1) {
        for (uint32_t i = 0; i < levels; ++i)
            BeginTransaction();
        ExecutePipelined(statements);
    }
    // Queued execution for writers that need no answer per statement: Queue keeps the query's
    // inlined text; every other operation of the connection first sends what is queued
    // (FlushQueued), and a failure of the queued statements is thrown there. A rollback drops
    // what is queued unsent. The default sends at once.
    virtual void Queue(const std::shared_ptr<Query>& query) { ExecuteInlined(query, nullptr); }
    // Queue for an INSERT of one VALUES row: inside a transaction, the rows queued for the same
    // table and columns between two other statements are sent as multi-row INSERTs (a failing
    // row fails its transaction either way). Statements of any other shape are sent as queued.
    // Inside a transaction, rows of an INSERT that names its columns and whose values are plain
    // placeholders ($n, or CAST($n AS TEXT) of a text, number, uuid or bytea) travel by COPY
    // instead, one COPY per table and flush, so the table must have no rules (COPY runs its
    // triggers and constraints, never its rules).
    virtual void QueueRow(const std::shared_ptr<Query>& query) { Queue(query); }
    virtual void FlushQueued() {}
    // Runs the COPY ... FROM STDIN statement with the lines of its rows in COPY's text format
    // (each ending in a newline); one refused row fails the whole statement.
    virtual void CopyRows(const std::string& statement, const std::string& lines) = 0;
    // CopyRows in steps, so that the server reads the first rows while the caller makes the
    // next: StartCopy runs the COPY ... FROM STDIN statement (false when it answered without
    // waiting for rows), PutCopyRows sends lines (waiting only while the server is behind; a
    // failure to send is raised by EndCopy), EndCopy ends the COPY and raises its failure. While
    // a COPY is open nothing else may be sent on the connection; CancelCopy ends it as failed,
    // storing none of its rows and leaving the transaction failed for the caller's rollback. The
    // default StartCopy raises the statement's failure: it runs no COPY.
    virtual bool StartCopy(const std::string& statement);
    virtual void PutCopyRows(const std::string& lines);
    virtual void EndCopy();
    virtual void CancelCopy();
    // Runs the text (statements separated by semicolons, no rows wanted) and waits at most that
    // many milliseconds for the server's answer. false, with the reason in failure, when a
    // statement failed or no answer came in time; a link left waiting is closed. The default
    // runs the text without a bound.
    virtual bool ExecuteWithin(const std::string& text, uint32_t milliseconds,
                               Common::Error& failure);
    // From now on (on every link that replaces this one too), a wait of the connection that has
    // had no sign of its server for that many milliseconds, fewer than its bound, asks the server
    // once, as the bound's probe does, whether its backend waits for a lock that another session
    // holds, or for a remote answer while another session waits for a lock it holds, and tells
    // such a wait at once (ServerWaitObserver) with the line the bound's probe would tell; whatever else this early probe finds changes nothing, the bound's probe judges
    // the link as ever. 0 asks at the bound only, as every connection does unless told. The
    // default does nothing.
    virtual void TellLockWaitsAfter(uint32_t milliseconds) { (void)milliseconds; }
    // Ends the connection's use for good, from any thread: its statement in flight, if one is, is
    // cancelled (CancelStatementOf) and its wait ends at once, whatever the server answers (a
    // stopped one included), and every later statement fails at once; each failure has why as
    // its cause. The default does nothing.
    virtual void EndStatements(const Common::Error& why) { (void)why; }
};

// How long a connection waits for any sign of its server (an answer, or room taken for what it
// sends) before it asks the server whether its backend still works for it (liveness_probe.h):
// every statement, every COPY and every result has this bound. A backend that works or waits
// (for a lock, a sort, an index) keeps the link, which asks again after each such while; a
// server that cannot be reached within the probe's bound, a backend that is gone, and one that
// answered what the link waits for (the answer was lost on the way), give the link up: its
// socket is shut, as a crashed server leaves it, and it counts as broken (not open) from then
// on. A probe that cannot tell keeps the link for UncertainBoundMs. A hard limit of a statement
// is the server's own (statement_timeout, lock_timeout).
inline constexpr uint32_t AnswerBoundMs = 60000;

// The bound of the probe's connect and statement together.
inline constexpr uint32_t ProbeBoundMs = 10000;

// How long the connections that tell another session's lock at once (TellLockWaitsAfter) wait
// without a sign before they ask.
inline constexpr uint32_t LockWaitToldMs = 1000;

// How long a link waits while its server answers the probe but the probe cannot tell whether
// the link's backend works (a pooler that may have moved the link to another backend, a server
// that does not show what its backends do, a probe refused, a statement its backend has not
// yet read): 30 minutes, as a lock may be
// waited for that long. Then the link is given up.
inline constexpr uint32_t UncertainBoundMs = 30 * 60 * 1000;

// What a probe found about a statement the server still works on or waits with: the server, the
// database, the statement, how long the link has waited for it, and what the server says
// ("it waits for a lock held by process 1234 (application 'psql', client 127.0.0.1)"). With
// GivenUp the link was given up instead, and Finding is the whole cause.
struct ServerWait {
    Common::String Host;
    Common::String Port;
    Common::String Database;
    // One line, its secrets masked (Common::HideSecrets) before it was cut to 120 characters.
    Common::String Statement;
    uint64_t WaitedMs = 0;
    Common::String Finding;
    bool GivenUp = false;
};

// Told when a link keeps waiting for its server after a probe: on the first probe of a wait (an
// early probe's only when it finds another session's lock, or a remote answer waited for while
// another session waits for the backend's lock: TellLockWaitsAfter) and then at most
// once every three bounds; and whenever a link is given up. On the thread that
// waits. Process-wide, set by the
// program (an empty function: none); the observer must not throw.
using ServerWaitObserver = std::function<void(const ServerWait&)>;
void SetServerWaitObserver(ServerWaitObserver observer);

// The statement that asks the server which database a session is in: its system identifier
// (made when the database cluster was created, the same for every address it listens on) and
// the database's name, as one text "<system identifier>/<name>". pg_control_system() may be
// called by every role unless an administrator revoked it.
inline constexpr const char* DatabaseIdentityQuery =
    "SELECT system_identifier::text || '/' || current_database() FROM pg_control_system()";

// A new libpq connection, not yet open.
std::unique_ptr<PGConnection> CreateConnection();

// A failed connection attempt of Open: the server, database and user libpq tried (with its
// defaults filled in) and why the attempt failed.
struct ConnectFailure {
    Common::String Host;
    Common::String Port;
    Common::String Database;
    Common::String User;
    // One line: the server's message ("password authentication failed for user "x"") or what
    // kept the server out of reach ("Connection refused", "no answer within 10 s").
    Common::String Reason;
    uint32_t Attempt = 0;
    uint32_t Attempts = 0;
    // The server or libpq refused the string for good (IsFinalConnectFailure): no attempt
    // follows.
    bool Refused = false;
};

// Told of every failed attempt of an Open that another attempt follows, on the thread that
// opens, before the pause. Process-wide, set by the program (an empty function: none); the
// observer must not throw.
using ConnectRetryObserver = std::function<void(const ConnectFailure&)>;
void SetConnectRetryObserver(ConnectRetryObserver observer);

// The failure that ended an Open, found anywhere in the error's cause chain; false when the
// chain holds none.
bool FindConnectFailure(const Common::Error& error, ConnectFailure& failure);

namespace Detail {

// How Open tries to connect, and the server version it acts on. Process-wide, so that tests can
// shorten the retries of connections made deep inside other classes; production code never
// changes them.
struct OpenSettings {
    uint32_t Attempts = 30;
    uint32_t PauseMs = 3000;
    // 0: ask the server ("SHOW server_version_num"); otherwise act as if it answered this.
    int32_t ServerVersion = 0;
};
OpenSettings GetOpenSettings();
void SetOpenSettings(const OpenSettings& settings);

// The bound of the connections opened from now on (AnswerBoundMs unless a test shortens it).
// Process-wide; production code never changes it.
uint32_t GetAnswerBoundMs();
void SetAnswerBoundMs(uint32_t milliseconds);

// The probe's bound of the connections opened from now on (ProbeBoundMs unless a test shortens
// it). Process-wide; production code never changes it.
uint32_t GetProbeBoundMs();
void SetProbeBoundMs(uint32_t milliseconds);

// The bound of the probes that cannot tell of the connections opened from now on
// (UncertainBoundMs unless a test shortens it). Process-wide; production code never changes it.
uint32_t GetUncertainBoundMs();
void SetUncertainBoundMs(uint32_t milliseconds);

// Whether a connection made by CreateConnection was given up because its server gave no sign of
// life within the bound and the probe found it gone.
bool WentSilent(PGConnection& connection);

// What tells the database a connection made by CreateConnection reached, as its server tells
// it: "<system identifier>/<database name>" (DatabaseIdentityQuery), one value for every
// spelling of the server (its socket directory, 127.0.0.1, ::1, a host name, an explicit port)
// and every role. Asks the server, one statement outside any transaction: call it once, right
// after the link opens. A server that does not answer the question (pg_control_system() missing
// or not granted to the role) is known by the client's view instead:
// "client:<address>|<port>|<database>". Empty for any other connection, or while it is not open.
std::string DatabaseKey(PGConnection& connection);

// The session settings statements Open sends to a server of that version, in order: the server's
// idle-session timeouts among them are set off for the session.
std::vector<std::string> SettingsStatements(int32_t serverVersion);

// libpq's transaction status of a connection made by CreateConnection (PQTRANS_UNKNOWN for any
// other connection, or one without a handle): tells a link that answers with an error inside a
// failed transaction from one that no longer answers.
PGTransactionStatusType TransactionStatus(PGConnection& connection);

// Whether an open connection made by CreateConnection talks to its server's backend itself: the
// backend the server names through the link is the one libpq learned at the login. false
// through a pooler (libpq's number is the pooler's own), for a server that did not tell, and
// for any other connection or one that is not open.
bool ReachesServerDirectly(PGConnection& connection);

// What a second session with the parameters of an open connection made by CreateConnection,
// to the address it reached, found within boundMs (AskSecondSession in liveness_probe.h);
// Failed for any other connection, or one that is not open.
SecondSession AskSecondSession(PGConnection& connection, uint32_t boundMs);

// Shuts the socket of a connection made by CreateConnection without telling libpq, as a server
// that crashed leaves it: the next statement fails and finds the link gone. For tests' seams.
void CutLink(PGConnection& connection);

}  // namespace Detail
}  // namespace PostgreSQL
}  // namespace CMSDB
