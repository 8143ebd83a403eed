#pragma once
// Common::MemoryFile is a random-access read/write file whose bytes live in one contiguous block
// of memory, never more than 1 GiB (0x40000000 bytes): a write is cut at that size and a
// truncation beyond it fails. Code written against the file interfaces composes a file image in
// it and then takes the bytes with GetBuffer. Positions are not checked: a negative one or one
// past the end only affects later reads and writes. Locks and IOCTL are not supported. The
// caller owns the file (made by CreateMemoryFile); one thread at a time uses it.
#include "file/file.h"

#include <cstdint>

namespace Common {

class MemoryFile : public rio_file {
public:
    // The largest size a memory file reaches.
    static constexpr uint64_t MaxSize = 0x40000000;

    // The address of the first byte, null while the size is 0. Valid until the next Write or
    // Truncate.
    virtual const uint8_t* GetBuffer() = 0;
};

// A new, empty memory file (size 0, position 0, no failure).
MemoryFile* CreateMemoryFile();

}  // namespace Common
