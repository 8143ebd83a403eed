#pragma once
// `posix_file`, the one file type over an operating-system descriptor: readable, writable,
// sized and random-access whatever mode it was opened with (an operation the mode forbids fails
// in the operating system). Made only by posix_dir::Open, which either locks the whole file for
// the file's lifetime or opens it shared, with byte-range locks available. The locks exclude
// other processes and other separately opened descriptors of this process. One thread at a time.
#include "file/file.h"

#include <cstdint>

class posix_base_file : public rio_file {};

class posix_file : public posix_base_file {
public:
    // Takes ownership of the descriptor.
    posix_file(int fd, bool shared) : Fd(fd), Shared(shared) {}
    // Closes the descriptor, which ends the file's locks.
    ~posix_file() override;

    using i_file::Read;
    using o_file::Write;

    // Reads until size bytes are in, the file ends or a failure.
    void Read(void* buffer, size_t size, size_t* count) override;
    // Writes until size bytes are out or a failure; a full disk or the file-size limit ends it
    // early without a failure.
    void Write(const void* data, size_t size, size_t* count) override;
    void Flush() override;
    void Truncate(uint64_t length) override;
    uint64_t Seek(uint64_t position) override;
    uint64_t SeekCur(int64_t offset) override;
    uint64_t SeekEnd(int64_t offset) override;
    // Byte-range locks act only on files opened shared; otherwise the whole-file lock taken at
    // open already covers the file and they do nothing.
    void LockShared(uint64_t offset, uint64_t length, bool wait) override;
    void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
    void Unlock(uint64_t offset, uint64_t length) override;
    // "GSEC", "UIOC", "SAMI", "GUFL", "SUFL", "SFTM" and "SDAT" (posix_ioctl.h); other codes are
    // not supported. Sticky like reads and writes.
    void IOCTL(ioctl_request* request) override;

    int GetDescriptor() const { return Fd; }
    bool IsShared() const { return Shared; }

private:
    uint64_t DoSeek(int64_t offset, int whence);

    int Fd;
    bool Shared;
};

// Sets (lock true) or clears a byte-range lock on the descriptor: shared or exclusive, waiting
// or not; length 0 reaches to the end of the file. Success, or 0x40017 "Failed to lock the
// file." with the errno as cause.
Common::Error DoLockFileHandle(bool lock, int fd, bool exclusive, bool wait, uint64_t offset,
                               uint64_t length);
