// The restore engine: the common chunk processor, the restore target and the stream copiers.
#include "file/backup_restore.h"

#include "common/assertion.h"
#include "file/directory_tree.h"
#include "file/file_errors.h"
#include "file/posix_ioctl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace RestoreHelpers {

namespace {

constexpr size_t BlockSize = 16384;

Common::Error Failure(uint32_t code, Common::LineTag tag, const char* function) {
    return MakeFileError(code, FileTag(tag, function));
}

// 0x4000D for a record that ends before its declared end; the short read is the cause.
Common::Error Truncated(const Common::Error& shortRead, Common::LineTag tag,
                        const char* function) {
    Common::Error error = Failure(FileError::Corrupted, tag, function);
    if (!shortRead.IsSuccess())
        error.SetSubError(shortRead);
    return error;
}

bool Canceled(BackupCallback* callback) { return callback && callback->IsCanceled(); }

// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would run into
// the sign bit. The bytes 44 33 22 11 give 0x11223344.
uint32_t Le32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint64_t Le64(const unsigned char* at) {
    return static_cast<uint64_t>(Le32(at)) | static_cast<uint64_t>(Le32(at + 4)) << 32;
}

// Writes exactly count bytes; a short write without a failure is a full disk.
Common::Error WriteAll(o_file* file, const void* data, size_t count) {
    size_t written = 0;
    file->Write(data, count, &written);
    // The disk-full error is put on the file and taken off again in the return, so both kinds of
    // failure leave by one path and no stale error stays on the file.
    if (!file->Bad() && written != count)
        file->SetLastError(Failure(FileError::DiskFull, COMMON_LINE_TAG, "Write"));
    return file->TakeLastError();
}

// Reads exactly count bytes; a short read without a failure is 0x40002.
Common::Error ReadAll(i_file* reader, void* buffer, size_t count) {
    reader->Read(buffer, count);
    return reader->TakeLastError();
}

}  // namespace

// ---- RestoreTarget

RestoreTarget::RestoreTarget(o_dir* directory, const char16_t* name)
    : Directory(directory), Name(name) {}

// Undoes a failed restore. The file is closed before it is removed by name. An item is touched
// only if ItemType was set, which happens after a successful creation, so a file that was already
// there and made Create fail is not deleted. A directory that existed before is left alone too.
RestoreTarget::~RestoreTarget() {
    FileTarget.reset();
    if (LastError.IsSuccess() || ItemType == BACKUP_NONE)
        return;
    if (ItemType != ENTRY_DIRECTORY)
        Directory->Remove(Name);
    else if (CreatedDirectory)
        Directory->RemoveDir(Name);  // only succeeds while it is empty
    else
        return;
    // Discards what the removal itself reported, so that it does not show up in the caller's next
    // call on this directory.
    Directory->TakeLastError();
}

Common::Error RestoreTarget::SetError(const Common::Error& error) {
    LastError = error;
    return LastError;
}

// Moves the directory's error into LastError, where an earlier error takes precedence, and reports
// whether work can go on. An error with the tolerated code is wiped and counts as success: with
// NotSupported tolerated, a file system without owners does not fail the restore. Pass 0 to
// tolerate no failure.
bool RestoreTarget::AdoptDirectoryError(uint32_t tolerated) {
    Common::Error error = Directory->TakeLastError();
    if (LastError.IsSuccess())
        LastError = error;
    if (!LastError.IsSuccess() && LastError.GetCode() != tolerated)
        return false;
    LastError = Common::Error();
    return true;
}

// The creating methods share one rule: a target becomes one item of one type. Asking again for the
// same type succeeds without touching the disk, so a data chunk and a POSIX record may both ask
// for the file; asking for another type is a corrupt stream.
bool RestoreTarget::MayCreateFile() {
    if (ItemType == ENTRY_REGULAR)
        return true;
    if (ItemType != BACKUP_NONE) {
        SetError(Failure(FileError::Corrupted, COMMON_LINE_TAG, "MayCreate"));
        return false;
    }
    FileTarget.reset(Directory->Create(Name, false, nullptr));
    const bool result = AdoptDirectoryError(0);
    // The later steps go by the result alone, so an open file and a success must coincide.
    COMMON_ASSERT((FileTarget != 0) == result);
    // Set after success only, because the destructor removes whatever ItemType claims was created.
    if (result)
        ItemType = ENTRY_REGULAR;
    return result;
}

bool RestoreTarget::MayCreateDirectory() {
    if (ItemType == ENTRY_DIRECTORY)
        return true;
    if (ItemType != BACKUP_NONE) {
        SetError(Failure(FileError::Corrupted, COMMON_LINE_TAG, "MayCreate"));
        return false;
    }
    Directory->CreateDir(Name, nullptr);
    Common::Error error = Directory->TakeLastError();
    if (error.GetCode() == FileError::AlreadyExists) {
        // An existing directory is taken as it is, but a file of that name is no directory:
        // accepting it would report a restore that never happened.
        auto* reader = dynamic_cast<i_dir*>(Directory);
        // The type of the existing entry can be checked only if the directory is readable as well;
        // otherwise the entry is accepted as a directory.
        if (reader) {
            std::unique_ptr<i_dir::iterator> entry(reader->GetIterator(Name));
            // A failed lookup is forgotten: only an entry that was found and is something else
            // leads to a refusal.
            reader->TakeLastError();
            if (entry && entry->GetType() != ENTRY_DIRECTORY) {
                SetError(error);
                return false;
            }
        }
    } else if (error.IsSuccess()) {
        // Lets the destructor tell a directory made here, which it may remove, from one that was
        // already there.
        CreatedDirectory = true;
    }
    // The error was taken off for the test above and goes back so that the usual path can judge
    // it, this time with AlreadyExists tolerated.
    Directory->SetLastError(error);
    const bool result = AdoptDirectoryError(FileError::AlreadyExists);
    if (result)
        ItemType = ENTRY_DIRECTORY;
    return result;
}

bool RestoreTarget::MayCreateDeviceNode(uint32_t type, uint32_t mode, uint32_t major,
                                        uint32_t minor) {
    // Compares the exact type, so a character device already created does not satisfy a record for
    // a block device.
    if (ItemType == type)
        return true;
    if (ItemType != BACKUP_NONE) {
        SetError(Failure(FileError::Corrupted, COMMON_LINE_TAG, "MayCreate"));
        return false;
    }
    // A record without a mode must not turn into every permission bit.
    if (mode == BACKUP_NONE)
        mode = 0644;
    Directory->CreateDeviceNode(Name, type, mode, major, minor);
    const bool result = AdoptDirectoryError(0);
    if (result)
        ItemType = type;
    return result;
}

bool RestoreTarget::MayCreateSymLink(const char16_t* target) {
    if (ItemType == ENTRY_SYMLINK)
        return true;
    if (ItemType != BACKUP_NONE) {
        SetError(Failure(FileError::Corrupted, COMMON_LINE_TAG, "MayCreate"));
        return false;
    }
    Directory->CreateSymLink(Name, target);
    const bool result = AdoptDirectoryError(0);
    if (result)
        ItemType = ENTRY_SYMLINK;
    return result;
}

// Like the other setters, does nothing once an error is stored, which keeps the first failure as
// the one reported. A file system that does not know the property counts as success.
bool RestoreTarget::SetDOSAttributes(uint32_t attributes) {
    if (!LastError.IsSuccess())
        return false;
    Directory->SetDOSAttributes(Name, attributes);
    return AdoptDirectoryError(FileError::NotSupported);
}

bool RestoreTarget::SetUnixPermissions(uint32_t mode) {
    if (!LastError.IsSuccess())
        return false;
    Directory->SetUnixPermissions(Name, mode);
    return AdoptDirectoryError(FileError::NotSupported);
}

bool RestoreTarget::SetUnixOwner(uint32_t uid, uint32_t gid) {
    if (!LastError.IsSuccess())
        return false;
    Directory->SetUnixOwner(Name, uid, gid);
    return AdoptDirectoryError(FileError::NotSupported);
}

// Zero means unknown. The modification time falls back to t2 and the access time to the
// modification time: (0, 5000, 0) sets all three to 5000.
void RestoreTarget::SetTimes(uint64_t t1, uint64_t t2, uint64_t t3) {
    if (!LastError.IsSuccess())
        return;
    const uint64_t modified = t1 != 0 ? t1 : t2;
    const uint64_t accessed = t3 != 0 ? t3 : modified;
    // Items without an open file, such as directories and links, get their times by name through
    // the directory.
    if (!FileTarget) {
        ioctl_stme_request request{IoctlCode("STME"), Name, static_cast<int64_t>(modified),
                             static_cast<int64_t>(t2), static_cast<int64_t>(accessed)};
        Directory->IOCTL(reinterpret_cast<ioctl_request*>(&request));
        AdoptDirectoryError(FileError::NotSupported);
        return;
    }
    ioctl_sftm_request request{IoctlCode("SFTM"), static_cast<int64_t>(modified),
                         static_cast<int64_t>(t2), static_cast<int64_t>(accessed)};
    FileTarget->IOCTL(reinterpret_cast<ioctl_request*>(&request));
    // Unlike the request by name above, this one tolerates nothing: any failure is stored,
    // NotSupported included.
    LastError = FileTarget->TakeLastError();
}

// The outcome is returned but not stored in LastError, so flags that cannot be set do not fail the
// restore or make the destructor remove the item.
bool RestoreTarget::SetFlags(uint32_t value) {
    Common::Error error = FileTarget ? IoctlSetSMUF(FileTarget.get(), value)
                                     : IoctlSetSMFN(Directory, Name, value);
    return error.IsSuccess();
}

int RestoreTarget::Ask4SecurityWriting(const BackupOptions& options) {
    // With nobody to ask, the answer is 2: the failure is ignored.
    if (!options.Callback)
        return 2;
    Common::String path;
    if (auto* reader = dynamic_cast<i_dir*>(Directory)) {
        const char16_t* full = reader->GetFullPath();
        if (full)
            path = full;
    }
    path += Name;
    Common::Error error(
        FileError::SecurityOnWrite,
        Common::LocalizeMessage(FileError::Message(FileError::SecurityOnWrite)),
        FileTag(COMMON_LINE_TAG, "Ask4SecurityWriting"));
    // The stored failure becomes the cause, so the callback can see what went wrong.
    error.SetSubError(LastError);
    return options.Callback->Ask4SecurityWriting(error, path.c_str());
}

// ---- CommonRestoreChunkProcessor

CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(o_dir* directory, const char16_t* name)
    : Target(new RestoreTarget(directory, name)) {}

// NotSupported is a signal here: it tells RestoreWindowsStream to handle the stream itself. An
// override must consume the name and the data before it returns success, because the next header
// is read right after, and must read nothing before it returns NotSupported.
Common::Error CommonRestoreChunkProcessor::ProcessWinntStream(i_file*,
                                                              const backup_winnt_stream_header&,
                                                              BackupCallback*) {
    return Failure(FileError::NotSupported, COMMON_LINE_TAG, "ProcessWinntStream");
}

// Works in two phases. The loop handles the chunks in stream order, creating the item and writing
// its contents, while attributes, times, owner, mode and flags are only remembered. They are
// applied once the stream has ended, since writing contents later would change the modification
// time again.
Common::Error CommonRestoreChunkProcessor::DoRestore(const BackupOptions& options) {
    RestoreTarget& target = *Target;
    if (!options.Provider)
        return target.SetError(Failure(FileError::ReadFailed, COMMON_LINE_TAG, "DoRestore"));
    // Handlers report failures either as their result or by leaving them in LastError; this
    // condition catches the second kind.
    while (target.LastError.IsSuccess()) {
        if (Canceled(options.Callback))
            return target.SetError(Failure(FileError::Canceled, COMMON_LINE_TAG, "DoRestore"));
        uint8_t kind = 0;
        std::unique_ptr<i_file> reader(options.Provider->NextChunk(&kind));
        if (!reader) {
            // A provider that could not read on must not pass for the end of the stream.
            Common::Error error = options.Provider->TakeLastError();
            if (!error.IsSuccess())
                return target.SetError(error);
            break;
        }
        Common::Error result = ProcessChunk(kind, reader, options);
        if (!result.IsSuccess())
            return target.SetError(result);
    }

    if (!target.LastError.IsSuccess())
        return target.LastError;
    // A stream in which no chunk created an item, for instance one with nothing but times, still
    // yields an empty file.
    if (target.ItemType == BACKUP_NONE && !target.MayCreateFile())
        return target.LastError;
    if (DOSAttributes != BACKUP_NONE)
        target.SetDOSAttributes(DOSAttributes);
    if (Times[0] != 0 || Times[1] != 0)
        target.SetTimes(Times[0], Times[1], 0);
    // Holds only after a record with a complete 20-byte header was accepted; a record with a
    // refused size has had this field set back to 0.
    if (UnixHeader.RecordSize > 19) {
        // The owner goes first because on POSIX systems a change of owner can clear the
        // set-user-id and set-group-id bits, which the mode then restores.
        target.SetUnixOwner(UnixHeader.Uid, UnixHeader.Gid);
        // A record without a mode leaves the permissions as created.
        if (UnixHeader.Mode != BACKUP_NONE)
            target.SetUnixPermissions(UnixHeader.Mode);
        if (!target.LastError.IsSuccess()) {
            const int answer = target.Ask4SecurityWriting(options);
            if (answer == 0)
                return target.LastError;
            if (answer == 2) {
                // Clearing the error also matters for the destructor, which would otherwise remove
                // the item just restored.
                target.LastError = Common::Error();
                return target.LastError;
            }
            if (answer == 1)
                COMMON_ASSERT(false);
        }
    }
    if (FlagsValue != 0)
        target.SetFlags(FlagsValue);
    return target.LastError;
}

// The reader is passed by reference to the holder so that the Windows branch can take it over.
// Creation failures stay in the target and the result is still success; DoRestore looks at both.
Common::Error CommonRestoreChunkProcessor::ProcessChunk(uint8_t kind,
                                                        std::unique_ptr<i_file>& reader,
                                                        const BackupOptions& options) {
    RestoreTarget& target = *Target;
    unsigned char word[16];
    Common::Error error;
    switch (kind) {
        case BACKUP_CHUNK_ATTRIBUTES:
            error = ReadAll(reader.get(), word, 4);
            if (!error.IsSuccess())
                return target.SetError(error);
            DOSAttributes = Le32(word);
            // A directory is created at once, before a later chunk could create a file. Without
            // the bit nothing is created yet, because a POSIX record may still ask for a link or a
            // device.
            if (DOSAttributes & BACKUP_ATTRIBUTE_DIRECTORY)
                target.MayCreateDirectory();
            break;
        case BACKUP_CHUNK_WINNT:
        case BACKUP_CHUNK_DATA: {
            // Contents that arrive before any item exists imply a regular file.
            if (target.ItemType == BACKUP_NONE && !target.MayCreateFile())
                break;
            // Items such as directories and devices have no open file; contents sent for them are
            // passed over without an error.
            if (!target.FileTarget)
                break;
            if (kind == BACKUP_CHUNK_DATA) {
                // The limit is the largest file offset, so in practice the end of the chunk ends
                // the copy.
                error = RestorePlainStream(reader.get(), target.FileTarget.get(),
                                           std::numeric_limits<int64_t>::max(), options.Callback);
            } else {
                std::unique_ptr<i_file> taken = std::move(reader);
                error = RestoreWindowsStream(this, taken.get(), target.FileTarget.get(),
                                             options.Callback);
            }
            if (!error.IsSuccess())
                target.SetError(error);
            if (target.LastError.IsSuccess()) {
                // Brings out write failures that were held back by buffering while they can still
                // be stored as the error of this chunk.
                target.FileTarget->Flush();
                target.LastError = target.FileTarget->TakeLastError();
            }
            break;
        }
        // Creates nothing: an earlier chunk must have set the item type, or the stream is refused.
        case BACKUP_CHUNK_EXISTING:
            if (target.ItemType == BACKUP_NONE)
                target.SetError(Failure(FileError::NotSupported, COMMON_LINE_TAG, "ProcessChunk"));
            break;
        case BACKUP_CHUNK_TIMES:
            if (options.Flags & BACKUP_FLAG_IGNORE_TIMES)
                break;
            error = ReadAll(reader.get(), word, 16);
            if (!error.IsSuccess())
                return target.SetError(error);
            // Modification time first, then creation time, the order in which the backup writes
            // them.
            Times[0] = Le64(word);
            Times[1] = Le64(word + 8);
            break;
        case BACKUP_CHUNK_POSIX:
            error = ProcessPosixRecord(reader.get());
            if (!error.IsSuccess())
                return target.SetError(error);
            break;
        case BACKUP_CHUNK_GMFN:
            error = ReadAll(reader.get(), word, 4);
            if (!error.IsSuccess())
                return target.SetError(error);
            FlagsValue = Le32(word);
            break;
        // Kinds without a case, extended attributes and inode flags among them, are skipped, so a
        // stream that carries them can still be restored here.
        default:
            break;
    }
    return Common::Error();
}

// The POSIX item record. Its sizes come from the stream, so each is checked against what the
// record can hold before it is used: a size beyond the cap, a device record without its numbers,
// a link target longer than the record or a record that ends early are all 0x4000D.
Common::Error CommonRestoreChunkProcessor::ProcessPosixRecord(i_file* reader) {
    RestoreTarget& target = *Target;
    unsigned char head[sizeof(backup_posix_header)];
    Common::Error error = ReadAll(reader, head, sizeof head);
    // Only a record that ends early is reported as corrupt; other read failures go back unchanged.
    if (error.GetCode() == FileError::EndOfFile)
        return Truncated(error, COMMON_LINE_TAG, "ProcessChunk");
    if (!error.IsSuccess())
        return error;
    // Kept in the member because DoRestore needs owner and mode after the contents are written.
    UnixHeader.RecordSize = Le32(head);
    UnixHeader.ItemType = Le32(head + 4);
    UnixHeader.Uid = Le32(head + 8);
    UnixHeader.Gid = Le32(head + 12);
    UnixHeader.Mode = Le32(head + 16);
    const uint32_t size = UnixHeader.RecordSize;
    const uint32_t type = UnixHeader.ItemType;
    const uint32_t mode = UnixHeader.Mode;
    // Must come before the subtraction below: a size of 19 less the 20 header bytes would wrap
    // round to a huge length. The upper cap keeps a damaged size from demanding a huge buffer. The
    // reset to 0 keeps DoRestore from using the owner and mode.
    if (size < sizeof head || size > MaxPosixRecordSize) {
        UnixHeader.RecordSize = 0;
        return Failure(FileError::Corrupted, COMMON_LINE_TAG, "ProcessChunk");
    }

    // What follows the header: nothing for a plain 20-byte record, 8 bytes for a device, 10 for a
    // link with a target of 3 units (24 + 6 - 20).
    std::vector<unsigned char> rest(size - sizeof head);
    if (!rest.empty()) {
        error = ReadAll(reader, rest.data(), rest.size());
        if (error.GetCode() == FileError::EndOfFile)
            return Truncated(error, COMMON_LINE_TAG, "ProcessChunk");
        if (!error.IsSuccess())
            return error;
    }

    // The results of the creating calls are not looked at here; a failure stays in LastError,
    // which ends the loop in DoRestore.
    switch (type) {
        case ENTRY_REGULAR:
        case 6:
            // Usually the data chunk has created the file already, and this call then changes
            // nothing.
            target.MayCreateFile();
            break;
        case ENTRY_CHAR_DEVICE:
        case ENTRY_BLOCK_DEVICE:
            if (rest.size() < 8)
                return Failure(FileError::Corrupted, COMMON_LINE_TAG, "ProcessChunk");
            target.MayCreateDeviceNode(type, mode, Le32(rest.data()), Le32(rest.data() + 4));
            break;
        case ENTRY_FIFO:
        case ENTRY_SOCKET:
            // FIFOs and sockets have no device numbers, so zeros are passed.
            target.MayCreateDeviceNode(type, mode, 0, 0);
            break;
        case ENTRY_SYMLINK: {
            if (rest.size() < 2)
                return Failure(FileError::Corrupted, COMMON_LINE_TAG, "ProcessChunk");
            const size_t length = static_cast<size_t>(rest[0]) | static_cast<size_t>(rest[1]) << 8;
            // The length field takes 2 bytes and each unit 2 more: 3 units need 8 of the 10 bytes
            // present. The terminating zero unit is not demanded, so a record without it is
            // accepted as well.
            if (2 + 2 * length > rest.size())
                return Failure(FileError::Corrupted, COMMON_LINE_TAG, "ProcessChunk");
            Common::String link(length, u'\0');
            for (size_t i = 0; i < length; ++i) {
                link[i] = static_cast<char16_t>(rest[2 + 2 * i] | rest[3 + 2 * i] << 8);
                // A zero unit inside would silently cut the target short.
                if (link[i] == 0)
                    return Failure(FileError::Corrupted, COMMON_LINE_TAG, "ProcessChunk");
            }
            target.MayCreateSymLink(link.c_str());
            break;
        }
        case ENTRY_DIRECTORY:
            target.MayCreateDirectory();
            break;
        default:
            COMMON_ASSERT(!"What type is it? You shall create this item.");
            // A type with no case is asserted; if no item exists yet, a regular file is created in
            // its place.
            if (target.ItemType == BACKUP_NONE)
                target.MayCreateFile();
            break;
    }
    return Common::Error();
}

// ---- stream copiers

Common::Error RestorePlainStream(i_file* reader, o_file* file, uint64_t limit,
                                 BackupCallback* callback) {
    // One buffer serves the whole copy. A source that ends before the limit is a success, and the
    // callback gets the size of each block, not a running total as in the backup.
    std::vector<unsigned char> buffer(BlockSize);
    uint64_t total = 0;
    while (total < limit) {
        if (Canceled(callback))
            return Failure(FileError::Canceled, COMMON_LINE_TAG, "RestorePlainStream");
        // Keeps the last read inside the limit: for 20000 bytes the reads ask for 16384 and then
        // 3616.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - total, BlockSize));
        size_t count = 0;
        reader->Read(buffer.data(), want, &count);
        if (reader->Bad())
            return reader->TakeLastError();
        if (count == 0)
            return Common::Error();
        // A cancellation that came in during the read stops the block from being written.
        if (Canceled(callback))
            return Failure(FileError::Canceled, COMMON_LINE_TAG, "RestorePlainStream");
        Common::Error error = WriteAll(file, buffer.data(), count);
        if (!error.IsSuccess())
            return error;
        if (callback)
            callback->Progress(count);
        total += count;
    }
    return Common::Error();
}

// Rebuilds a file from a series of headers, each followed by its data. Gaps between blocks are
// sought over, not filled: after 100 bytes of plain data, a sparse block for offset 1000 with 50
// bytes of content has StreamSize 58, causes a seek of 900 and leaves position and end at 1050.
Common::Error RestoreWindowsStream(RestoreChunkProcessor* processor, i_file* reader, o_file* file,
                                   BackupCallback* callback) {
    constexpr uint64_t MaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    std::vector<unsigned char> buffer(BlockSize);
    uint64_t position = 0;  // where the next write lands
    uint64_t end = 0;       // the end of the data written so far
    // A file that cannot seek is still good enough for a stream without gaps; the error comes only
    // when a seek is needed.
    auto* seekable = dynamic_cast<raccess_file*>(file);
    auto seekForward = [&](uint64_t distance) -> Common::Error {
        if (!seekable)
            return Failure(FileError::NotSupported, COMMON_LINE_TAG, "RestoreWindowsStream");
        seekable->SeekCur(static_cast<int64_t>(distance));
        return file->TakeLastError();
    };

    for (;;) {
        unsigned char raw[sizeof(backup_winnt_stream_header)];
        size_t count = 0;
        reader->Read(raw, sizeof raw, &count);
        if (reader->Bad())
            return reader->TakeLastError();
        // No bytes at all between two streams is the regular end; 1 to 19 bytes are a header cut
        // short.
        if (count == 0)
            break;
        if (count < sizeof raw)
            return Failure(FileError::EndOfFile, COMMON_LINE_TAG, "RestoreWindowsStream");
        backup_winnt_stream_header header;
        header.StreamId = Le32(raw);
        header.StreamAttributes = Le32(raw + 4);
        header.StreamSize = Le64(raw + 8);
        header.StreamNameSize = Le32(raw + 16);

        // The processor may take any stream first. Only NotSupported leads on to the handling
        // below; other failures end the restore.
        Common::Error result = processor->ProcessWinntStream(reader, header, callback);
        if (result.IsSuccess())
            continue;
        if (result.GetCode() != FileError::NotSupported)
            return result;

        uint64_t offset = 0;
        uint64_t size = header.StreamSize;
        if (header.StreamId == WINNT_STREAM_DATA && header.StreamNameSize == 0) {
            offset = 0;
        } else if (header.StreamId == WINNT_STREAM_SPARSE_BLOCK && header.StreamNameSize == 0) {
            // The first 8 bytes of the data are the block's file offset, not content. Without this
            // test the subtraction below would wrap for a smaller size.
            if (header.StreamSize < 8)
                return Failure(FileError::Corrupted, COMMON_LINE_TAG, "RestoreWindowsStream");
            unsigned char where[8];
            Common::Error error = ReadAll(reader, where, 8);
            if (!error.IsSuccess())
                return error;
            offset = Le64(where);
            size = header.StreamSize - 8;
        } else {
            // Streams this restore does not understand are skipped: the name, then the data.
            uint64_t left[2] = {header.StreamNameSize, header.StreamSize};
            for (uint64_t remaining : left) {
                while (remaining > 0) {
                    if (Canceled(callback))
                        return Failure(FileError::Canceled, COMMON_LINE_TAG,
                                       "RestoreWindowsStream");
                    const size_t block =
                        static_cast<size_t>(std::min<uint64_t>(remaining, BlockSize));
                    // The bytes are read only to move on to the next header; going block by block
                    // keeps memory use fixed, whatever size is declared.
                    Common::Error error = ReadAll(reader, buffer.data(), block);
                    if (!error.IsSuccess())
                        return error;
                    remaining -= block;
                }
            }
            continue;
        }

        // Blocks must come in ascending order and stay inside what a file offset can express.
        if (offset < end || size > MaxOffset || offset > MaxOffset - size)
            return Failure(FileError::Corrupted, COMMON_LINE_TAG, "RestoreWindowsStream");
        // Cannot overflow, because the test above keeps the sum within the largest signed 64-bit
        // offset.
        end = offset + size;
        // An empty block moves the end but not the position; the gap is closed by the seek for a
        // later block or by the final step after the loop.
        if (size == 0)
            continue;
        if (position < offset) {
            Common::Error error = seekForward(offset - position);
            if (!error.IsSuccess())
                return error;
        }
        for (uint64_t remaining = size; remaining > 0;) {
            const size_t block = static_cast<size_t>(std::min<uint64_t>(remaining, BlockSize));
            if (Canceled(callback))
                return Failure(FileError::Canceled, COMMON_LINE_TAG, "RestoreWindowsStream");
            // A stream that holds fewer bytes than its header declares is a failure here, unlike
            // in RestorePlainStream, where running out is the normal end.
            Common::Error error = ReadAll(reader, buffer.data(), block);
            if (!error.IsSuccess())
                return error;
            if (Canceled(callback))
                return Failure(FileError::Canceled, COMMON_LINE_TAG, "RestoreWindowsStream");
            error = WriteAll(file, buffer.data(), block);
            if (!error.IsSuccess())
                return error;
            if (callback)
                callback->Progress(block);
            remaining -= block;
        }
        position = end;
    }

    // An empty last block beyond the data still sets the file's length.
    if (position < end) {
        // A seek alone does not lengthen a file, so one zero byte is written at the last place.
        // With 100 bytes written and an empty block at 5000, the seek is 4899 and the byte lands
        // at 4999, giving a length of 5000.
        Common::Error error = seekForward(end - position - 1);
        if (!error.IsSuccess())
            return error;
        const unsigned char zero = 0;
        error = WriteAll(file, &zero, 1);
        if (!error.IsSuccess())
            return error;
    }
    return Common::Error();
}

}  // namespace RestoreHelpers
