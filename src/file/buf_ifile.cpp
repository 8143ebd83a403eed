/*
 * Serves reads from a byte range in memory through a signed position, which the seek methods set
 * unchecked and Read tests before copying.
 */
#include "file/buf_ifile.h"

#include <cstring>

void buf_ifile<char>::Read(void* buffer, size_t size, size_t* count) {
    if (count)
        *count = 0;
    if (Bad() || position_ < 0 || static_cast<uint64_t>(position_) >= size_)
        return;
    const uint64_t available = size_ - static_cast<uint64_t>(position_);
    // The request is cut to what is left: with 10 bytes, position 8 and size 5, n is 2 and the
    // position becomes 10. The next read then returns at the check above with count 0, and
    // LastError is not set here.
    const size_t n = available < size ? static_cast<size_t>(available) : size;
    if (n != 0)
        std::memcpy(buffer, data_ + position_, n);
    position_ += static_cast<int64_t>(n);
    if (count)
        *count = n;
}

// Position arithmetic wraps instead of overflowing: any value is accepted, and a position
// outside the bytes only makes reads answer 0.
uint64_t buf_ifile<char>::Seek(uint64_t position) {
    position_ = static_cast<int64_t>(position);
    return static_cast<uint64_t>(position_);
}

uint64_t buf_ifile<char>::SeekCur(int64_t offset) {
    position_ = static_cast<int64_t>(static_cast<uint64_t>(position_) + static_cast<uint64_t>(offset));
    return static_cast<uint64_t>(position_);
}

uint64_t buf_ifile<char>::SeekEnd(int64_t offset) {
    position_ = static_cast<int64_t>(size_ + static_cast<uint64_t>(offset));
    return static_cast<uint64_t>(position_);
}
