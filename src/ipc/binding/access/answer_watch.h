#pragma once
// The bound on how long a remote call waits while its peer sends nothing. A call that waits
// holds a Binding::AnswerWait over its connection's Connectivity::PeerActivity; one thread of the
// process looks at the received counts of every waiting call several times per bound and abandons
// the transport of a call whose peer has sent nothing for the whole bound. The call then fails on
// its connection's own thread, and the job names the silence (NoAnswerError). The watching thread
// only reads counts and shuts sockets down, never sends or waits on a peer, so one blocked
// connection cannot delay the checks of the others. Any thread.
#include "common/error.h"
#include "connectivity/peer_activity.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace Binding {

// "no answer from <host:port> for <N> s": the peer of a waiting call sent nothing for the bound.
inline constexpr uint32_t ErrorNoAnswerFromPeer = 0x00AD0029;

// The bound of every call that starts waiting from now on; 0 (the default) waits without bound.
// Process-wide: the tool sets it for its live roads.
std::chrono::milliseconds GetAnswerWaitBound();
void SetAnswerWaitBound(std::chrono::milliseconds bound);

// The error of a call whose transport the watch abandoned, naming the peer and the bound.
Common::Error NoAnswerError(const Connectivity::PeerActivity& activity);

class AnswerWait {
public:
    // Watches the activity with the current bound until destroyed; watches nothing when the
    // bound is 0 or the activity is null.
    explicit AnswerWait(std::shared_ptr<Connectivity::PeerActivity> activity);
    ~AnswerWait();
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;

    // The watching thread; its fields change only under its lock.
    struct Watcher;
};

}  // namespace Binding
