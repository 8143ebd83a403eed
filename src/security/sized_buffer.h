#pragma once
// The sized buffer that file contents, keys and decrypted data travel in: a byte array shared by
// reference count (released with array delete by its last holder) with its byte count. An empty
// buffer may hold no array. Copies share the bytes; the bytes themselves are not guarded.
#include <boost/shared_array.hpp>

#include <cstdint>

namespace Security {

struct SizedBuffer {
    boost::shared_array<uint8_t> Data;
    uint64_t Size = 0;
};

}  // namespace Security

namespace AesGcm {
using SizedBuffer = Security::SizedBuffer;
}
