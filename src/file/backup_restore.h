#pragma once
// The restore engine: rebuilds one directory entry from a backup stream (backup.h). It pulls
// chunks from the provider one by one, lets a chunk processor interpret each, creates the item
// as soon as a chunk tells what it is, writes file contents, and at the end applies attributes,
// times, owner, permissions and flags. Sizes read from the stream are checked before they are
// used; a malformed stream is 0x4000D "The file is corrupted.". The first failure stops the
// restore and the item it created is removed again. A processor serves one restore on the
// caller's thread.
#include "common/error.h"
#include "common/non_copyable.h"
#include "file/backup.h"
#include "file/dir.h"

#include <cstdint>
#include <memory>

namespace RestoreHelpers {

// The largest POSIX item record accepted from a stream.
inline constexpr uint32_t MaxPosixRecordSize = 1u << 20;

// What is being rebuilt: the item Name in Directory (neither owned).
class RestoreTarget : public Common::NonCopyable {
public:
    RestoreTarget(o_dir* directory, const char16_t* name);
    // Releases the file; when a failure is held, removes the item this restore created (a
    // directory only when it was created here and is still empty).
    ~RestoreTarget() override;

    // Replaces LastError with the error and returns it.
    Common::Error SetError(const Common::Error& error);
    // Takes the directory's last error; a success LastError becomes it. True when LastError is
    // then success or has the tolerated code (LastError is cleared then), false otherwise.
    bool AdoptDirectoryError(uint32_t tolerated);

    // Create the item once; asking again for the same kind succeeds without action, asking for
    // another kind fails with 0x4000D.
    bool MayCreateFile();
    bool MayCreateDirectory();
    // Types 1 to 4 (character and block devices, FIFOs, sockets).
    bool MayCreateDeviceNode(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor);
    bool MayCreateSymLink(const char16_t* target);

    // Skipped (false) while a failure is held; an unsupported operation is not a failure.
    bool SetDOSAttributes(uint32_t attributes);
    bool SetUnixPermissions(uint32_t mode);
    bool SetUnixOwner(uint32_t uid, uint32_t gid);
    // Modification time (t1, else t2) and access time (t3, else the modification time), in
    // milliseconds since 1970 UTC; through the open file, else through the directory.
    void SetTimes(uint64_t t1, uint64_t t2, uint64_t t3);
    // The "SMUF" request to the open file, else "SMFN" to the directory; the error is dropped.
    bool SetFlags(uint32_t value);
    // Asks the callback what to do about LastError: 0 fail, 2 ignore, other go on. Without a
    // callback the answer is 2.
    int Ask4SecurityWriting(const BackupOptions& options);

    uint32_t ItemType = BACKUP_NONE;  // the created item's type, none until it exists
    o_dir* Directory;
    const char16_t* Name;
    std::unique_ptr<o_file> FileTarget;  // the open file of a regular item
    Common::Error LastError;

private:
    bool CreatedDirectory = false;  // the directory did not exist before this restore
};

// Interprets the chunks of one restore.
class RestoreChunkProcessor : public Common::NonCopyable {
public:
    // Interprets one chunk; the reader may be taken out of the holder.
    virtual Common::Error ProcessChunk(uint8_t kind, std::unique_ptr<i_file>& reader,
                                       const BackupOptions& options) = 0;
    // Runs the whole restore and returns its result.
    virtual Common::Error DoRestore(const BackupOptions& options) = 0;
    // Lets the processor consume one stream of a chunk 2 itself: success when it did, 0x4000E
    // when the engine should handle it.
    virtual Common::Error ProcessWinntStream(i_file* reader,
                                             const backup_winnt_stream_header& header,
                                             BackupCallback* callback) = 0;
};

// The processor of the common chunks 1 to 6 and 10.
class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
public:
    CommonRestoreChunkProcessor(o_dir* directory, const char16_t* name);

    Common::Error ProcessChunk(uint8_t kind, std::unique_ptr<i_file>& reader,
                               const BackupOptions& options) override;
    Common::Error DoRestore(const BackupOptions& options) override;
    // Always 0x4000E.
    Common::Error ProcessWinntStream(i_file* reader, const backup_winnt_stream_header& header,
                                     BackupCallback* callback) override;

    RestoreTarget& GetTarget() { return *Target; }

protected:
    uint64_t Times[2] = {0, 0};
    uint32_t DOSAttributes = BACKUP_NONE;
    uint32_t FlagsValue = 0;
    backup_posix_header UnixHeader = {};
    std::unique_ptr<RestoreTarget> Target;

private:
    Common::Error ProcessPosixRecord(i_file* reader);
};

// Copies the chunk into the file, at most limit bytes, reporting each block's size.
Common::Error RestorePlainStream(i_file* reader, o_file* file, uint64_t limit,
                                 BackupCallback* callback);

// Writes the data of a Windows backup stream (chunk 2) into the file: the unnamed data stream
// and sparse blocks in ascending order; other streams are skipped.
Common::Error RestoreWindowsStream(RestoreChunkProcessor* processor, i_file* reader, o_file* file,
                                   BackupCallback* callback);

}  // namespace RestoreHelpers
