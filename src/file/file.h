#pragma once
// The file object model: `file_object` is the root of every file, directory and iterator and
// holds its last error; the file interfaces below add reading, writing, sizing and random
// access, joined by virtual inheritance so that one object can be all of them at once.
// Operations report through the last error and throw nothing. Reading, writing, flushing,
// truncating, locking and IOCTL are sticky: while a failure is held they do nothing (counts are
// still reset to 0) until the owner takes the error. Objects returned by operations belong to
// the caller. One object is used by one thread at a time.
#include "common/error.h"

#include <cstddef>
#include <cstdint>

// The head of every IOCTL request record: a code word of four ASCII characters, the first in
// the lowest byte, the upper four bytes zero ("GUFL" is 0x4C465547). The fields that follow
// depend on the code; handlers read and write them in place. Records belong to the caller.
struct ioctl_request {
    uint64_t Code;
};

// The code word of a four-character request name.
constexpr uint64_t IoctlCode(const char (&name)[5]) {
    return static_cast<uint64_t>(static_cast<unsigned char>(name[0])) |
           static_cast<uint64_t>(static_cast<unsigned char>(name[1])) << 8 |
           static_cast<uint64_t>(static_cast<unsigned char>(name[2])) << 16 |
           static_cast<uint64_t>(static_cast<unsigned char>(name[3])) << 24;
}

class file_object {
public:
    file_object() = default;
    file_object(const file_object&) = delete;
    file_object& operator=(const file_object&) = delete;
    virtual ~file_object();

    // Requests outside the fixed interfaces. The default keeps a failure already held, else
    // reports 0x4000E.
    virtual void IOCTL(ioctl_request* request);

    // True while the last error holds a failure.
    bool Bad() const { return LastError.GetCode() != 0; }
    // Hands out the last error and leaves success in the object.
    Common::Error TakeLastError();
    void SetLastError(const Common::Error& error) { LastError = error; }

protected:
    Common::Error LastError;
};

class i_file : public virtual file_object {
public:
    // Reads up to size bytes; *count is set to 0 first, then to the bytes read. A shorter count
    // without a failure means the end of the file.
    virtual void Read(void* buffer, size_t size, size_t* count) = 0;
    // Reads exactly size bytes: a shorter read without a failure records 0x40002.
    // (A class that overrides Read adds `using i_file::Read;` to keep this visible.)
    void Read(void* buffer, size_t size);
};

class o_file : public virtual file_object {
public:
    // Writes up to size bytes; *count is set to 0 first, then to the bytes written. A shorter
    // count without a failure means the disk is full.
    virtual void Write(const void* data, size_t size, size_t* count) = 0;
    virtual void Flush();
    // Writes exactly size bytes: a shorter write without a failure records 0x40004.
    // (A class that overrides Write adds `using o_file::Write;` to keep this visible.)
    void Write(const void* data, size_t size);
};

class sized_file : public virtual file_object {
public:
    virtual void Rewind() = 0;
    virtual uint64_t GetSize() = 0;
};

class raccess_file : public virtual sized_file {
public:
    // Each returns the new position from the start of the file, 0 when it fails.
    virtual uint64_t Seek(uint64_t position) = 0;
    virtual uint64_t SeekCur(int64_t offset) = 0;
    virtual uint64_t SeekEnd(int64_t offset) = 0;
    // Releases a byte-range lock; not supported by default.
    virtual void Unlock(uint64_t offset, uint64_t length);

    // Seek(0).
    void Rewind() override;
    // The size through SeekEnd(0), with the position put back where it was.
    uint64_t GetSize() override;
};

class si_file : public i_file, public virtual sized_file {};

class ri_file : public si_file, public virtual raccess_file {
public:
    // A shared byte-range lock (length 0 = to the end); wait blocks until it is granted.
    virtual void LockShared(uint64_t offset, uint64_t length, bool wait);
};

class ro_file : public o_file, public virtual raccess_file {
public:
    virtual void Truncate(uint64_t length) = 0;
    // An exclusive byte-range lock (length 0 = to the end); wait blocks until it is granted.
    virtual void LockExclusive(uint64_t offset, uint64_t length, bool wait);
};

class rio_file : public ri_file, public ro_file {};
