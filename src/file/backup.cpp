// The writer of the common backup chunks: attributes, data, times and the POSIX item record.
#include "file/backup.h"

#include "common/error_params.h"
#include "file/file_errors.h"

#include <cstring>
#include <vector>

namespace {

constexpr size_t BlockSize = 16384;

Common::Error FileFailure(uint32_t code, Common::LineTag tag, const char* function) {
    return MakeFileError(code, FileTag(tag, function));
}

// Without a callback nothing can cancel.
bool Canceled(const BackupOptions& options) {
    return options.Callback && options.Callback->IsCanceled();
}

// A refusal without an explanation must not pass for success.
Common::Error TakeOrDefault(file_object* object, uint32_t code, Common::LineTag tag,
                            const char* function) {
    Common::Error error = object->TakeLastError();
    return error.IsSuccess() ? FileFailure(code, tag, function) : error;
}

// Commits a filled block and hands back the writer's failure, if any.
Common::Error CommitBlock(BackupChunkWriter* writer, std::unique_ptr<raw_data>& block) {
    writer->Commit(block);
    // Frees a block that Commit left in the holder, so callers need not care which of the two
    // happened.
    block.reset();
    return writer->TakeLastError();
}

// Shifts byte by byte, which gives the same layout on any host: 0x11223344 is stored as 44 33 22
// 11.
void PutLe32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void PutLe64(unsigned char* at, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Counts the units before the terminating zero; a null text has length 0, so a link without a
// target is recorded with an empty one.
size_t Text16Length(const char16_t* text) {
    size_t n = 0;
    while (text && text[n])
        ++n;
    return n;
}

}  // namespace

Common::Error WriteBackupChunk(BackupStreamProvider* provider, uint32_t kind, const void* payload,
                               size_t size) {
    // The writer lives until the return, and its destruction ends the chunk, so each successful
    // call leaves one complete chunk.
    std::unique_ptr<BackupChunkWriter> writer(provider->CreateChunk(kind));
    if (!writer)
        return TakeOrDefault(provider, FileError::WriteFailed, COMMON_LINE_TAG, "CreateChunk");
    std::unique_ptr<raw_data> block(writer->AllocateBuffer(size));
    if (!block || !block->Buffer || block->Size < size)
        return TakeOrDefault(writer.get(), FileError::OutOfMemory, COMMON_LINE_TAG,
                             "AllocateBuffer");
    std::memcpy(block->Buffer + block->Offset, payload, size);
    // The allocator may hand out more than was asked for. Commit writes Size bytes, so Size is cut
    // to the payload.
    block->Size = size;
    return CommitBlock(writer.get(), block);
}

// Copies until a read delivers nothing; a short read is not the end. With full reads, 40000 bytes
// go out as 16384, 16384 and 7232, and the callback sees 16384, 32768 and 40000.
Common::Error BackupPlainStream(i_file* source, BackupChunkWriter* writer,
                                const BackupOptions& options) {
    uint64_t total = 0;
    for (;;) {
        if (Canceled(options))
            return FileFailure(FileError::Canceled, COMMON_LINE_TAG, "BackupPlainStream");
        // A new block is needed in each round because Commit normally takes the previous one away.
        std::unique_ptr<raw_data> block(writer->AllocateBuffer(BlockSize));
        if (!block || !block->Buffer || block->Size < BlockSize)
            return TakeOrDefault(writer, FileError::OutOfMemory, COMMON_LINE_TAG,
                                 "AllocateBuffer");
        size_t count = 0;
        source->Read(block->Buffer + block->Offset, BlockSize, &count);
        // Tested before the count, since a failed read that delivers no bytes would otherwise pass
        // for the end of the file.
        if (source->Bad())
            return source->TakeLastError();
        if (count == 0)
            return Common::Error();
        block->Size = count;
        // Asked again because the read may take long; a cancellation during it drops the block
        // instead of committing it.
        if (Canceled(options))
            return FileFailure(FileError::Canceled, COMMON_LINE_TAG, "BackupPlainStream");
        Common::Error error = CommitBlock(writer, block);
        if (!error.IsSuccess())
            return error;
        total += count;
        if (options.Callback)
            options.Callback->Progress(total);
    }
}

// Writes the chunks in an order the restore relies on: attributes come first so that a directory
// exists before a later chunk could create a file of that name, and contents come before times and
// the POSIX record. The first failure ends the call.
Common::Error CommonBackupFile(i_file* source, i_dir::iterator* entry,
                               const BackupOptions& options) {
    if (!entry)
        return FileFailure(FileError::OpenFailed, COMMON_LINE_TAG, "CommonBackupFile");
    BackupStreamProvider* provider = options.Provider;
    if (!provider)
        return FileFailure(FileError::WriteFailed, COMMON_LINE_TAG, "CommonBackupFile");

    const int type = entry->GetType();
    uint32_t attributes = entry->GetDOSAttributes();
    // The value for "not given" has all bits set, the directory bit among them, so it must be
    // replaced before it is written or tested. Types above 127 count as directories.
    if (attributes == BACKUP_NONE)
        attributes = type > 127 ? BACKUP_ATTRIBUTE_DIRECTORY : 0;

    // Holds the largest fixed payload, the two 64-bit times, and is used for the attribute word as
    // well.
    unsigned char word[16];
    Common::Error error;
    if (!(options.Flags & BACKUP_FLAG_DATA_ONLY)) {
        PutLe32(word, attributes);
        error = WriteBackupChunk(provider, BACKUP_CHUNK_ATTRIBUTES, word, 4);
        if (!error.IsSuccess())
            return error;
    }

    // An empty file still gets its data chunk, just without a commit. The inner scope ends that
    // chunk before the next one is created.
    if (source) {
        std::unique_ptr<BackupChunkWriter> writer(provider->CreateChunk(BACKUP_CHUNK_DATA));
        if (!writer)
            return TakeOrDefault(provider, FileError::WriteFailed, COMMON_LINE_TAG,
                                 "CreateChunk");
        error = BackupPlainStream(source, writer.get(), options);
        if (!error.IsSuccess())
            return error;
    }

    if (options.Flags & BACKUP_FLAG_DATA_ONLY)
        return Common::Error();

    // Directories carry no times.
    if (!(attributes & BACKUP_ATTRIBUTE_DIRECTORY)) {
        const int64_t modified = entry->GetModificationTime();
        const int64_t created = entry->GetCreationTime();
        // One known time is enough to write both. When both are zero no chunk is written, and the
        // restore likewise reads two zeros as no times.
        if (modified != 0 || created != 0) {
            PutLe64(word, static_cast<uint64_t>(modified));
            PutLe64(word + 8, static_cast<uint64_t>(created));
            error = WriteBackupChunk(provider, BACKUP_CHUNK_TIMES, word, 16);
            if (!error.IsSuccess())
                return error;
        }
    }

    const uint32_t mode = entry->GetUnixMode();
    // Devices, FIFOs, sockets and links need the record to be created again, so they get one even
    // without a mode. Other entries get one just to carry mode and owner.
    const bool special = type >= ENTRY_CHAR_DEVICE && type <= ENTRY_SYMLINK;
    if (!special && mode == BACKUP_NONE)
        return Common::Error();

    // Starts as the 20-byte header and grows by type. A link target of 3 units gives 24 + 2 x 3 =
    // 30 bytes: the length at 20, the units at 22 to 27 and a zero unit at 28, left by the resize.
    std::vector<unsigned char> record(20, 0);
    PutLe32(&record[4], static_cast<uint32_t>(type));
    PutLe32(&record[8], entry->GetUnixOwner());
    PutLe32(&record[12], entry->GetUnixGroup());
    PutLe32(&record[16], mode);
    if (type == ENTRY_CHAR_DEVICE || type == ENTRY_BLOCK_DEVICE) {
        record.resize(28, 0);
        PutLe32(&record[20], entry->GetDeviceMajor());
        PutLe32(&record[24], entry->GetDeviceMinor());
    } else if (type == ENTRY_SYMLINK) {
        const char16_t* target = entry->GetSymLinkTarget();
        size_t length = Text16Length(target);
        // The length field has 16 bits; a longer target cannot be described.
        if (length > 0xFFFF)
            return FileFailure(FileError::NotSupported, COMMON_LINE_TAG, "CommonBackupFile");
        record.resize(24 + 2 * length, 0);
        record[20] = static_cast<unsigned char>(length);
        record[21] = static_cast<unsigned char>(length >> 8);
        for (size_t i = 0; i < length; ++i) {
            record[22 + 2 * i] = static_cast<unsigned char>(target[i]);
            record[23 + 2 * i] = static_cast<unsigned char>(target[i] >> 8);
        }
    }
    // The size goes in last because the branches above change it.
    PutLe32(&record[0], static_cast<uint32_t>(record.size()));
    return WriteBackupChunk(provider, BACKUP_CHUNK_POSIX, record.data(), record.size());
}

Common::Error CommonBackupFile(i_dir* directory, const file_identifier* id,
                               const BackupOptions& options) {
    std::unique_ptr<i_dir::iterator> entry(id ? directory->GetIterator(id)
                                              : directory->GetSelfIterator());
    if (!entry)
        return TakeOrDefault(directory, FileError::OpenFailed, COMMON_LINE_TAG,
                             "CommonBackupFile");

    const int type = entry->GetType();
    std::unique_ptr<si_file> source;
    // Links and devices are never opened for reading, and neither is the directory itself, which
    // has no identifier here. For these the null source means no data chunk.
    if (id && (type == ENTRY_REGULAR || type == 6) && !(options.Flags & BACKUP_FLAG_NO_DATA)) {
        source.reset(directory->OpenI(entry.get(), true));
        if (!source)
            return TakeOrDefault(directory, FileError::OpenFailed, COMMON_LINE_TAG,
                                 "CommonBackupFile");
    }

    Common::Error error = CommonBackupFile(source.get(), entry.get(), options);
    source.reset();
    if (error.IsSuccess())
        return error;

    const char16_t* path = directory->GetFullPath();
    const char16_t* name = entry->GetName();
    // The failure stays attached as the cause; a path or name that is null is reported as an empty
    // text.
    Common::Error wrapped = Common::MakeParameterError(
        0x40019, Common::LocalizeMessage(u"Error occurred while backing up."),
        FileTag(COMMON_LINE_TAG, "CommonBackupFile"),
        {Common::Text16Parameter("path", path ? path : u""),
         Common::Text16Parameter("name", name ? name : u"")});
    wrapped.SetSubError(error);
    return wrapped;
}
