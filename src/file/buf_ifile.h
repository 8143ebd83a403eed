#pragma once
// buf_ifile<char> is a read-only random-access file over bytes in memory: the caller's buffer,
// which must outlive the file, or an array the file owns and frees with delete[]. Reads copy
// from the current position; the position operations accept any value, also negative ones or
// ones past the end, and a read from there gives 0 bytes. Locks are not supported. One object
// is used by one thread at a time.
#include "file/file.h"

#include <cstdint>
#include <memory>

template <typename T>
class buf_ifile;

template <>
class buf_ifile<char> : public ri_file {
public:
    // Over the caller's bytes; not owned.
    buf_ifile(const char* data, uint64_t size) : data_(data), size_(size) {}
    // Over an array the file owns.
    buf_ifile(std::unique_ptr<char[]> owned, uint64_t size)
        : owned_(std::move(owned)), data_(owned_.get()), size_(size) {}

    void Read(void* buffer, size_t size, size_t* count) override;
    using i_file::Read;

    // Each answers the new position (a negative one as its two's complement).
    uint64_t Seek(uint64_t position) override;
    uint64_t SeekCur(int64_t offset) override;
    uint64_t SeekEnd(int64_t offset) override;

private:
    std::unique_ptr<char[]> owned_;
    const char* data_;
    int64_t position_ = 0;
    uint64_t size_;
};
