#pragma once
// The holds of the tool's runs on their stores, all locks of the tool's own: a copy's hold on
// its target, kept from before anything is opened until the target store is closed, and checked
// while the copy writes; and the hold of a store's opening against other runs opening a store in
// the same directory or PostgreSQL database. An SQLite file or directory is held with flock, a
// PostgreSQL database with advisory locks of a transaction a session of the hold keeps open.
// What a path to a database must give a hold (a session kept, a second session beside it) is
// checked here too.
#include "common/error.h"
#include "common/string.h"
#include "dml/api/connection_string_parser.h"
#include "migration/tool/tracer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Dml::Migration {

// The hold of a store's opening (see CreateStore): released when the result goes. Throws
// ErrorOpeningWaitEnded after the wait's bound, ErrorPathCannotHold for a path that cannot hold,
// and a server's connection error as opening the store would.
std::shared_ptr<void> HoldWhileOpening(const Dml::ConnectionStringValue& connection,
                                       Tracer* tracer);

// Another run of the tool kept opening a store in a directory or database of this one for
// longer than the wait allows.
inline constexpr uint32_t ErrorOpeningWaitEnded = 0x02AD0020;
// The path to a store's PostgreSQL database cannot give the run what it needs (CheckHoldPath);
// the message is the line that says so.
inline constexpr uint32_t ErrorPathCannotHold = 0x02AD0023;
// The line refusing a database reached through a pooler that hands out server connections
// statement by statement, where no transaction (the hold's, a check's) stays open.
Common::String PoolerLine(const Common::String& location);

// How long a second session of the run may wait for an answer through the path a hold's session
// took, while that session keeps its server connection: a pooler that has no other server
// connection for it within this is refused. 0: as long as a connect of the store's string may
// take (its connect_timeout, else PGCONNECT_TIMEOUT's, else 10 s).
inline constexpr uint32_t SecondSessionBoundDefaultMs = 0;

// A copy's hold on its target, taken before anything is opened and kept until the target store
// is closed (it must be released after that store): an exclusive lock (flock) on each SQLite
// file the connection string names, or its "config://" cores name (a missing file is created
// empty, as opening would create it, with the directories it needs, and removed again with
// those directories when no store wrote to it), and an
// advisory lock in each PostgreSQL database, held by a transaction its session keeps open (so
// that it holds through a pooler that hands out backends per transaction too) and ended before
// the session closes. These locks are the tool's own: SQLite's locks and other programs' are
// untouched (and waited for when the store opens), and the system and the server drop them
// with the process, so a killed run leaves no lock behind. Null, with the
// line that says so in refusal, when another copy holds one of them; one database the string
// reaches under several spellings is held once, never refused to the run itself. A file is held
// only when the path still names the file locked. A PostgreSQL server that cannot be reached
// throws what opening the store would; a file that cannot be opened, or a configuration that
// cannot be read, is not held (opening it reports why), nor is a database whose lock query
// failed (a line of the tracer's verbose log says so). A database's lock lives on a session of
// its own, which sets the server's idle timeouts off for itself as every session of the program
// does: a session that ends anyway (an administrator ended it, its server restarted) is not
// opened again, and CheckCopyTargetHolds finds the hold lost.
std::shared_ptr<void> HoldCopyTarget(const Dml::ConnectionStringValue& connection,
                                     Common::String& refusal, Tracer* tracer = nullptr);

// The writes of a copy go on only while its target is held. The line that says which of the
// process's copy target holds lost a database and why ("The hold on database '…' was lost: …;
// another copy may have started; run the copy again when no other copy runs."), empty while
// each still holds its databases. Asks each held database's server whether the hold's session
// still has its lock when now is set, else when the last question is older than the check's
// interval (a second unless a test sets it); a server that does not answer within the check's
// bound (HoldCheckBoundDefaultMs) finds the hold lost; a hold found lost stays lost. Any
// thread.
Common::String CheckCopyTargetHolds(bool now);

// Checks the process's copy target holds on a clock of their own while the result lives: a
// thread asks CheckCopyTargetHolds's question every check interval, whatever the run's other
// threads wait for (a frozen connection, a judgement reading), so that a hold lost or unanswered
// is found within the check's bound. A hold found lost is left to the run's own road (the
// writers' checks, a link that gives up) for one more check's bound; a run still going then has
// its statements to the hold's databases ended (EndStatementsTo: the statement in flight
// cancelled, its wait over at once, whatever the server answers), each failing with the hold's
// line (ErrorTargetHoldLost) as its cause, and the clock stops: the run's road, woken, tells the
// line and ends with its clean-up.
// Releasing the result stops the clock, after a question it is waiting for.
std::shared_ptr<void> WatchCopyTargetHolds();

// Whether a hold's clock ended the run's statements to a lost hold's databases: the failures of
// their links since are the hold's, whose line tells them. Any thread.
bool TargetHoldEndedStatements();

// A copy target's hold was lost: the copy stops, its line says why.
inline constexpr uint32_t ErrorTargetHoldLost = 0x02AD0021;
// Throws ErrorTargetHoldLost with CheckCopyTargetHolds(false)'s line when it has one.
void ThrowIfTargetHoldLost();
// Whether the error or one of its causes is ErrorTargetHoldLost.
bool IsTargetHoldLost(const Common::Error& error);

// How long a check of a hold (CheckCopyTargetHolds) waits for each server's answer: one
// unanswered within it finds the hold lost, since it cannot be confirmed.
inline constexpr uint32_t HoldCheckBoundDefaultMs = 60000;

namespace Detail {

// How long CheckCopyTargetHolds(false) answers from its last question. Process-wide; tests
// change it.
void SetHoldCheckInterval(uint32_t milliseconds);
// How long a check of a hold waits for its server's answer (HoldCheckBoundDefaultMs unless a
// test shortens it). Process-wide.
void SetHoldCheckBound(uint32_t milliseconds);
// How long a hold's second session waits (SecondSessionBoundDefaultMs unless a test shortens
// it). Process-wide.
void SetSecondSessionBound(uint32_t milliseconds);

// How long an opening waits for other runs' openings in all (BoundMs), after how long it says
// so (NoticeMs), and how often it tries the locks again. Process-wide; tests shorten them.
struct OpeningWaitSettings {
    uint32_t BoundMs = 300000;
    uint32_t NoticeMs = 1000;
    uint32_t PollMs = 50;
};
OpeningWaitSettings GetOpeningWait();
void SetOpeningWait(const OpeningWaitSettings& settings);

// A test's hold on the copy's target hold: called with the file's path after the hold opened
// it and before it locks it. An empty function removes it; production code sets none.
void SetFileHoldSeam(std::function<void(const std::string& path)> seam);

}  // namespace Detail

}  // namespace Dml::Migration
