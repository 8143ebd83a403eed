#pragma once
// The migration stores opened from a connection string: each owns an embedded core dispatcher
// built from the string (its cores from a "config://" file or the string itself, plus the
// dispatcher's message-queue core) and a unit factory of its own. The writable store gives the
// dispatcher's object registry, post office and core configurations; the read-only store only
// its post office, and one default configuration. A store whose dispatcher cannot start is
// never returned: the dispatcher's error is thrown with every part made so far released.
#include "migration/copy/store.h"

#include <memory>

namespace Dml::Migration {

std::shared_ptr<Store> CreateStore(const Common::String& connectionString);
std::shared_ptr<Store> CreateReadOnlyStore(const Common::String& connectionString);

}  // namespace Dml::Migration
