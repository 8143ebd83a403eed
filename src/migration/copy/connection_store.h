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
#include "migration/copy/judgement/target_holds.h"
#include "migration/copy/store.h"
#include "migration/tool/tracer.h"

#include <memory>

namespace Dml::Migration {

// The store is named by the connection string's text. Before the dispatcher starts, the opening
// is held against other runs of the tool opening a store in the same directory or PostgreSQL
// database; a wait for another run's opening is one INFO line on the tracer (when given) after
// about a second, and after a bound (Detail::OpeningWaitSettings) the opening throws
// ErrorOpeningWaitEnded, whose message names what it waited for. A run never waits for itself.
// A database reached through a pooler that keeps no sessions, or that has no second server
// connection for the run while the opening's hold keeps one, throws ErrorPathCannotHold.
std::shared_ptr<Store> CreateStore(const Dml::ConnectionStringValue& connection,
                                   Tracer* tracer = nullptr);
std::shared_ptr<Store> CreateReadOnlyStore(const Dml::ConnectionStringValue& connection,
                                           Tracer* tracer = nullptr);

}  // namespace Dml::Migration
