#pragma once
// Network::WatchedWait: the one mechanism of the process that bounds waits on peers. One thread
// of the process (started by the first wait, and anew in a forked child that watches a wait)
// looks at every started wait when it is due: the wait's look runs on that thread, without the
// watcher's lock, and answers when it wants to look again, or that the wait is over (it then
// stays off until started again). A look reads counts and shuts sockets down, never sends or
// waits on a peer, so one blocked connection cannot delay the looks at the others. Each look is
// due at an exact time, not found by polling: a bound fires within milliseconds of its time.
//
// A wait may hold its own duplicate of a descriptor (Hold), which it shuts down when it gives
// up (ShutDownHeld): the duplicate stays valid while the stream objects above it are destroyed.
//
// Fork: while a process forks, the watcher's lock is held (taken before, released after in the
// parent), so the child never inherits it half-held. The child watches nothing it inherited: its
// waits are off, the duplicates they held are closed (a child never shuts its parent's sockets
// down), and its thread is started only when the child starts a wait of its own.
#include <chrono>
#include <cstddef>
#include <functional>

namespace Network {

class WatchedWait {
public:
    using Clock = std::chrono::steady_clock;
    // Runs on the watching thread when due; answers the next time to look, or
    // Clock::time_point::max() when the wait is over.
    using Look = std::function<Clock::time_point(Clock::time_point now)>;

    WatchedWait() = default;
    // Stops the wait and closes the held duplicate.
    ~WatchedWait();
    WatchedWait(const WatchedWait&) = delete;
    WatchedWait& operator=(const WatchedWait&) = delete;

    // Starts (or starts again) the wait: look runs first at due.
    void Start(Clock::time_point due, Look look);
    // Ends the wait; a look running meanwhile has returned when this returns (unless called
    // from that look itself). The held duplicate stays.
    void Stop();
    bool IsStarted() const;

    // Keeps a duplicate of descriptor (replacing and closing an earlier one); false when it
    // cannot be duplicated (nothing is held then).
    bool Hold(int descriptor);
    // Shuts the held duplicate down both ways, so whatever waits on that socket sees its end.
    void ShutDownHeld();

    // The watcher's fields of this wait; changed only under its lock.
    struct Entry;

private:
    Entry* Watched = nullptr;
};

// The waits started in this process now; for tests.
size_t StartedWaitCount();

}  // namespace Network
