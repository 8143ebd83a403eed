#pragma once
// The bounds of a connect.
//
// Each wait of the connect protocol: a peer that accepts the connection and then stays silent
// must not hang a connect for ever: each exchange (an answer of the connect protocol, the TLS
// handshake) gets a deadline, and when it passes the watched descriptor is shut down, so
// whatever waits on it (a read, a handshake, also one inside a TLS socket) sees the end of the
// stream at once. The watch holds its own duplicate of the descriptor, so it stays safe to fire
// while the stream objects above it are being destroyed. The process's one watcher of waits
// (wait_watch.h) fires it: a connect starts no thread of its own.
//
// All connects of one call: bounded steps must not add up without end (a peer that answers each
// step just inside its bound, a login refused again and again). A ConnectBudget on the calling
// thread gives every connect made under it one shared deadline and a bounded number of
// connections: a step's deadline never lies beyond the call's, and a connection beyond the
// number is not opened. Budgets nest: an inner one joins the outer one of its thread, unless it
// is made Fresh (a call of its own, which ends with the outer budget back in place) or Call (a
// call of its own within the outer connect: the calls that set a connection up count their own
// connections, and end by the outer deadline).
#include "common/error.h"
#include "common/string.h"
#include "network/socket/wait_watch.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Network {

// The connects of one call took longer than its deadline, or needed more connections than it
// allows: "The connect to <peer> did not complete within <N> s." / "… needed more than <N>
// connections."
inline constexpr uint32_t ErrorConnectBudgetSpent = 0x00030460;

// The bound of one exchange: 120 s, or what the test seam set.
std::chrono::milliseconds GetConnectWaitBound();
// The deadline shared by every connect of one call: 180 s, or what the test seam set.
std::chrono::milliseconds GetCallConnectBound();
// The connections one call may open: 6, or what the test seam set.
size_t GetCallConnectionLimit();
namespace Detail {
// Test seams; 0 restores the default.
void SetConnectWaitBound(std::chrono::milliseconds bound);
void SetCallConnectBound(std::chrono::milliseconds bound);
void SetCallConnectionLimit(size_t limit);
}  // namespace Detail

class ConnectBudget {
public:
    enum Scope { Join, Fresh, Call };
    // Starts the calling thread's budget unless one is running on it already and scope is
    // Join (it then joins that one); a Call within a running budget keeps that one's deadline.
    explicit ConnectBudget(Scope scope = Join);
    ~ConnectBudget();
    ConnectBudget(const ConnectBudget&) = delete;
    ConnectBudget& operator=(const ConnectBudget&) = delete;

    // Counts one connection to peer (as "host:port") of the calling thread's budget; the
    // budget's error when its time or its connections are spent, and nothing may be opened.
    // Success without a budget.
    static Common::Error TakeConnection(const Common::String& peer);
    // The budget's error when its time is spent, with cause as its cause; cause otherwise (also
    // without a budget, and for a success).
    static Common::Error NameSpent(const Common::Error& cause);
    // The calling thread's deadline, or time_point::max() without a budget.
    static std::chrono::steady_clock::time_point Deadline();

    // The thread's budget; defined in the source file.
    struct State;

private:
    bool Started = false;
    State* Outer = nullptr;  // the budget a Fresh one replaced
};

class ConnectWaitWatch {
public:
    ConnectWaitWatch() = default;
    ~ConnectWaitWatch() = default;
    ConnectWaitWatch(const ConnectWaitWatch&) = delete;
    ConnectWaitWatch& operator=(const ConnectWaitWatch&) = delete;

    // Watches a duplicate of descriptor from now on (replacing an earlier one); false when it
    // cannot be duplicated (the watch then bounds nothing).
    bool Watch(int descriptor);
    // Starts the bound of one exchange (never beyond the thread's ConnectBudget); the previous
    // one ends.
    void Arm();
    // Ends the current exchange's bound; false when it had already expired (the descriptor is
    // then shut down and the attempt must end).
    bool Disarm();
    bool Expired() const;

private:
    void Fire();

    mutable std::mutex Lock;  // HasExpired
    bool HasExpired = false;
    WatchedWait Wait;
};

}  // namespace Network
