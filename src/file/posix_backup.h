#pragma once
// Backup and restore of one entry of a POSIX directory, reached through the directory's IOCTL
// requests "BKUP" and "RSTR". The backup writes the common chunks (backup.h) and then the
// extended attributes (chunk 7), the inode flags (chunk 8) and the "GMFN" value (chunk 10); the
// restore runs the engine (backup_restore.h) with a processor that also writes the extended
// attributes of a regular file back. Everything runs on the thread that sends the request.
#include "common/error.h"
#include "file/backup.h"
#include "file/backup_restore.h"
#include "file/dir.h"

#include <cstddef>
#include <cstdint>

class posix_dir;

inline constexpr uint64_t IoctlBKUP = IoctlCode("BKUP");  // 0x50554B42
inline constexpr uint64_t IoctlRSTR = IoctlCode("RSTR");  // 0x52545352

// The record of "BKUP" and "RSTR"; it belongs to the caller.
struct ioctl_backup_request {
    uint64_t Code;
    BackupOptions Options;
    union {
        const file_identifier* Identifier;  // "BKUP": the entry, null for the directory itself
        const char16_t* Name;               // "RSTR": the entry's name
    } Entry;
};

// One extended attribute inside chunk 7 (the payload is a sequence of them). Little-endian,
// packed:
//   0   NameLength  16-bit, bytes of the name including its terminating NUL
//   2   ValueSize   64-bit, bytes of the value
//  10   AttrName    the name ("user.comment") and its NUL
//  10 + NameLength  AttrValue, ValueSize bytes
inline constexpr size_t XattrRecordHeaderSize = 10;
// What a restore accepts from a stream: the kernel's limits for names and values.
inline constexpr size_t MaxXattrNameLength = 255;   // without the NUL
inline constexpr size_t MaxXattrValueSize = 65536;

// Answers "BKUP" and "RSTR": the outcome becomes the directory's last error. False (nothing
// done) for any other request, so the directory's own dispatch goes on.
bool PosixBackupIoctl(posix_dir* directory, ioctl_request* request);

// Common chunks, then chunks 7, 8 and 10 of the entry (null: the directory itself).
Common::Error PosixBackupFile(rio_dir* directory, const file_identifier* id,
                              const BackupOptions& options);

// Restores the named entry into the directory whose full path (with its trailing "/") is given.
// A failure is wrapped in 0x4001A "Error occurred while recovering." and leaves nothing of the
// entry behind.
Common::Error PosixRestoreFile(o_dir* directory, const char16_t* directoryPath,
                               const char16_t* name, const BackupOptions& options);

// lgetxattr of the attribute; *length is the value's size. Failures go through the errno table
// with the path as "path1" and the attribute name as "path2".
Common::Error GetXattr(const char* path, const char* name, void* buffer, size_t size,
                       size_t* length);

// The restore processor of POSIX directories: the common chunks, and for chunk 7 the extended
// attributes of a restored regular file (those of directories and special items are not
// restored).
class PosixRestoreChunkProcessor : public RestoreHelpers::CommonRestoreChunkProcessor {
public:
    PosixRestoreChunkProcessor(o_dir* directory, const char16_t* directoryPath,
                               const char16_t* name);

    Common::Error ProcessChunk(uint8_t kind, std::unique_ptr<i_file>& reader,
                               const BackupOptions& options) override;

private:
    Common::String DirectoryPath;
    Common::String Name;
};
