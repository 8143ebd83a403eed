#pragma once
// The error codes of the file layer (module 0x0004) with their fixed messages, and the builders
// that turn a failed POSIX call into one of them. File and directory objects never throw: they
// keep these errors as their last error. Errors about a path carry it as the text parameter
// "path" (or "path1" and "path2" for two paths). All functions may be called from any thread.
#include "common/error.h"

#include <cstdint>

namespace FileError {

inline constexpr uint32_t ReadFailed = 0x40001;          // failed reads, stats, drive sizes
inline constexpr uint32_t EndOfFile = 0x40002;           // short reads, end of iteration
inline constexpr uint32_t WriteFailed = 0x40003;         // failed writes, flushes, truncations
inline constexpr uint32_t DiskFull = 0x40004;            // short writes, ENOSPC
inline constexpr uint32_t SeekFailed = 0x40005;          // failed seeks
inline constexpr uint32_t OutOfMemory = 0x40006;         // allocation failures, ENOMEM
inline constexpr uint32_t OpenFailed = 0x40007;          // failed opens
inline constexpr uint32_t DeleteFailed = 0x40008;        // Remove, RemoveDir
inline constexpr uint32_t RenameFailed = 0x40009;        // Rename
inline constexpr uint32_t CreateFailed = 0x4000A;        // Create, CreateDir, links, nodes
inline constexpr uint32_t DriveNotReady = 0x4000B;       // EBUSY, ENODEV, ENOMEDIUM
inline constexpr uint32_t ReadOnly = 0x4000C;            // EROFS
inline constexpr uint32_t Corrupted = 0x4000D;           // archives and backup streams
inline constexpr uint32_t NotSupported = 0x4000E;        // interface defaults, EOPNOTSUPP
inline constexpr uint32_t Canceled = 0x4000F;            // backup streams
inline constexpr uint32_t NotFound = 0x40011;            // ENOENT
inline constexpr uint32_t AlreadyExists = 0x40013;       // EEXIST
inline constexpr uint32_t AccessDenied = 0x40014;        // EPERM, EACCES, ETXTBSY, lock conflicts
inline constexpr uint32_t LockFailed = 0x40017;          // byte-range locks
inline constexpr uint32_t SecurityOnWrite = 0x40023;     // backup restore

// The fixed message of a code of the table above; null for any other code.
const char16_t* Message(uint32_t code);

}  // namespace FileError

// The raise site with the function name the error is reported under (several operations share
// one name, for example all three seeks report "Seek").
inline Common::LineTag FileTag(Common::LineTag tag, const char* function) {
    tag.Function = function;
    return tag;
}

// An error of the file layer with the code's fixed message; code 0 gives success.
Common::Error MakeFileError(uint32_t code, Common::LineTag tag);

// An error with the given message (null: the code's fixed message) and the path parameters:
// "path" when only path is given, "path1" and "path2" when both are. No POSIX cause.
Common::Error MakePathError(uint32_t code, const char16_t* message, const char* path,
                            const char* path2, Common::LineTag tag);

// The errno table: reads errno and, when it names a well-known condition, reports that
// condition's code and message instead of the requested ones:
//   EPERM, EACCES, ETXTBSY -> 0x40014 (but a requested 0x40017 stays a lock failure)
//   ENOENT -> 0x40011, ENOMEM -> 0x40006, EBUSY, ENODEV, ENOMEDIUM -> 0x4000B,
//   EEXIST -> 0x40013, ENOSPC -> 0x40004, EROFS -> 0x4000C, EOPNOTSUPP -> 0x4000E.
// The path parameters are attached as by MakePathError and errno always becomes the POSIX
// cause. A requested code of 0 gives success. errno is left as it was.
Common::Error MakePosixError(uint32_t code, const char16_t* message, const char* path,
                             const char* path2, Common::LineTag tag);
