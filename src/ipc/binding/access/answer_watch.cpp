#include "ipc/binding/access/answer_watch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Binding {

namespace {
std::atomic<int64_t> BoundMs{0};
}  // namespace

std::chrono::milliseconds GetAnswerWaitBound() { return std::chrono::milliseconds(BoundMs.load()); }

void SetAnswerWaitBound(std::chrono::milliseconds bound) {
    BoundMs.store(std::max<int64_t>(0, bound.count()));
}

Common::Error NoAnswerError(const Connectivity::PeerActivity& activity) {
    std::string peer = activity.GetPeer();
    if (peer.empty())
        peer = "the peer";
    // The bound the peer was given, in whole seconds rounded up, not when the silence was noticed.
    const uint64_t bound = activity.GetSilentMs();
    const std::string seconds = std::to_string(std::max<uint64_t>(1, (bound + 999) / 1000));
    const std::string text = "no answer from " + peer + " for " + seconds + " s";
    return Common::Error(ErrorNoAnswerFromPeer, std::u16string(text.begin(), text.end()),
                         COMMON_LINE_TAG);
}

// The waiting calls and the thread that watches them. Made once and never destroyed, so the
// thread may outlive static destruction at exit.
struct AnswerWait::Watcher {
    using Clock = std::chrono::steady_clock;

    struct Watched {
        std::shared_ptr<Connectivity::PeerActivity> Activity;
        std::chrono::milliseconds Bound;
        uint64_t Seen = 0;         // the count at the last look that saw it move
        Clock::time_point Since;   // when that look was
        Clock::time_point NextLook;
    };

    static Watcher& Get() {
        static Watcher* const watcher = new Watcher;
        return *watcher;
    }

    // Looks several times per bound, so a silence is noticed at most an eighth of the bound late.
    static std::chrono::milliseconds Step(std::chrono::milliseconds bound) {
        return std::max(std::chrono::milliseconds(1), bound / 8);
    }

    void Add(AnswerWait* key, std::shared_ptr<Connectivity::PeerActivity> activity,
             std::chrono::milliseconds bound) {
        std::lock_guard<std::mutex> held(Lock);
        const Clock::time_point now = Clock::now();
        Watched& entry = Entries[key];
        entry.Seen = activity->GetReceived();
        entry.Activity = std::move(activity);
        entry.Bound = bound;
        entry.Since = now;
        entry.NextLook = now + Step(bound);
        if (!Running) {
            // A forked child has no watching thread even when its parent had one.
            static std::once_flag registered;
            std::call_once(registered,
                           [] { pthread_atfork(nullptr, nullptr, [] { Get().Running = false; }); });
            std::thread([this] { Run(); }).detach();
            Running = true;
        } else if (entry.NextLook < WakeAt) {
            Changed.notify_one();
        }
    }

    void Remove(AnswerWait* key) {
        std::shared_ptr<Connectivity::PeerActivity> released;
        std::lock_guard<std::mutex> held(Lock);
        auto found = Entries.find(key);
        if (found == Entries.end())
            return;
        released = std::move(found->second.Activity);
        Entries.erase(found);
    }

    void Run() {
        std::unique_lock<std::mutex> guard(Lock);
        for (;;) {
            if (Entries.empty()) {
                WakeAt = Clock::time_point::max();
                Changed.wait(guard);
                continue;
            }
            const Clock::time_point now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            std::vector<std::pair<std::shared_ptr<Connectivity::PeerActivity>, uint64_t>> silent;
            for (auto at = Entries.begin(); at != Entries.end();) {
                Watched& entry = at->second;
                if (now >= entry.NextLook) {
                    const uint64_t count = entry.Activity->GetReceived();
                    if (count != entry.Seen) {
                        entry.Seen = count;
                        entry.Since = now;
                    } else if (now - entry.Since >= entry.Bound) {
                        silent.emplace_back(std::move(entry.Activity),
                                            uint64_t(entry.Bound.count()));
                        at = Entries.erase(at);
                        continue;
                    }
                    entry.NextLook = now + Step(entry.Bound);
                }
                next = std::min(next, entry.NextLook);
                ++at;
            }
            // Shutting a socket down never waits for its peer; done outside the lock all the same,
            // so calls that start or end meanwhile are not held up.
            if (!silent.empty()) {
                guard.unlock();
                for (auto& [activity, quiet] : silent)
                    activity->Abandon(quiet);
                silent.clear();
                guard.lock();
                continue;
            }
            WakeAt = next;
            Changed.wait_until(guard, WakeAt);
        }
    }

    std::mutex Lock;
    std::condition_variable Changed;
    std::map<AnswerWait*, Watched> Entries;
    Clock::time_point WakeAt = Clock::time_point::max();  // when the thread looks next
    bool Running = false;
};

AnswerWait::AnswerWait(std::shared_ptr<Connectivity::PeerActivity> activity) {
    const std::chrono::milliseconds bound = GetAnswerWaitBound();
    if (activity && bound.count() > 0)
        Watcher::Get().Add(this, std::move(activity), bound);
}

AnswerWait::~AnswerWait() { Watcher::Get().Remove(this); }

}  // namespace Binding
