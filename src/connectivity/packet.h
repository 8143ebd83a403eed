#pragma once
// Connectivity::Packet: a packet body handed between the layers of the remote-call stack, a size
// and a first byte. Implementations either own their bytes or refer to bytes owned elsewhere (a
// message's buffer, a caller's stack); the bytes stay valid while the packet object lives and
// its owner is not changed.
#include "common/non_copyable.h"

#include <cstddef>

namespace Connectivity {

class Packet : public Common::NonCopyable {
public:
    virtual size_t GetSize() const = 0;
    // The first byte; may be null when the size is 0.
    virtual const void* GetData() const = 0;
    virtual ~Packet() = default;
};

}  // namespace Connectivity
