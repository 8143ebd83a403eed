#include "network/socket/connect_wait.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace Network {

namespace {
constexpr std::chrono::milliseconds DefaultBound(120000);
std::atomic<int64_t> BoundOverride{0};
}  // namespace

std::chrono::milliseconds GetConnectWaitBound() {
    const int64_t bound = BoundOverride.load();
    return bound > 0 ? std::chrono::milliseconds(bound) : DefaultBound;
}

namespace Detail {
void SetConnectWaitBound(std::chrono::milliseconds bound) { BoundOverride.store(bound.count()); }
}  // namespace Detail

// The process's armed bounds, earliest deadline first, and the thread that fires them. Made
// once and never destroyed, so the thread may outlive static destruction at exit.
struct ConnectWaitWatch::Watcher {
    using Clock = std::chrono::steady_clock;
    using Entry = std::pair<Clock::time_point, ConnectWaitWatch*>;

    static Watcher& Get() {
        static Watcher* const watcher = new Watcher;
        return *watcher;
    }

    // Under Lock.
    void Add(ConnectWaitWatch& watch) {
        watch.Deadline = Clock::now() + GetConnectWaitBound();
        watch.Armed = true;
        Pending.emplace(watch.Deadline, &watch);
        if (!Running) {
            // A forked child has no watching thread even when its parent had one.
            static std::once_flag registered;
            std::call_once(registered,
                           [] { pthread_atfork(nullptr, nullptr, [] { Get().Running = false; }); });
            std::thread([this] { Run(); }).detach();
            Running = true;
        } else if (watch.Deadline < WakeAt) {
            Changed.notify_one();
        }
    }

    // Under Lock.
    void Remove(ConnectWaitWatch& watch) {
        if (watch.Armed)
            Pending.erase({watch.Deadline, &watch});
        watch.Armed = false;
    }

    void Run() {
        std::unique_lock<std::mutex> guard(Lock);
        for (;;) {
            if (Pending.empty()) {
                WakeAt = Clock::time_point::max();
                Changed.wait(guard);
                continue;
            }
            const Entry first = *Pending.begin();
            if (Clock::now() >= first.first) {
                ConnectWaitWatch& watch = *first.second;
                Pending.erase(Pending.begin());
                watch.Armed = false;
                watch.HasExpired = true;
                if (watch.Descriptor >= 0)
                    ::shutdown(watch.Descriptor, SHUT_RDWR);
                continue;
            }
            WakeAt = first.first;
            Changed.wait_until(guard, WakeAt);
        }
    }

    std::mutex Lock;
    std::condition_variable Changed;
    std::set<Entry> Pending;
    Clock::time_point WakeAt = Clock::time_point::max();  // when the thread looks next
    bool Running = false;
};

ConnectWaitWatch::~ConnectWaitWatch() {
    Watcher& watcher = Watcher::Get();
    int descriptor;
    {
        std::lock_guard<std::mutex> guard(watcher.Lock);
        watcher.Remove(*this);
        descriptor = Descriptor;
        Descriptor = -1;
    }
    if (descriptor >= 0)
        ::close(descriptor);
}

bool ConnectWaitWatch::Watch(int descriptor) {
    const int copy = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    Watcher& watcher = Watcher::Get();
    int previous;
    {
        std::lock_guard<std::mutex> guard(watcher.Lock);
        previous = Descriptor;
        Descriptor = copy;
        if (HasExpired && Descriptor >= 0)
            ::shutdown(Descriptor, SHUT_RDWR);
    }
    if (previous >= 0)
        ::close(previous);
    return copy >= 0;
}

void ConnectWaitWatch::Arm() {
    Watcher& watcher = Watcher::Get();
    std::lock_guard<std::mutex> guard(watcher.Lock);
    watcher.Remove(*this);
    watcher.Add(*this);
}

bool ConnectWaitWatch::Disarm() {
    Watcher& watcher = Watcher::Get();
    std::lock_guard<std::mutex> guard(watcher.Lock);
    watcher.Remove(*this);
    return !HasExpired;
}

bool ConnectWaitWatch::Expired() const {
    Watcher& watcher = Watcher::Get();
    std::lock_guard<std::mutex> guard(watcher.Lock);
    return HasExpired;
}

}  // namespace Network
