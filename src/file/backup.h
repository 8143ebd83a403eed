#pragma once
// Backup streams: one directory entry (file, directory, device node, FIFO, socket or symbolic
// link) written as an ordered sequence of chunks, each a one-byte kind and a payload. The medium
// and the framing of chunks belong to a stream provider the caller supplies; this layer asks it
// for a chunk writer per chunk when backing up and for the next chunk reader when restoring.
// This header holds the chunk format, the provider, writer and callback interfaces, and the
// writer of the common chunks. Everything runs on the caller's thread; objects handed out by a
// provider belong to the caller.
#include "common/error.h"
#include "common/non_copyable.h"
#include "file/dir.h"
#include "file/file_identifier.h"

#include <cstdint>
#include <memory>

// Chunk kinds. All numbers in payloads are little-endian and records are packed.
enum : uint32_t {
    BACKUP_CHUNK_ATTRIBUTES = 1,  // 32-bit attribute word, bit 0x10 = directory
    BACKUP_CHUNK_WINNT = 2,       // a Windows backup stream (restore only)
    BACKUP_CHUNK_EXISTING = 3,    // refused on restore unless the item exists already
    BACKUP_CHUNK_DATA = 4,        // the file's contents
    BACKUP_CHUNK_TIMES = 5,       // modification time, creation time: 64-bit ms since 1970 UTC
    BACKUP_CHUNK_POSIX = 6,       // the POSIX item record (backup_posix_record)
    BACKUP_CHUNK_XATTRS = 7,      // extended-attribute records (posix_backup.h)
    BACKUP_CHUNK_INODE_FLAGS = 8, // 32-bit "GUFL" value
    BACKUP_CHUNK_GMFN = 10,       // 32-bit "GMFN" value
};

// Flags of BackupOptions.
enum : uint32_t {
    BACKUP_FLAG_IGNORE_TIMES = 0x2,  // the restore ignores times chunks
    BACKUP_FLAG_NO_DATA = 0x4,       // the backup writes no data chunk
    BACKUP_FLAG_DATA_ONLY = 0x8,     // the backup writes the data chunk only
};

inline constexpr uint32_t BACKUP_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t BACKUP_NONE = 0xFFFFFFFF;  // "not given" for ids, modes, attributes

// The POSIX item record, payload of chunk 6. Little-endian, packed:
//   0  RecordSize   bytes in the whole record: 28 for device nodes (types 1 and 2),
//                   24 + 2 x TargetLength for symbolic links (type 5), 20 for all others
//   4  ItemType     the iterator's entry type (ENTRY_REGULAR ... ENTRY_DIRECTORY; 6 = regular)
//   8  Uid          owner user id, 0xFFFFFFFF when unknown
//  12  Gid          owner group id, 0xFFFFFFFF when unknown
//  16  Mode         POSIX mode word with the file-type bits, 0xFFFFFFFF when unknown
//  then types 1 and 2:  20 Major, 24 Minor (32-bit each)
//       type 5:         20 TargetLength (16-bit, UTF-16 units), 22 Target (UTF-16 + 0 unit)
struct backup_posix_header {
    uint32_t RecordSize;
    uint32_t ItemType;
    uint32_t Uid;
    uint32_t Gid;
    uint32_t Mode;
};
static_assert(sizeof(backup_posix_header) == 20, "POSIX item record header");

// One stream header inside chunk 2 (the Windows backup stream format), little-endian, packed:
//   0 StreamId (1 = unnamed data, 9 = sparse block), 4 StreamAttributes, 8 StreamSize (64-bit),
//  16 StreamNameSize in bytes; then the name and StreamSize bytes of data. A sparse block's data
//   begins with its 64-bit offset in the file.
struct backup_winnt_stream_header {
    uint32_t StreamId;
    uint32_t StreamAttributes;
    uint64_t StreamSize;
    uint32_t StreamNameSize;
} __attribute__((packed));
static_assert(sizeof(backup_winnt_stream_header) == 20, "Windows stream header");

inline constexpr uint32_t WINNT_STREAM_DATA = 1;
inline constexpr uint32_t WINNT_STREAM_SPARSE_BLOCK = 9;

// Hands out the byte blocks a chunk is written from.
class backup_buffer_allocator {
public:
    virtual ~backup_buffer_allocator() = default;
    // A block whose Size is the requested payload size, payload at Buffer + Offset (the bytes
    // before Offset are the allocator's own); null when it cannot be had. Owned by the caller.
    virtual raw_data* AllocateBuffer(uint64_t size) = 0;
};

// Writes one chunk, made by the provider. Commits append to the chunk's payload; destroying the
// writer ends the chunk. Write failures show in its last error.
class BackupChunkWriter : public virtual file_object, public backup_buffer_allocator {
public:
    // Writes Size bytes from Buffer + Offset as the next part of the payload; normally takes the
    // block out of the holder (a block left there is the caller's to destroy).
    virtual void Commit(std::unique_ptr<raw_data>& block) = 0;
};

// The caller's source and sink of chunks; its last error explains a refusal. It must give back,
// in order, the chunks it was given, with their kinds and payloads.
class BackupStreamProvider : public virtual file_object {
public:
    // A writer for a new chunk of the kind; null when refused.
    virtual BackupChunkWriter* CreateChunk(uint32_t kind) = 0;
    // A reader delivering exactly the next chunk's payload, its kind in *kind; null at the end
    // of the stream (or on a failure, then in the last error).
    virtual i_file* NextChunk(uint8_t* kind) = 0;
};

// The caller's progress, cancellation and security callback.
class BackupCallback : public Common::NonCopyable {
public:
    // Backup: the running total of data bytes; restore: the size of each block written.
    virtual void Progress(uint64_t value) = 0;
    virtual bool IsCanceled() = 0;
    // Asked when applying owner or permissions failed (the error wraps the failure; path is the
    // entry's full path): 0 fails the restore, 2 ignores the failure, others go on.
    virtual int Ask4SecurityWriting(const Common::Error& error, const char16_t* path) = 0;
};

// What a backup or restore is given; the objects belong to the caller.
struct BackupOptions {
    BackupStreamProvider* Provider = nullptr;  // required
    BackupCallback* Callback = nullptr;         // optional
    uint32_t Flags = 0;                         // BACKUP_FLAG_...
};

// Writes the common chunks (1, 4, 5, 6) of the directory's entry given by identifier, or of the
// directory itself when the identifier is null. A failure comes back as 0x40019 "Error occurred
// while backing up." with "path" (the directory's full path) and "name" (the entry's name) and
// the failure as cause; chunks already written stay written.
Common::Error CommonBackupFile(i_dir* directory, const file_identifier* id,
                               const BackupOptions& options);

// The chunk writer proper: chunks 1, 4 (from source, when given), 5 and 6 for the entry the
// iterator stands on.
Common::Error CommonBackupFile(i_file* source, i_dir::iterator* entry,
                               const BackupOptions& options);

// Copies the source into the chunk in blocks of 16384 bytes, reporting the running total.
Common::Error BackupPlainStream(i_file* source, BackupChunkWriter* writer,
                                const BackupOptions& options);

// Writes one chunk of the kind in a single commit of size bytes. A refused chunk gives the
// provider's last error, a failed commit the writer's.
Common::Error WriteBackupChunk(BackupStreamProvider* provider, uint32_t kind, const void* payload,
                               size_t size);
