#pragma once
// The error codes of the database access layer (module 0x0129) and the one way its files raise
// them: every record carries the trace level given at the raise site as the number parameter
// "TraceLevel" (parameter list "TraceLevel,$module"). Stateless; callable from any thread.
#include "common/error.h"
#include "common/peer_text.h"
#include "common/string.h"

#include <cstdint>

namespace Data {

// The messages are written at the raise sites; numbers in them are decimal.
inline constexpr uint32_t ErrorNotImplemented = 0x01290000;     // also the registry's not-found
inline constexpr uint32_t ErrorCannotConvert = 0x01290002;      // "Cannot convert value."
inline constexpr uint32_t ErrorIndexOutOfRange = 0x01290003;    // "Index '{0}' of parameters ..."
inline constexpr uint32_t ErrorCannotExecute = 0x01290004;      // "Statement '{0}' cannot be ..."
inline constexpr uint32_t ErrorParameterNotFound = 0x01290005;  // "Parameter '{0}' cannot ..."
inline constexpr uint32_t ErrorSqliteInternal = 0x01290006;     // "Sqlite internal error. ..."
inline constexpr uint32_t ErrorColumnNotFound = 0x01290007;     // "Column '{0}' cannot be found."
inline constexpr uint32_t ErrorColumnOutOfRange = 0x01290008;   // "Column index '{0}' is ..."
inline constexpr uint32_t ErrorFieldUnreadable = 0x01290009;    // "Field with index '{0}' ..."
inline constexpr uint32_t ErrorInvalidConversion = 0x0129000A;  // "Invalid conversion."
inline constexpr uint32_t ErrorCannotOpen = 0x0129000B;         // "Cannot open database '{0}'. ..."
inline constexpr uint32_t ErrorConnectionClosed = 0x0129000C;   // "Connection is already closed."
inline constexpr uint32_t ErrorCannotPrepare = 0x0129000D;      // "Statement '{0}' cannot be ..."
inline constexpr uint32_t ErrorCannotClose = 0x0129000E;        // "Cannot close database ..."
inline constexpr uint32_t ErrorInvalidGuid = 0x01290010;        // "Invalid guid format"
inline constexpr uint32_t ErrorUsingDatabase = 0x01290011;      // "An error occured while ..."
// A write failed for lack of room: a full disk, disk quota or database, or the process's
// file-size limit. SQLite's failures and PostgreSQL's full disk (SQLSTATE 53100) carry it under
// their head record, above the database's own record.
inline constexpr uint32_t ErrorNoRoom = 0x01290012;
// The database server lacks another resource (PostgreSQL's class 53 but a full disk: memory,
// connections, a configured limit); carried like ErrorNoRoom, and no lack of room.
inline constexpr uint32_t ErrorServerResources = 0x01290013;
// The database server cancelled a statement at a limit set on it (PostgreSQL's statement_timeout
// or lock_timeout, or a cancel request); carried like ErrorNoRoom. The limit holds for every
// further statement too, so a run that meets it ends with its one line.
inline constexpr uint32_t ErrorServerLimit = 0x01290014;
// SQLite could not open the database's file or a journal file beside it ("-wal", "-shm",
// "-journal"; a name another program made a directory or a symbolic link, say); carried like
// ErrorNoRoom, its message the line that names the database and SQLite's reason. The failed
// statement wrote nothing; CannotOpenAfterWrites says whether an earlier one may have.
inline constexpr uint32_t ErrorCannotOpenFile = 0x01290015;
// The number parameter of an ErrorCannotOpenFile record that is 1 when a connection of this
// process had committed a write to the database before the failure.
inline constexpr const char* CannotOpenAfterWrites = "AfterWrites";
// The number parameter of an ErrorServerLimit record that is 1 when no limit cancelled the
// statement but a request (an operator's): a longer limit would not have helped.
inline constexpr const char* ServerLimitRequested = "Requested";

// The text parameter of SQLite's own record of a failure (the one that carries its extended
// result code, the innermost of the chain) that names the database its connection had open, as
// the connection opened it.
inline constexpr const char* SqliteDatabase = "Database";

// Trace levels given at the raise sites: not-found lookups and malformed values are "debug",
// everything else "error".
inline constexpr uint64_t TraceDebug = 1;
inline constexpr uint64_t TraceFailure = 4;

inline Common::Error MakeError(uint32_t code, const Common::String& message, uint64_t traceLevel,
                               Common::LineTag tag) {
    return Common::MakeTraceLevelError(code, Common::LocalizeMessage(message), traceLevel, tag);
}

// The server's cancellation of a statement in the error's chain of causes (the tool's own
// records: a peer's answer holding the code is no cancellation of the tool's); success when
// there is none.
inline Common::Error FindServerLimit(const Common::Error& error) {
    return Common::FindOwnRecord(error, ErrorServerLimit);
}

// Whether the error, or one of its causes, is a write that failed for lack of room.
inline bool IsNoRoomError(const Common::Error& error) {
    return !Common::FindOwnRecord(error, ErrorNoRoom).IsSuccess();
}

// SQLite's failure to open the database's file or a journal file of it in the error's chain of
// causes (the tool's own records); success when there is none.
inline Common::Error FindCannotOpenFile(const Common::Error& error) {
    return Common::FindOwnRecord(error, ErrorCannotOpenFile);
}

// The database SQLite's own record names (SqliteDatabase), when the record is the tool's own;
// empty for any other record.
inline Common::String SqliteDatabaseOf(const Common::Error& record) {
    const Common::ErrorInfo* info = record.GetInfo();
    if (!info || record.GetOrigin() != Common::ErrorOrigin::Own)
        return Common::String();
    const char16_t* path = info->Ops->GetText16Parameter(info, SqliteDatabase);
    return path ? Common::String(path) : Common::String();
}

// SQLite's primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...: the low byte of its extended
// code) of the failure the error's chain of causes ends in, when that innermost record is
// SQLite's own (it carries the extended code alone; codes of other modules, whose low byte may
// read the same, say something else); 0 for any other failure.
inline uint32_t SqlitePrimaryCodeOf(const Common::Error& error) {
    Common::Error innermost = error;
    while (!innermost.GetSubError().IsSuccess())
        innermost = innermost.GetSubError();
    const uint32_t code = innermost.GetCode();
    return code > 0xFFFF ? 0 : code & 0xFF;
}

[[noreturn]] inline void ThrowError(uint32_t code, const Common::String& message,
                                    uint64_t traceLevel, Common::LineTag tag) {
    Common::ThrowError(MakeError(code, message, traceLevel, tag));
}

}  // namespace Data
