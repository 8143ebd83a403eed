#pragma once
// The judgement of a target's existing SQLite files, made before anything is opened and without
// changing any file (or its journal files): whether an existing SQLite target file is the run's to
// write, which it is only when every object of its schema (tables, indexes, views, triggers, each
// by its exact definition) is one that a tuple store of one protocol makes under one table prefix,
// as that store's own configuration makes it, its "Info" table holds rows, and, without a protocol
// there, its tables are such a store's whole layout. A "rel-sqlite" core's file may hold what its
// scripts make and the tables it maps. A file whose schema cannot be read is no store; one another
// program has open in WAL mode is judged through its "-wal"; one left with unfinished writes is
// judged as its recovery would leave it, on a private copy. What a "rel-sqlite" core's scripts make
// is learnt from their dry run (DryRunRelationalCore), whose refusal is the check's line.
// Runs on the calling thread; holds no file afterwards.
#include "common/string.h"
#include "dml/api/connection_string_parser.h"

namespace Dml::Migration {

// The one line that names an existing SQLite file of the target which is not a store of this
// tool and says why (its foreign objects, a few of them named; a part of a layout without a
// label; a schema that cannot be read; unfinished writes of another program), or that cannot be
// judged (no private copy for its unfinished writes under TMPDIR); empty when every file the
// target writes is missing, empty, or a store's.
Common::String CheckTargetOwnership(const Dml::ConnectionStringValue& connection);

}  // namespace Dml::Migration
