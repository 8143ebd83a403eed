/*
 * Carries out byte transfer, positioning, flushing, resizing and range locking directly on a POSIX
 * descriptor, with no buffer of its own. Reads and writes move the descriptor's own offset, the
 * same one the seeks set, so the order of calls decides where bytes land. System failures are
 * turned into an error in LastError, and transfers, flushes, truncation and locks return at once
 * while Bad() holds. The three lock methods differ only in the arguments they pass to
 * DoLockFileHandle, which returns its error instead of storing it.
 */
#include "file/posix_file.h"

#include "common/assertion.h"
#include "file/file_errors.h"
#include "file/linux_ex.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

posix_file::~posix_file() { LinuxExClose(Fd); }

void posix_file::Read(void* buffer, size_t size, size_t* count) {
    size_t local = 0;
    // count may be null; the reference then binds to local, so the loop keeps its total without
    // testing the pointer. It is zeroed before the early return, and after a failure it still
    // tells how many bytes arrived.
    size_t& done = count ? *count : local;
    done = 0;
    if (Bad() || size == 0)
        return;
    auto* next = static_cast<char*>(buffer);
    size_t Size = size;
    // One read may deliver less than asked. With size 10 and reads of 6 and 4, done becomes 6,
    // Size drops to 4, and the second read returns without probing for the end of file.
    for (;;) {
        ssize_t n = ::read(Fd, next, Size);
        if (n < 0) {
            LastError = MakePosixError(FileError::ReadFailed, nullptr, nullptr, nullptr,
                                       FileTag(COMMON_LINE_TAG, "Read"));
            return;
        }
        if (n == 0)
            return;  // end of file: the shorter count tells the caller
        size_t rr = static_cast<size_t>(n);
        // A larger count would make the subtraction below wrap around to a huge remaining size.
        if (!COMMON_ASSERT(rr <= Size))
            return;
        done += rr;
        if (rr == Size)
            return;
        next += rr;
        Size -= rr;
    }
}

void posix_file::Write(const void* data, size_t size, size_t* count) {
    size_t local = 0;
    size_t& done = count ? *count : local;
    done = 0;
    if (Bad() || size == 0)
        return;
    auto* next = static_cast<const char*>(data);
    size_t Size = size;
    for (;;) {
        ssize_t n = ::write(Fd, next, Size);
        // Bytes accepted in earlier rounds are already in done, so a caller can see partial
        // progress whichever branch is taken.
        if (n < 0) {
            // A full disk or the file-size limit ends the write early; the exact-size wrapper
            // reports it as a full disk.
            if (errno == EFBIG || errno == ENOSPC)
                return;
            LastError = MakePosixError(FileError::WriteFailed, nullptr, nullptr, nullptr,
                                       FileTag(COMMON_LINE_TAG, "Write"));
            return;
        }
        // Without this exit, a write that accepts nothing would be repeated forever.
        if (n == 0)
            return;
        size_t rr = static_cast<size_t>(n);
        if (!COMMON_ASSERT(rr <= Size))
            return;
        done += rr;
        if (rr == Size)
            return;
        next += rr;
        Size -= rr;
    }
}

void posix_file::Flush() {
    if (Bad())
        return;
    if (::fsync(Fd) != 0)
        LastError = MakePosixError(FileError::WriteFailed, nullptr, nullptr, nullptr,
                                   FileTag(COMMON_LINE_TAG, "Flush"));
}

// Works in both directions: a longer length extends the file with zeros. The file offset stays
// where it was, possibly beyond the new end.
void posix_file::Truncate(uint64_t length) {
    if (Bad())
        return;
    if (::ftruncate(Fd, static_cast<off_t>(length)) != 0)
        LastError = MakePosixError(FileError::WriteFailed, nullptr, nullptr, nullptr,
                                   FileTag(COMMON_LINE_TAG, "Truncate"));
}

uint64_t posix_file::DoSeek(int64_t offset, int whence) {
    off_t position = ::lseek(Fd, static_cast<off_t>(offset), whence);
    // The returned 0 is also a valid position, so only LastError tells a failed seek from one to
    // the start.
    if (position == -1) {
        LastError = MakePosixError(FileError::SeekFailed, nullptr, nullptr, nullptr,
                                   FileTag(COMMON_LINE_TAG, "Seek"));
        return 0;
    }
    return static_cast<uint64_t>(position);
}

uint64_t posix_file::Seek(uint64_t position) {
    return DoSeek(static_cast<int64_t>(position), SEEK_SET);
}

uint64_t posix_file::SeekCur(int64_t offset) { return DoSeek(offset, SEEK_CUR); }

uint64_t posix_file::SeekEnd(int64_t offset) {
    off_t position = ::lseek(Fd, static_cast<off_t>(offset), SEEK_END);
    if (position != -1)
        return static_cast<uint64_t>(position);
    LastError = MakePosixError(FileError::SeekFailed, nullptr, nullptr, nullptr,
                               FileTag(COMMON_LINE_TAG, "Seek"));
    if (errno != EBADF)
        return 0;
    // Some descriptors cannot seek relative to their end but still know their size.
    struct stat status;
    if (::fstat(Fd, &status) != 0) {
        LastError = MakePosixError(FileError::SeekFailed, nullptr, nullptr, nullptr,
                                   FileTag(COMMON_LINE_TAG, "SeekEnd"));
        return 0;
    }
    // The size is known now, so the failure stored above is dropped before an absolute seek takes
    // over. With st_size 1000 and offset -10 it goes to 990.
    LastError = Common::Error();
    return Seek(static_cast<uint64_t>(status.st_size + offset));
}

void posix_file::LockShared(uint64_t offset, uint64_t length, bool wait) {
    if (Bad() || !Shared)
        return;
    LastError = DoLockFileHandle(true, Fd, false, wait, offset, length);
}

void posix_file::LockExclusive(uint64_t offset, uint64_t length, bool wait) {
    if (Bad() || !Shared)
        return;
    LastError = DoLockFileHandle(true, Fd, true, wait, offset, length);
}

void posix_file::Unlock(uint64_t offset, uint64_t length) {
    if (Bad() || !Shared)
        return;
    LastError = DoLockFileHandle(false, Fd, false, false, offset, length);
}

Common::Error DoLockFileHandle(bool lock, int fd, bool exclusive, bool wait, uint64_t offset,
                               uint64_t length) {
    struct flock record = {};
    // exclusive matters only when locking; for an unlock the type is F_UNLCK whatever it says.
    record.l_type = static_cast<short>(lock ? (exclusive ? F_WRLCK : F_RDLCK) : F_UNLCK);
    record.l_whence = SEEK_SET;
    record.l_start = static_cast<off_t>(offset);
    record.l_len = static_cast<off_t>(length);
    record.l_pid = 0;
    // F_SETLKW sleeps until a conflicting lock is gone, while F_SETLK fails at once. Offset 100
    // with length 50 covers bytes 100 to 149.
    if (LinuxExRangeLock(fd, wait ? F_SETLKW : F_SETLK, &record) == 0)
        return Common::Error();
    return MakePosixError(FileError::LockFailed, nullptr, nullptr, nullptr,
                          FileTag(COMMON_LINE_TAG, "DoLockFileHandle"));
}
