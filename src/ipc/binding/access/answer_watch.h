#pragma once
// The bound on how long a remote call waits for its reply. A call that waits holds a
// Binding::AnswerWait over its connection's Connectivity::PeerActivity, watched by the
// process's one watcher of waits (network/socket/wait_watch.h). The bound is the call's own
// reply's: its first bytes (the packet header) must come within the bound from the send, and
// then every window of the bound must bring at least AnswerWindowBytes of it, until it is read
// whole; and however steadily it comes, it must be whole within AnswerWholeBounds bounds of the
// send. While the calling thread connects under a Network::ConnectBudget (the calls that set an
// access point up), the wait ends at that budget's deadline too. Other traffic on the
// connection (replies nobody awaits, requests of the peer) extends nothing. When the bound is
// missed the watch abandons the call's transport; the call then
// fails on its connection's own thread, and the job names what happened (NoAnswerError). Each
// look is due at an exact time, so the bound fires within milliseconds of its time. Any thread.
#include "common/error.h"
#include "connectivity/peer_activity.h"
#include "network/socket/wait_watch.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace Binding {

// "no answer from <host:port> for <N> s": the reply of a waiting call did not begin within the
// bound; "the reply from <host:port> came too slowly: …": it then brought less than a window's
// bytes in a window; "the reply from <host:port> did not complete within <N> s …": it was not
// whole in time.
inline constexpr uint32_t ErrorNoAnswerFromPeer = 0x00AD0029;

// The least a reply must bring per window of the bound once it has begun.
inline constexpr uint64_t AnswerWindowBytes = 64 * 1024;

// A reply must be whole within this many bounds of its request (30 minutes for the tool's 300
// s): the window rule alone would let a reply of 256 MiB take 14 days. A call's reply of S bytes
// is therefore read within bound × min(1 + ceil(S / AnswerWindowBytes), AnswerWholeBounds).
inline constexpr uint32_t AnswerWholeBounds = 6;

// The bound of every call that starts waiting from now on; 0 (the default) waits without bound.
// Process-wide: the tool sets it for its live roads.
std::chrono::milliseconds GetAnswerWaitBound();
void SetAnswerWaitBound(std::chrono::milliseconds bound);

// The error of a call whose transport the watch abandoned, naming the peer, the bound and, for a
// reply that came too slowly, how much of it had come.
Common::Error NoAnswerError(const Connectivity::PeerActivity& activity);

class AnswerWait {
public:
    // Watches the activity's awaited reply with the current bound (and the calling thread's
    // connect deadline, when it has one) until destroyed; watches nothing when the bound is 0 or
    // the activity is null.
    explicit AnswerWait(std::shared_ptr<Connectivity::PeerActivity> activity);
    ~AnswerWait();
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;

private:
    using Clock = Network::WatchedWait::Clock;
    Clock::time_point Look(Clock::time_point now);
    // The time given, no later than End.
    Clock::time_point Within(Clock::time_point due) const { return due < End ? due : End; }

    std::shared_ptr<Connectivity::PeerActivity> Activity;
    std::chrono::milliseconds Bound{0};
    // The look's own state (only the watching thread touches it once started).
    Clock::time_point Sent;       // the send: the whole reply is due within the bounds from here
    Clock::time_point End;        // when the wait ends, whatever has come
    Clock::time_point Since;      // the wait for a reply to begin runs from here
    uint64_t FinishedBefore = 0;  // awaited replies read whole before that
    bool InWindow = false;        // a reply has begun: its windows are counted
    Clock::time_point WindowStart;
    uint64_t WindowBytes = 0;     // the reply bytes when the window began
    Network::WatchedWait Wait;
};

}  // namespace Binding
