#pragma once
// The migration stores opened from a connection string: each owns an embedded core dispatcher
// built from the string (its cores from a "config://" file or the string itself, plus the
// dispatcher's message-queue core) and a unit factory of its own. The writable store gives the
// dispatcher's object registry, post office and core configurations; the read-only store only
// its post office, and one default configuration. A store whose dispatcher cannot start is
// never returned: the dispatcher's error is thrown with every part made so far released. A
// PostgreSQL server of the store that refuses the login or cannot be reached throws the
// connection's error (0x007F0064) at the opening's first connection, before the dispatcher.
#include "dml/api/connection_string_parser.h"
#include "migration/copy/store.h"

#include <memory>

namespace Dml::Migration {

// The store is named by the connection string's text.
std::shared_ptr<Store> CreateStore(const Dml::ConnectionStringValue& connection);
std::shared_ptr<Store> CreateReadOnlyStore(const Dml::ConnectionStringValue& connection);

// A copy's hold on its target, taken before anything is opened and kept until the target store
// is closed (it must be released after that store): an exclusive lock (flock) on each SQLite
// file the connection string names, or its "config://" cores name (a missing file is created
// empty, as opening would create it, and removed again when no store wrote to it), and a
// session-level advisory lock in each PostgreSQL database. These locks are the tool's own:
// SQLite's locks and other programs' are untouched (and waited for when the store opens), and
// the system drops them with the process, so a killed run leaves no lock behind. Null, with the
// line that says so in refusal, when another copy holds one of them. A PostgreSQL server that
// cannot be reached throws what opening the store would; a file that cannot be opened, or a
// configuration that cannot be read, is not held (opening it reports why).
std::shared_ptr<void> HoldCopyTarget(const Dml::ConnectionStringValue& connection,
                                     Common::String& refusal);

}  // namespace Dml::Migration
