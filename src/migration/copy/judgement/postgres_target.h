#pragma once
// The judgement of a target's PostgreSQL tuple stores, made before the copy and again after it,
// without changing any database: whether each PostgreSQL tuple store of the target is the run's to
// write, which it is only when the schema it writes is empty of tables, views, sequences, functions
// and types, or holds exactly the layout the tool's set-up makes (compared, object by object, with
// that layout laid by the same steps into a scratch schema inside a transaction that is rolled
// back), its "Info" table naming the protocol, no other schema holds a relation named as one the
// set-up would make (its schema functions look across schemas), and the database has no event
// trigger that fires (one fires on the set-up's statements in any schema). Objects that belong to
// an extension are left out (the database's equipment, which the store neither reads nor writes),
// save those named as an object the set-up makes, which it would take for its own. The schema is
// the one where the server makes a relation no schema names; the session's temporary schema is
// refused. Only what was committed is judged: another session's change not committed yet, or its
// temporary relations, are not waited for (what is committed while the copy writes is judged after
// it).
// Runs on the calling thread; holds no connection afterwards.
#include "common/error.h"
#include "common/string.h"
#include "dml/api/connection_string_parser.h"

#include <functional>

namespace Dml::Migration {

// The one line that names a PostgreSQL tuple store of the target whose schema is not the run's
// to write and says why (its foreign or changed objects, a few of them named; a part of a
// layout; an "Info" table without the store's rows; another schema's relation that the set-up
// would take for its own; the database's event triggers), or that cannot be judged (a catalog read or the scratch layout
// failed); empty when every such store's schema is new, empty or a store's. Needs the rights
// the store's opening needs (CheckPostgresRights) and the right to create a schema; a server
// that cannot be reached or is lost while it reads throws the connection's error, as opening
// the store would.
Common::String CheckPostgresTargetOwnership(const Dml::ConnectionStringValue& connection);

// The one line that names a PostgreSQL tuple store of a source whose schema's own objects (as
// the store's set-up makes them) a script of one of the source's relational cores in the same
// database makes or changes, with the script and the core, as CheckPostgresTargetOwnership names
// them for a target: opening the source runs the scripts and the set-up, which would take such
// an object for its own. Empty when none does; a store that cannot be judged is named too.
Common::String CheckPostgresSourceScripts(const Dml::ConnectionStringValue& connection);

// The one line that names a PostgreSQL tuple store of the target whose schema another program
// changed during the copy, judged again as the check before it judged it, but on what was
// committed and against the whole layout of each store the schema holds (a trigger, a rule, a
// table beside the layout, an event trigger made meanwhile; a part of the layout taken away), or
// that could not be judged again; empty when every such store's schema is still exactly the
// tool's. A server lost meanwhile gives DescribeLostJudgement's line.
Common::String CheckPostgresTargetUnchanged(const Dml::ConnectionStringValue& connection);

// The line of a target whose PostgreSQL server was lost (CMSDB::PostgreSQL::IsServerLost) while
// it was judged before (copied false) or after the copy: the run ends with status 3 and asks for
// a rerun, which judges it anew.
Common::String DescribeLostJudgement(const Dml::ConnectionStringValue& connection,
                                     const Common::Error& error, bool copied);

// The line of a store (source or target) whose PostgreSQL link broke (IsLinkBroken) while the
// scripts of its relational cores were tried in a rolled-back transaction before the copy: no
// fault of the scripts'; the run ends with status 3 and asks for a rerun.
Common::String DescribeLostScriptTrial(const Dml::ConnectionStringValue& connection,
                                       const Common::Error& error);

// The line of a target whose PostgreSQL store's set-up failed at a step the server refused (a
// relation another program made or changed meanwhile, a setting of the database), naming the
// server's reason and what the set-up's committed steps left in the store's schema (the store's
// own objects it holds now); empty when the error is no such refusal or the target has no
// PostgreSQL store.
Common::String DescribeFailedSetUp(const Dml::ConnectionStringValue& connection,
                                   const Common::Error& error);

namespace Detail {

// A test's hold on the judgements before (copied false) and after the copy: called inside the
// judgement's transaction, after its first read. An empty function removes it; production code
// sets none.
void SetJudgementSeam(std::function<void(bool copied)> seam);

}  // namespace Detail

}  // namespace Dml::Migration
