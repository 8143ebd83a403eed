/*
 * Builds shared defaults on the virtual calls of the concrete class: exact reads and writes check
 * the count those calls return, sizing moves the position and restores it, and optional operations
 * report NotSupported.
 */
#include "file/file.h"

#include "file/file_errors.h"

file_object::~file_object() = default;

void file_object::IOCTL(ioctl_request*) {
    if (Bad())
        return;
    LastError = MakeFileError(FileError::NotSupported, FileTag(COMMON_LINE_TAG, "IOCTL"));
}

Common::Error file_object::TakeLastError() {
    Common::Error error = std::move(LastError);
    // Moving alone need not leave success behind, so it is assigned explicitly.
    LastError = Common::Error();
    return error;
}

void i_file::Read(void* buffer, size_t size) {
    size_t count = 0;
    Read(buffer, size, &count);
    // A failure from the read itself is kept; asking for 8 bytes and getting 5 without one records
    // EndOfFile.
    if (!Bad() && count != size)
        LastError = MakeFileError(FileError::EndOfFile, FileTag(COMMON_LINE_TAG, "Read"));
}

void o_file::Flush() {}

void o_file::Write(const void* data, size_t size) {
    size_t count = 0;
    Write(data, size, &count);
    if (!Bad() && count != size)
        LastError = MakeFileError(FileError::DiskFull, FileTag(COMMON_LINE_TAG, "Write"));
}

void raccess_file::Unlock(uint64_t, uint64_t) {
    if (Bad())
        return;
    LastError = MakeFileError(FileError::NotSupported, FileTag(COMMON_LINE_TAG, "Unlock"));
}

void raccess_file::Rewind() { Seek(0); }

uint64_t raccess_file::GetSize() {
    // Must be read before SeekEnd moves the position.
    uint64_t position = SeekCur(0);
    uint64_t size = SeekEnd(0);
    Seek(position);
    return size;
}

void ri_file::LockShared(uint64_t, uint64_t, bool) {
    if (Bad())
        return;
    LastError = MakeFileError(FileError::NotSupported, FileTag(COMMON_LINE_TAG, "LockShared"));
}

void ro_file::LockExclusive(uint64_t, uint64_t, bool) {
    // Returning here keeps an earlier failure from being replaced by NotSupported.
    if (Bad())
        return;
    LastError = MakeFileError(FileError::NotSupported, FileTag(COMMON_LINE_TAG, "LockExclusive"));
}
