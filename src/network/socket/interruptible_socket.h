#pragma once
// The TCP stream that every connect ends with: a non-blocking descriptor whose blocking reads
// and writes wait in poll together with a SocketStopperPair, so that another thread can
// Interrupt them (the blocked call then answers false or 0, once per Interrupt). One reader and
// one writer may block at the same time; Interrupt and the destructor may come from any thread.
// A direction's wake descriptor is made by its first wait that has to block; a wait that cannot
// make it fails as a failed poll does (the stream is then broken).
#include "network/socket/stream_socket.h"

#include <cstddef>
#include <memory>

namespace Network {

// Takes over an already connected TCP descriptor.
std::unique_ptr<StreamSocket> CreateInterruptibleSocket(int descriptor);

// The process-wide set of live interruptible streams (interruptible TCP and pipe sockets), with
// an event signalled while the set is empty.
class InterruptibleStreamRegistry {
public:
    static void Register(StreamSocket* stream);
    static void Unregister(StreamSocket* stream);
    // Whether no interruptible stream is alive.
    static bool IsEmpty();
};

}  // namespace Network
