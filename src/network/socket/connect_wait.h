#pragma once
// The bound on each wait of the connect protocol. A peer that accepts the connection and then
// stays silent must not hang a connect for ever: each exchange (an answer of the connect
// protocol, the TLS handshake) gets a deadline, and when it passes the watched descriptor is
// shut down, so whatever waits on it (a read, a handshake, also one inside a TLS socket) sees
// the end of the stream at once. The watch holds its own duplicate of the descriptor, so it
// stays safe to fire while the stream objects above it are being destroyed. One thread of the
// process watches every armed bound (started by the first Arm): a connect starts no thread of
// its own, and arming wakes that thread only when it would otherwise sleep past the new deadline.
#include <chrono>
#include <cstdint>

namespace Network {

// The bound of one exchange: 120 s, or what the test seam set.
std::chrono::milliseconds GetConnectWaitBound();
namespace Detail {
// Test seam; 0 restores the default.
void SetConnectWaitBound(std::chrono::milliseconds bound);
}  // namespace Detail

class ConnectWaitWatch {
public:
    ConnectWaitWatch() = default;
    ~ConnectWaitWatch();
    ConnectWaitWatch(const ConnectWaitWatch&) = delete;
    ConnectWaitWatch& operator=(const ConnectWaitWatch&) = delete;

    // Watches a duplicate of descriptor from now on (replacing an earlier one); false when it
    // cannot be duplicated (the watch then bounds nothing).
    bool Watch(int descriptor);
    // Starts the bound of one exchange; the previous one ends.
    void Arm();
    // Ends the current exchange's bound; false when it had already expired (the descriptor is
    // then shut down and the attempt must end).
    bool Disarm();
    bool Expired() const;

private:
    // The process's watching thread; every field below changes only under its lock.
    struct Watcher;

    int Descriptor = -1;
    bool Armed = false;
    bool HasExpired = false;
    std::chrono::steady_clock::time_point Deadline;
};

}  // namespace Network
