#pragma once
// Whether a PostgreSQL server can still give a copy the sessions it opens to its target's
// database beside the hold's: asked once on the hold's session, before anything is created, so
// that a server whose connection slots are taken refuses the run with one line instead of
// failing the store's set-up half-way.
#include "common/string.h"

#include <cstdint>
#include <optional>

namespace CMSDB::PostgreSQL {
class PGConnection;
}

namespace Dml::Migration {

// The sessions a copy opens to its target's database at once beside the hold's own session:
// the hold of the store's opening and the store's session (or a short check's session beside
// the first).
inline constexpr int64_t SessionsBesideHold = 2;

// What the server answers about its connection slots (ConnectionSlotsQuery), each limit -1
// where it sets none. The counts are of client sessions, the asking one among them.
struct ConnectionSlots {
    int64_t MaxConnections = -1;
    int64_t InUse = 0;
    // Slots the role cannot take (superuser_reserved_connections, and reserved_connections for
    // a role without pg_use_reserved_connections); 0 for a superuser.
    int64_t Reserved = 0;
    int64_t RoleLimit = -1;  // the role's CONNECTION LIMIT; -1 for a superuser or none
    int64_t RoleInUse = 0;
    int64_t DatabaseLimit = -1;  // the database's CONNECTION LIMIT; -1 for a superuser or none
    int64_t DatabaseInUse = 0;
    std::string Role;
    std::string Database;
};

// The statement that asks for ConnectionSlots, one row.
extern const char* const ConnectionSlotsQuery;

// The line refusing a copy into the database (location as lines show it) when the slots leave
// fewer than SessionsBesideHold sessions to the run beside its hold ("PostgreSQL database '…'
// has too few connection slots for this run: max_connections is 8 and 7 are in use, this
// run's hold among them; the run needs 2 more at once. Nothing was written. …"); empty when
// they leave enough.
Common::String SlotShortageLine(const ConnectionSlots& slots, const Common::String& location);

// Asks the server the link reaches directly (not through a pooler, whose own pool decides which
// server connections the run's sessions get; CheckHoldPath judges that path) for its slots,
// outside any transaction: a question the server refuses changes nothing. Empty when it
// cannot tell (a pooler, a failed question).
std::optional<ConnectionSlots> AskConnectionSlots(CMSDB::PostgreSQL::PGConnection& link);

}  // namespace Dml::Migration
