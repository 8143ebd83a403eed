#pragma once
// The checks a connection string passes before the tool opens it. Opening a store writes to it
// (schemas, the "Info" rows, the counter object) and creates a missing SQLite file, so whatever
// would make the run wrong is found here first, by reading only: a protocol word no store knows or
// written without its "://", a target that would keep nothing after the run (an empty text or
// location, an in-memory or message-queue store, SQLite's in-memory and temporary names), an SQLite
// URI name whose parameters would change how the file is opened, a source file that does not exist,
// a symbolic link that leads nowhere, a file that is no SQLite database or whose "Info" table names
// another protocol than the one given (or, with no protocol there, whose tables are of another
// format than the word's), an SQLite file that cannot be opened for writing (an append-only or
// immutable one included) or whose directory, where SQLite keeps its journal files, cannot be
// written, a path or name too long to be made or opened, a relational core's script path that
// names no script, an SQLite file whose bare name begins with "config" (read as a configuration),
// and a "config://" file that cannot be read or whose cores contradict each other (one core's
// file the journal file ("-wal", "-shm", "-journal") of another's among them; two
// tuple-store cores in one PostgreSQL database among them: only then are the servers asked, a
// server out of reach throwing the connection's error). Runs on the calling thread; holds
// nothing afterwards.
#include "common/error.h"
#include "common/string.h"
#include "dml/api/connection_string_parser.h"
#include "migration/copy/store_files.h"

#include <string>
#include <vector>

namespace Dml::Migration {

enum class StoreUse {
    Source,  // read from: every file it names must exist
    Target,  // written to: a missing file is created when the store opens
};

// The one line that says why the connection string must not be opened for the use; empty when
// nothing stands against it. A target's existing SQLite files must be the tool's stores too
// (CheckTargetOwnership). Nothing is created or changed to find out. Passwords are hidden.
Common::String CheckStoreConnectionString(const Dml::ConnectionStringValue& connection,
                                          StoreUse use);

// The one line that says why a copy must not run from the source into the target because both
// name one SQLite file (the same device and inode, whatever path, link or configuration core
// names it), because the file of one is a journal file ("-wal", "-shm", "-journal") of the
// other's, or because both name one PostgreSQL database (CheckSameDatabase); empty otherwise.
Common::String CheckSourceAndTarget(const Dml::ConnectionStringValue& source,
                                    const Dml::ConnectionStringValue& target);

// The one line that says why an export must not write its package to the path: a connection
// string, a name SQLite keeps in memory or reads as a URI, an empty path or a directory's;
// empty otherwise. The package is a file named by its path.
Common::String CheckPackagePath(const Common::String& path);

// The line that says why the SQLite file at the path must not be opened or read because of a
// file beside it ("-wal", "-shm", "-journal") that is not a regular file with one name (a
// symbolic link, a directory, a FIFO, a device, a hard link: Data::Sqlite::JudgeCompanionFile
// judges), naming that file; empty otherwise. Checked for every SQLite store and for an
// import's package before anything beside it is read.
Common::String CheckCompanionFiles(const Common::String& location, const std::string& path);

// The line for an error by which SQLite finds a file of the store no SQLite database
// (SQLITE_NOTADB) or damaged (SQLITE_CORRUPT: a page that does not read as SQLite wrote it),
// naming the file (of a configuration, the one SQLite read) and SQLite's reason; empty for any
// other error. The checks read only a file's first pages: a damage further in is met by the
// store's opening, or by a relational core's trial, which refuse the file with this line too.
Common::String DescribeDamagedDatabase(const Common::Error& error,
                                       const Dml::ConnectionStringValue& connection);

// The line for an error that opening the store raised because another program held its
// database locked: for the whole wait (WaitForLocks), or where SQLite fails at once (a
// file in rollback mode whose journal mode the opening changes while another program writes
// it); empty for any other error. The line names the store as the connection string does, a
// configuration's by the file SQLite found locked.
Common::String DescribeDatabaseInUse(const Common::Error& error,
                                     const Dml::ConnectionStringValue& connection);

}  // namespace Dml::Migration
