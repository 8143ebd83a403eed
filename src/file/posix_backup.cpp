// Backup and restore of POSIX directory entries with their extended attributes.
#include "file/posix_backup.h"

#include "common/error_params.h"
#include "file/directory_tree.h"
#include "file/file_errors.h"
#include "file/file_name.h"
#include "file/posix_dir.h"
#include "file/posix_file.h"

#include <cerrno>
#include <cstring>
#include <sys/xattr.h>
#include <vector>

namespace {

// Serves two purposes: PosixRestoreFile wraps failures in this code, and it recognizes the code so
// that an already wrapped failure is not wrapped again.
constexpr uint32_t RecoverFailed = 0x4001A;

Common::Error Failure(uint32_t code, Common::LineTag tag, const char* function) {
    return MakeFileError(code, FileTag(tag, function));
}

// A refusal without an explanation must not pass for success.
Common::Error ProviderRefusal(BackupStreamProvider* provider) {
    // Taking the error also covers a provider that returned null without recording a reason;
    // WriteFailed stands in for the missing one.
    Common::Error error = provider->TakeLastError();
    return error.IsSuccess() ? Failure(FileError::WriteFailed, COMMON_LINE_TAG, "CreateChunk")
                             : error;
}

// Storing byte by byte keeps the record little-endian on every host and needs no alignment. A
// NameLength of 13 is stored as 0D 00.
void PutLe16(unsigned char* at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

// In an attribute record this field starts at offset 2, which is not a multiple of 8, so the bytes
// are placed one at a time instead of through a uint64_t pointer.
void PutLe64(unsigned char* at, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The NUL-separated attribute names of the path; false when they cannot be listed (the backup
// then goes on without attributes).
bool GetXAttrNameList(const std::string& path, std::vector<char>& names) {
    // The "l" form lists the attributes of a symbolic link itself instead of those of its target.
    // A null buffer with size 0 only asks for the space needed.
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0)
        return false;
    names.assign(static_cast<size_t>(size), 0);
    // Without this exit the second call would pass size 0 and be another size query.
    if (size == 0)
        return true;
    // Demanding the same size again rejects a list that changed between the two calls: a grown
    // list makes the call fail, a shrunk one returns a smaller number.
    return ::llistxattr(path.c_str(), names.data(), names.size()) == size;
}

// One record of chunk 7 per attribute, each in its own commit. The record carries the length
// the second query returned, since the value may have shrunk in between.
Common::Error WriteXattrChunk(BackupStreamProvider* provider, const std::string& path) {
    // The chunk is created before the names are listed, so an entry without attributes still gets
    // an empty chunk 7. ProcessChunk accepts that: its first header read returns no bytes, which
    // is the regular end.
    std::unique_ptr<BackupChunkWriter> writer(provider->CreateChunk(BACKUP_CHUNK_XATTRS));
    if (!writer)
        return ProviderRefusal(provider);
    std::vector<char> names;
    if (!GetXAttrNameList(path, names))
        return Common::Error();
    // The names lie one after another, each ended by a NUL. For "user.a" and "user.b" the list is
    // 14 bytes long and the offset goes 0, 7, 14, where the loop ends.
    for (size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        const size_t nameLength = strnlen(name, names.size() - at);
        at += nameLength + 1;
        if (nameLength == 0)
            continue;
        size_t size = 0;
        // With no buffer this call yields only the value's size, which is needed to allocate the
        // record in one piece.
        Common::Error error = GetXattr(path.c_str(), name, nullptr, 0, &size);
        if (!error.IsSuccess())
            return error;
        // Everything in front of the value: the fixed header, the name and its NUL. For
        // "user.comment" that is 10 + 12 + 1 = 23 bytes, so the value starts at offset 23.
        const size_t head = XattrRecordHeaderSize + nameLength + 1;
        std::unique_ptr<raw_data> block(writer->AllocateBuffer(head + size));
        if (!block || !block->Buffer || block->Size < head + size) {
            // The writer's own error is preferred; a missing or too small block without one is
            // reported as OutOfMemory.
            error = writer->TakeLastError();
            return error.IsSuccess()
                       ? Failure(FileError::OutOfMemory, COMMON_LINE_TAG, "AllocateBuffer")
                       : error;
        }
        unsigned char* payload = block->Buffer + block->Offset;
        size_t length = 0;
        // A size of 0 would turn the second call into another size query.
        if (size != 0) {
            // The value is read straight into its final place behind the header and name. If it
            // has grown since the size query, the kernel refuses the short buffer and the backup
            // ends with that error.
            error = GetXattr(path.c_str(), name, payload + head, size, &length);
            if (!error.IsSuccess())
                return error;
        }
        // The header is filled in last because the final value length is known only now.
        PutLe16(payload, static_cast<uint16_t>(nameLength + 1));
        PutLe64(payload + 2, length);
        std::memcpy(payload + XattrRecordHeaderSize, name, nameLength + 1);
        // Cuts the block to the bytes really used. If a 5-byte value of "user.comment" shrank to 3
        // bytes, the block goes from 28 to 26, matching the ValueSize just stored.
        block->Size = head + length;
        writer->Commit(block);
        block.reset();
        // Commit's outcome is taken from the writer. It has to be checked for each record, or the
        // loop would go on after a failed commit.
        error = writer->TakeLastError();
        if (!error.IsSuccess())
            return error;
    }
    return Common::Error();
}

// Chunks 8 and 10: a refusal ends the backup; a failed commit does not.
Common::Error WriteValueChunk(BackupStreamProvider* provider, uint32_t kind, uint32_t value) {
    std::unique_ptr<BackupChunkWriter> writer(provider->CreateChunk(kind));
    if (!writer)
        return ProviderRefusal(provider);
    std::unique_ptr<raw_data> block(writer->AllocateBuffer(4));
    // The value is written only when the block has room for all four bytes; otherwise the chunk
    // stays without a payload and the backup continues.
    if (block && block->Buffer && block->Size >= 4) {
        unsigned char* payload = block->Buffer + block->Offset;
        for (int i = 0; i < 4; ++i)
            payload[i] = static_cast<unsigned char>(value >> (8 * i));
        block->Size = 4;
        writer->Commit(block);
    }
    return Common::Error();
}

// The cause is attached only when it is a failure, so callers that detect a malformed field
// themselves can leave it out. Passing an EndOfFile error as the cause keeps truncation
// distinguishable from bad contents.
Common::Error Corrupted(Common::LineTag tag, const Common::Error& cause = Common::Error()) {
    Common::Error error = Failure(FileError::Corrupted, tag, "ProcessChunk");
    if (!cause.IsSuccess())
        error.SetSubError(cause);
    return error;
}

}  // namespace

Common::Error GetXattr(const char* path, const char* name, void* buffer, size_t size,
                       size_t* length) {
    *length = 0;
    // lgetxattr does not follow a symbolic link. With size 0 it returns the size of the value and
    // leaves the buffer alone, which is how WriteXattrChunk calls it first.
    const ssize_t result = ::lgetxattr(path, name, buffer, size);
    if (result < 0)
        return MakePosixError(FileError::ReadFailed, nullptr, path, name,
                              FileTag(COMMON_LINE_TAG, "GetXattr"));
    *length = static_cast<size_t>(result);
    return Common::Error();
}

Common::Error PosixBackupFile(rio_dir* directory, const file_identifier* id,
                              const BackupOptions& options) {
    // The common chunks come first, and a failure there ends the backup before any POSIX chunk is
    // created.
    Common::Error error = CommonBackupFile(directory, id, options);
    if (!error.IsSuccess())
        return error;
    // The entry supplies the name for the path and the type that decides about chunks 8 and 10.
    // The unique_ptr frees it on every return.
    std::unique_ptr<i_dir::iterator> entry(id ? directory->GetIterator(id)
                                              : directory->GetSelfIterator());
    if (!entry) {
        error = directory->TakeLastError();
        return error.IsSuccess() ? Failure(FileError::OpenFailed, COMMON_LINE_TAG,
                                           "PosixBackupFile")
                                 : error;
    }
    const char16_t* directoryPath = directory->GetFullPath();
    Common::String fullPath = directoryPath ? directoryPath : u"";
    // The directory path already ends with "/", so the name is appended without a separator. For
    // the directory itself the path stays as it is.
    if (id)
        fullPath += entry->GetName();
    const std::string path = Text16ToFileName(fullPath.c_str());

    error = WriteXattrChunk(options.Provider, path);
    if (!error.IsSuccess())
        return error;

    // Other types, such as links and device nodes, end here successfully with chunk 7 as their
    // last POSIX chunk.
    const int type = entry->GetType();
    if (type != ENTRY_REGULAR && type != ENTRY_DIRECTORY)
        return Common::Error();
    // The directory itself is "." inside itself; its own name would name one of its entries.
    const char16_t* name = id ? entry->GetName() : u".";
    uint32_t value = 0;
    // Both a failed query and a value of 0 leave the chunk out, so a file system that does not
    // answer the request does not fail the backup.
    if (IoctlQueryGUFL(directory, name, &value).IsSuccess() && value != 0) {
        error = WriteValueChunk(options.Provider, BACKUP_CHUNK_INODE_FLAGS, value);
        if (!error.IsSuccess())
            return error;
    }
    // Cleared again because the variable may still hold the inode flags from the query above.
    value = 0;
    if (IoctlQueryGMFN(directory, name, &value).IsSuccess() && value != 0) {
        error = WriteValueChunk(options.Provider, BACKUP_CHUNK_GMFN, value);
        if (!error.IsSuccess())
            return error;
    }
    return Common::Error();
}

PosixRestoreChunkProcessor::PosixRestoreChunkProcessor(o_dir* directory,
                                                       const char16_t* directoryPath,
                                                       const char16_t* name)
    : CommonRestoreChunkProcessor(directory, name),
      DirectoryPath(directoryPath ? directoryPath : u""),
      Name(name ? name : u"") {}

Common::Error PosixRestoreChunkProcessor::ProcessChunk(uint8_t kind,
                                                       std::unique_ptr<i_file>& reader,
                                                       const BackupOptions& options) {
    // The constructor turns a null directory path into an empty one; such a processor refuses
    // every chunk.
    if (DirectoryPath.empty())
        return Failure(FileError::ReadFailed, COMMON_LINE_TAG, "ProcessChunk");
    // The base class sees every kind first, chunk 7 included, and its failure ends the processing
    // before any attribute is touched.
    Common::Error error = CommonRestoreChunkProcessor::ProcessChunk(kind, reader, options);
    if (!error.IsSuccess())
        return error;
    if (kind != BACKUP_CHUNK_XATTRS || !reader)
        return Common::Error();
    // Only a restored regular file takes attributes back.
    auto* file = dynamic_cast<posix_file*>(Target->FileTarget.get());
    if (!file)
        return Common::Error();
    const std::string path = Text16ToFileName((DirectoryPath + Name).c_str());
    // The descriptor is only borrowed; the restore target keeps owning the file.
    const int fd = file->GetDescriptor();

    // The lengths come from the stream: each is checked against the kernel's limits before
    // anything is allocated, and a record that ends early is corrupt.
    std::vector<char> name(MaxXattrNameLength + 2);
    std::vector<unsigned char> value;
    // Each pass handles one record: header, name, value, then the attribute is set. Attributes set
    // before a later failure are not undone in this loop.
    for (;;) {
        unsigned char head[XattrRecordHeaderSize];
        size_t count = 0;
        reader->Read(head, sizeof head, &count);
        if (reader->Bad())
            return reader->TakeLastError();
        // No bytes at a record boundary is the regular end of the chunk. One to nine bytes mean
        // that the header was cut off.
        if (count == 0)
            return Common::Error();
        if (count < sizeof head)
            return Corrupted(COMMON_LINE_TAG,
                             Failure(FileError::EndOfFile, COMMON_LINE_TAG, "ProcessChunk"));
        const size_t nameLength = static_cast<size_t>(head[0]) | static_cast<size_t>(head[1]) << 8;
        uint64_t valueSize = 0;
        // Goes from the highest byte, head[9], down to head[2], since the field is little-endian.
        for (int i = 7; i >= 0; --i)
            valueSize = valueSize << 8 | head[2 + i];
        // The smallest valid length is 2, one character and its NUL; the largest is 256. Checking
        // here also bounds the read into the fixed name buffer and the resize of the value.
        if (nameLength < 2 || nameLength > MaxXattrNameLength + 1 || valueSize > MaxXattrValueSize)
            return Corrupted(COMMON_LINE_TAG);

        reader->Read(name.data(), nameLength);
        // These reads pass no count, so a short one shows up as an error. EndOfFile inside a
        // record means corrupt data, while other errors are passed on unchanged.
        error = reader->TakeLastError();
        if (!error.IsSuccess())
            return error.GetCode() == FileError::EndOfFile ? Corrupted(COMMON_LINE_TAG, error)
                                                           : error;
        // The buffer has 257 bytes, so with the largest nameLength of 256 this is its last
        // element. The extra NUL bounds the strlen below even when the stream's name has none.
        name[nameLength] = 0;
        // The name ends with its NUL and holds no other.
        if (name[nameLength - 1] != 0 || std::strlen(name.data()) != nameLength - 1)
            return Corrupted(COMMON_LINE_TAG);
        value.resize(static_cast<size_t>(valueSize));
        if (!value.empty()) {
            reader->Read(value.data(), value.size());
            error = reader->TakeLastError();
            if (!error.IsSuccess())
                return error.GetCode() == FileError::EndOfFile ? Corrupted(COMMON_LINE_TAG, error)
                                                               : error;
        }

        // Flags of 0 create the attribute or replace an existing one. An empty value is set as
        // well, with size 0.
        if (::fsetxattr(fd, name.data(), value.data(), value.size(), 0) != 0) {
            error = MakePosixError(FileError::WriteFailed, nullptr, path.c_str(), name.data(),
                                   FileTag(COMMON_LINE_TAG, "SetXattr"));
            // Labels of a security module or container the target does not run may be lost.
            if (error.GetCode() == FileError::NotSupported &&
                (std::strcmp(name.data(), "security.selinux") == 0 ||
                 std::strcmp(name.data(), "trusted.pfcache") == 0))
                continue;
            // Any other failure stops the restore. The skipped labels above can simply continue,
            // because their value has already been read and the stream stands at the next record.
            return error;
        }
    }
}

Common::Error PosixRestoreFile(o_dir* directory, const char16_t* directoryPath,
                               const char16_t* name, const BackupOptions& options) {
    Common::Error result;
    // A null or empty name is refused before a processor exists, yet it still passes through the
    // wrapping below like other failures.
    if (!name || !*name) {
        result = Failure(FileError::OpenFailed, COMMON_LINE_TAG, "PosixRestoreFile");
    } else {
        // The processor's end removes a half-restored item before the result is reported.
        PosixRestoreChunkProcessor processor(directory, directoryPath, name);
        result = processor.DoRestore(options);
    }
    if (result.IsSuccess() || result.GetCode() == RecoverFailed)
        return result;
    Common::Error wrapped(RecoverFailed, Common::LocalizeMessage(u"Error occurred while recovering."),
                          FileTag(COMMON_LINE_TAG, "PosixRestoreFile"));
    // The original failure stays available as the sub-error, so the general message does not hide
    // the reason.
    wrapped.SetSubError(result);
    return wrapped;
}

bool PosixBackupIoctl(posix_dir* directory, ioctl_request* request) {
    // The code is checked before the cast, because only these two requests are laid out as
    // ioctl_backup_request. It also decides which member of the Entry union is read.
    if (!request || (request->Code != IoctlBKUP && request->Code != IoctlRSTR))
        return false;
    auto* record = reinterpret_cast<ioctl_backup_request*>(request);
    Common::Error result =
        request->Code == IoctlBKUP
            ? PosixBackupFile(directory, record->Entry.Identifier, record->Options)
            : PosixRestoreFile(directory, directory->GetFullPath(), record->Entry.Name,
                               record->Options);
    // Success is stored too and replaces an older error. The return value only says that the
    // request was handled, not that it succeeded.
    directory->SetLastError(result);
    return true;
}
