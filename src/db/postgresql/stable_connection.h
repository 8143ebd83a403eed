#pragma once
// The reconnecting PostgreSQL connection: a PGConnection over a libpq connection that it
// replaces, opened anew with the same connection string, when a statement fails because the
// link is gone. Outside a transaction the failed statement is then sent once more; inside one
// the transaction is lost with the old link, so the statement's error is raised as 0x007F000B
// and the transaction stays failed until the caller has ended every level of it. The BEGIN of an
// outermost level waits for the transaction's first statement and travels with it (sent again on
// a new link when the old one is gone, as nothing of the transaction ran before), so a
// transaction that sends nothing costs no round trip and its end sends nothing.
// A link replaced while commits it, or any other link of the same database (as the server
// tells it: Detail::DatabaseKey, asked once when the link opens), had acknowledged were not known durable (see
// MakeCommitsDurable) may have taken them along, and what the callers write next may build on
// them (ids they believe stored): from then on the connection sends nothing again on a new link
// and every link of the database refuses every write with 0x007F000B, while any of them lives;
// reads go on. A link given up because its server gave no sign of life within the connections'
// bound (AnswerBoundMs) counts as such a link whatever it had committed. Owned through shared pointers (a Data::
// connection and its commands share one); one thread at a time, the recursive mutex only guards
// the swap of the current connection.
#include "db/postgresql/connection.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace CMSDB::PostgreSQL {

// A new reconnecting connection, not yet open.
std::shared_ptr<PGConnection> CreateStableConnection();

// The database an open connection reached, as its server tells it (Detail::DatabaseKey): one
// value whatever spelling of the server or role reached it. A reconnecting connection gives
// what its server said when it opened (its links' trust is kept by this value); any other
// connection is asked now. Empty while the connection is not open.
std::string DatabaseIdentity(PGConnection& connection);

// Sessions commit asynchronously: the server answers COMMIT before the commit is on its disk, and
// a server that crashes then loses commits it acknowledged. How many times, process-wide, a
// reconnecting connection may have lost acknowledged commits: it replaced a broken link, or,
// closing after writes, could not make its last commits durable (with one synchronous commit,
// which puts every earlier commit of the server on disk too). A caller that saw the count move
// cannot trust that its writes of that time are stored. Any thread.
uint64_t ReplacedLinkCount();

// How long the durability step waits for a server unless told otherwise.
inline constexpr uint32_t DurableStepMs = 30000;

// The durability step for every reconnecting connection of the process: each that committed
// writes since its last durable point runs one synchronous commit; all of them together wait at
// most that many milliseconds (and no longer than the connections' bound) for their servers (a
// link left waiting is closed). A link that cannot make it counts
// as replaced and takes no more writes; a link of a database whose use the process ended
// (EndStatementsTo) is left out. Answers whether every link's commits are durable (false
// also for a link replaced earlier with commits not known durable, or in an open transaction).
// Call it while no other thread uses the connections: at a run's end, before its outcome.
bool MakeCommitsDurable(uint32_t milliseconds = DurableStepMs);

// What each transaction that wrote to a database must show inside itself, before its COMMIT,
// while a proof is set for the database: that the writer may still write there (a copy's hold on
// its target). The statements are sent in the transaction, in order, and the first value of the
// last one's answer must be Expected; else the transaction is rolled back and Commit raises what
// Refused answers (called on the committing thread, with no lock of the connections held). A
// statement that fails rolls the transaction back and its failure is raised. Only outermost
// transactions that sent statements that may write are asked; statements outside a transaction
// are not.
struct WriteProof {
    std::vector<std::string> Statements;
    std::string Expected;
    std::function<Common::Error()> Refused;
};

// Sets the proof that the transactions of every reconnecting connection of the database (by its
// DatabaseIdentity) show from now on; null removes it. Any thread.
void SetWriteProof(const std::string& database, std::shared_ptr<const WriteProof> proof);

// Ends, for good, the process's use of the database (by its DatabaseIdentity): each reconnecting
// connection's link there ends its statements (PGConnection::EndStatements: the statement in
// flight cancelled, the wait over at once whatever the server answers), and no link there is
// opened or replaced from now on; every failure that follows has why as its cause. A copy whose
// hold on its target was lost so ends its writes at once. Any thread.
void EndStatementsTo(const std::string& database, const Common::Error& why);

namespace Detail {

// A test's hold on the moments a reconnecting connection writes: called on the connection's
// thread before each send of statements or rows that may write (Send), before the proof of the
// target's hold in each outermost transaction that wrote (Prove) and before that transaction's
// COMMIT (Commit), with the count of such moments of that kind in the process (1 for the first). The seam may block. Answering true at a Commit loses the commit
// as a server that crashed after acknowledging it would: the transaction is rolled back, the
// caller is told it committed, and the link's socket is shut (CutLink). Production code never sets one; an empty
// function removes it.
enum class WriteMoment { Send, Prove, Commit };
using WriteSeam = std::function<bool(WriteMoment moment, uint64_t count)>;
void SetWriteSeam(WriteSeam seam);

// What a transaction queued: an inlined statement (Text), or rows. An inlined row (Row set, Copy
// null) is one "INSERT INTO ... VALUES (...)" in Text; rows that travel by COPY share one entry
// per table while nothing else comes between them: its COPY statement in Copy, their lines (COPY's
// text format, each ending in a newline) in Lines, in their queued order.
struct QueuedStatement {
    std::string Text;
    const std::string* Copy = nullptr;
    std::string Lines;
    bool Row = false;
};

// What a flush sends, in order: statements in one pipeline, or (Copy set) one COPY with the lines
// of its rows.
struct FlushStep {
    std::vector<std::string> Statements;
    std::string Copy;
    std::string Lines;
};

// The queued statements as a transaction sends them: each run of rows (Row set) between
// statements of other kinds becomes, per table in the order each first appears, one COPY of its
// rows or INSERTs of up to 50 rows, rows in their queued order; every other statement stays as it
// is, in its place. The lines of a table's only entry in a run move into its step.
std::vector<FlushStep> PlanFlush(std::vector<QueuedStatement>& queued);

// How the rows of one INSERT text travel by COPY: its COPY statement, and per column the index
// of the parameter that fills it.
struct CopyLayout {
    std::string Copy;
    std::vector<size_t> Parameters;
};

// The layout of a one-row INSERT "INSERT INTO t(columns) VALUES (...)" whose values are each $n,
// or CAST($n AS TEXT): false for any other query, whose rows then travel as inlined INSERTs.
bool MakeCopyLayout(const std::string& text, CopyLayout& layout);

// Appends the row's line (ending in a newline) when the literal of each of its parameters reads
// the same way in COPY (texts, uuids, bytea, integers written as the server writes them, NULL);
// otherwise false, with line unchanged.
bool AppendCopyRow(const CopyLayout& layout, const ParameterList& parameters, const TypeMap& types,
                   std::string& line);
}  // namespace Detail

}  // namespace CMSDB::PostgreSQL
