/*
 * Builds the errors of the PostgreSQL classes and searches error chains for a lost server. The
 * builders go through MakePgError, which localizes the message and sets the trace level. MakeError
 * puts a general QueryFailed record over its cause, so the code that tells of a lost link may lie
 * deeper in the chain; the lookups therefore search the chain and do not just read the outermost
 * code.
 */
#include "db/postgresql/errors.h"

#include "common/format.h"
#include "common/peer_text.h"

#include <string>

namespace CMSDB::PostgreSQL {

namespace {

// Numbers in recordset messages are written as unsigned 32-bit values, so row -1 reads
// 4294967295.
std::string Unsigned(int32_t value) { return std::to_string(static_cast<uint32_t>(value)); }

const Common::String RowOutOfRange =
    u"Failed to access {0} row in recordset. Recordset contains {1} rows total.";
const Common::String ColumnOutOfRange =
    u"Failed to access {0} column in {1} row of recordset. Current row contains {2} columns "
    u"total.";
const Common::String ReadOnly =
    u"Recordset is open in read-only mode. No modification is possible..";
const Common::String OperationFailed = u"Recordset operation is failed.";

}  // namespace

Common::Error MakePgError(uint32_t code, const Common::String& message, Common::LineTag tag) {
    return Common::MakeTraceLevelError(code, Common::LocalizeMessage(message), 1, tag);
}

Common::Error MakeRowIndexOutOfRangeError(int32_t row, int32_t rowCount, Common::LineTag tag) {
    // The placeholders are filled before MakePgError localizes the text: row 5 of 3 gives "Failed
    // to access 5 row in recordset. Recordset contains 3 rows total."
    return MakePgError(ErrorCode::QueryFailed,
                       Common::FormatPlaceholders(RowOutOfRange, Unsigned(row), Unsigned(rowCount)),
                       tag);
}

Common::Error MakeColumnIndexOutOfRangeError(int32_t column, int32_t row, int32_t columnCount,
                                             Common::LineTag tag) {
    return MakePgError(ErrorCode::QueryFailed,
                       Common::FormatPlaceholders(ColumnOutOfRange, Unsigned(column),
                                                  Unsigned(row), Unsigned(columnCount)),
                       tag);
}

Common::Error MakeReadOnlyModeError(Common::LineTag tag) {
    return MakePgError(ErrorCode::QueryFailed, ReadOnly, tag);
}

Common::Error MakeError(const Common::Error& cause, Common::LineTag tag) {
    Common::Error error = MakePgError(ErrorCode::QueryFailed, OperationFailed, tag);
    error.SetSubError(cause);
    return error;
}

Common::Error FindServerLost(const Common::Error& error) {
    return Common::FindOwnRecord(error, [](const Common::Error& link) {
        return link.GetCode() == ErrorCode::OpenFailed ||
               link.GetCode() == ErrorCode::ConnectionBroken;
    });
}

// A success from the search means that no record matched, hence the negation.
bool IsServerLost(const Common::Error& error) { return !FindServerLost(error).IsSuccess(); }

// Narrower than IsServerLost: a chain whose only match is OpenFailed counts there as a lost
// server, but not here as a broken link.
bool IsLinkBroken(const Common::Error& error) {
    return !Common::FindOwnRecord(error, [](const Common::Error& link) {
                return link.GetCode() == ErrorCode::ConnectionBroken;
            }).IsSuccess();
}

}  // namespace CMSDB::PostgreSQL
