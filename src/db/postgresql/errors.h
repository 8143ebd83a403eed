#pragma once
// The errors of the PostgreSQL client classes (module 0x007F). Every failure of these classes is
// thrown as a Common::Error; connection errors carry libpq's message in their innermost cause.
// The builders only build: callers throw. Stateless; any thread.
#include "common/error.h"

#include <cstdint>

namespace CMSDB::PostgreSQL {

namespace ErrorCode {
inline constexpr uint32_t ConnectionBroken = 0x007F000B;  // the reconnecting connection's
// The server ended an idle session at its idle_session_timeout: the server did not crash, and
// what it acknowledged before stays.
inline constexpr uint32_t IdleSessionEnded = 0x007F000C;
// A COMMIT whose link broke before its answer came: the server may have applied it.
inline constexpr uint32_t CommitFateUnknown = 0x007F000D;
inline constexpr uint32_t OpenFailed = 0x007F0064;        // also libpq's connection message
inline constexpr uint32_t QueryFailed = 0x007F0065;       // also every recordset and query error
}  // namespace ErrorCode

// Whether the error tells of a PostgreSQL server lost to the run: a link that broke (its server
// crashed, restarted or went silent) or a server that could not be reached again, among the
// chain's own records (a peer's chain is data). What the lost link was doing is unknown; a rerun
// finds the server again.
bool IsServerLost(const Common::Error& error);
// The record IsServerLost finds (the first of the chain's own records telling a broken link or a
// server not reached again, whose message says what the link found); success when none.
Common::Error FindServerLost(const Common::Error& error);

// Whether the error tells of a link that broke while the run used it (its server crashed,
// restarted or went silent), among the chain's own records: lost after it was reached, unlike a
// server that refused or could not be reached at a first connection.
bool IsLinkBroken(const Common::Error& error);

// Errors of this module carry the trace level 1.
Common::Error MakePgError(uint32_t code, const Common::String& message, Common::LineTag tag);

// "Failed to access {0} row in recordset. Recordset contains {1} rows total."
Common::Error MakeRowIndexOutOfRangeError(int32_t row, int32_t rowCount, Common::LineTag tag);
// "Failed to access {0} column in {1} row of recordset. Current row contains {2} columns total."
Common::Error MakeColumnIndexOutOfRangeError(int32_t column, int32_t row, int32_t columnCount,
                                             Common::LineTag tag);
// "Recordset is open in read-only mode. No modification is possible.."
Common::Error MakeReadOnlyModeError(Common::LineTag tag);
// "Recordset operation is failed." with the cause attached.
Common::Error MakeError(const Common::Error& cause, Common::LineTag tag);

}  // namespace CMSDB::PostgreSQL
