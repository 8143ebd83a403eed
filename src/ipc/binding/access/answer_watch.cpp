#include "ipc/binding/access/answer_watch.h"

#include "network/socket/connect_wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

namespace Binding {

namespace {
std::atomic<int64_t> BoundMs{0};

uint64_t Milliseconds(std::chrono::steady_clock::duration span) {
    return uint64_t(std::max<int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(span).count()));
}

// Whole seconds, rounded up, at least 1.
std::string WaitSeconds(uint64_t ms) {
    return std::to_string(std::max<uint64_t>(1, (ms + 999) / 1000));
}
}  // namespace

std::chrono::milliseconds GetAnswerWaitBound() { return std::chrono::milliseconds(BoundMs.load()); }

void SetAnswerWaitBound(std::chrono::milliseconds bound) {
    BoundMs.store(std::max<int64_t>(0, bound.count()));
}

Common::Error NoAnswerError(const Connectivity::PeerActivity& activity) {
    std::string peer = activity.GetPeer();
    if (peer.empty())
        peer = "the peer";
    // The bound the peer was given, in whole seconds rounded up, not when it was noticed.
    const Connectivity::PeerActivity::SlowReply slow = activity.GetSlowReply();
    std::string text;
    if (slow.Slow && slow.WholeMs != 0)
        text = "the reply from " + peer + " did not complete within " + WaitSeconds(slow.WholeMs) +
               " s of the request (" + std::to_string(slow.Received) + " of " +
               std::to_string(slow.Announced) + " bytes received)";
    else if (slow.Slow)
        text = "the reply from " + peer + " came too slowly: less than " +
               std::to_string(slow.MinBytes / 1024) + " KiB in " + WaitSeconds(slow.WindowMs) +
               " s (" + std::to_string(slow.Received) + " of " + std::to_string(slow.Announced) +
               " bytes received)";
    else
        text = "no answer from " + peer + " for " + WaitSeconds(activity.GetSilentMs()) + " s";
    return Common::Error(ErrorNoAnswerFromPeer, std::u16string(text.begin(), text.end()),
                         COMMON_LINE_TAG);
}

AnswerWait::AnswerWait(std::shared_ptr<Connectivity::PeerActivity> activity)
    : Activity(std::move(activity)), Bound(GetAnswerWaitBound()) {
    if (!Activity || Bound.count() <= 0)
        return;
    Sent = Since = Clock::now();
    End = Sent + AnswerWholeBounds * Bound;
    // A call made while its thread connects (the set-up of an access point) ends with the
    // connect's deadline.
    End = std::min(End, Network::ConnectBudget::Deadline());
    FinishedBefore = Activity->GetReplyProgress().Finished;
    Wait.Start(Within(Since + Bound), [this](Clock::time_point now) { return Look(now); });
}

AnswerWait::~AnswerWait() { Wait.Stop(); }

AnswerWait::Clock::time_point AnswerWait::Look(Clock::time_point now) {
    const Connectivity::PeerActivity::ReplyProgress progress = Activity->GetReplyProgress();
    if (!progress.Reading && progress.Finished > FinishedBefore) {
        // A reply came whole and the call handles it; should the call go on waiting (a reply
        // it could not use), a new reply must begin within the bound from now.
        Since = now;
        FinishedBefore = progress.Finished;
        InWindow = false;
        return Within(now + Bound);
    }
    if (now >= End) {
        // The whole time is over: a reply still coming was too late, and no reply at all is
        // the silence of the time it was given.
        if (progress.Reading)
            Activity->AbandonLateReply(Milliseconds(End - Sent),
                                       progress.Bytes - progress.StartBytes, progress.Announced);
        else
            Activity->Abandon(Milliseconds(End - Since));
        return Clock::time_point::max();
    }
    if (!InWindow) {
        if (!progress.Reading) {
            if (now - Since < Bound)
                return Within(Since + Bound);
            Activity->Abandon(uint64_t(Bound.count()));
            return Clock::time_point::max();
        }
        // The reply began: its first window runs from its header on.
        InWindow = true;
        WindowStart = progress.Started;
        WindowBytes = progress.StartBytes;
        if (now - WindowStart < Bound)
            return Within(WindowStart + Bound);
    }
    if (progress.Bytes - WindowBytes >= AnswerWindowBytes) {
        WindowStart = now;
        WindowBytes = progress.Bytes;
        return Within(now + Bound);
    }
    Activity->AbandonSlowReply(uint64_t(Bound.count()), AnswerWindowBytes,
                               progress.Bytes - progress.StartBytes, progress.Announced);
    return Clock::time_point::max();
}

}  // namespace Binding
