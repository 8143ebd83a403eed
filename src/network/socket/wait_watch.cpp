#include "network/socket/wait_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>

namespace Network {

struct WatchedWait::Entry {
    Look LookAt;
    bool Started = false;
    Clock::time_point Due;
    int Descriptor = -1;
};

namespace {

// The started waits, earliest first, and the thread that looks at them. Made once and never
// destroyed, so the thread may outlive static destruction at exit.
class WaitWatcher {
public:
    using Clock = WatchedWait::Clock;
    using Entry = WatchedWait::Entry;

    static WaitWatcher& Get() {
        static WaitWatcher* const watcher = [] {
            auto* made = new WaitWatcher;
            pthread_atfork(&WaitWatcher::BeforeFork, &WaitWatcher::AfterForkInParent,
                           &WaitWatcher::AfterForkInChild);
            return made;
        }();
        return *watcher;
    }

    std::mutex Lock;
    // Every entry that exists (started or holding a descriptor), for the forked child.
    std::set<Entry*> All;
    std::set<std::pair<Clock::time_point, Entry*>> Due;
    // Made anew in a forked child: the parent's waiters are not the child's.
    std::condition_variable Changed;
    std::condition_variable LookEnded;
    Entry* Running = nullptr;  // the entry whose look runs now
    std::thread::id Thread;    // the watching thread
    bool ThreadStarted = false;
    Clock::time_point WakeAt = Clock::time_point::max();

    // Under Lock.
    void Queue(Entry& entry, Clock::time_point due) {
        entry.Started = true;
        entry.Due = due;
        Due.emplace(due, &entry);
        if (!ThreadStarted)
            StartThread();
        else if (due < WakeAt)
            Changed.notify_one();
    }

    // Under Lock.
    void Unqueue(Entry& entry) {
        if (entry.Started)
            Due.erase({entry.Due, &entry});
        entry.Started = false;
    }

    // Under Lock (held by guard): waits until the entry's look has returned, unless this is the
    // watching thread (a look that stops or starts its own wait).
    void WaitForLook(Entry& entry, std::unique_lock<std::mutex>& guard) {
        if (std::this_thread::get_id() == Thread)
            return;
        while (Running == &entry)
            LookEnded.wait(guard);
    }

private:
    WaitWatcher() = default;

    void StartThread() {
        // The thread takes no signal of the process: those go to the threads that expect them.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread thread([this] { Run(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        Thread = thread.get_id();
        thread.detach();
        ThreadStarted = true;
    }

    void Run() {
        std::unique_lock<std::mutex> guard(Lock);
        for (;;) {
            if (Due.empty()) {
                WakeAt = Clock::time_point::max();
                Changed.wait(guard);
                continue;
            }
            const auto [due, entry] = *Due.begin();
            const Clock::time_point now = Clock::now();
            if (now < due) {
                WakeAt = due;
                Changed.wait_until(guard, due);
                continue;
            }
            Due.erase(Due.begin());
            Running = entry;
            // The look may shut sockets down or lock what its owner locks: not under this lock,
            // so waits that start or end meanwhile are not held up.
            guard.unlock();
            const Clock::time_point next = entry->LookAt(now);
            guard.lock();
            Running = nullptr;
            LookEnded.notify_all();
            // Stopped meanwhile, or started again from its look (queued anew): left as it is.
            if (!entry->Started || entry->Due != due)
                continue;
            if (next == Clock::time_point::max())
                entry->Started = false;
            else
                Queue(*entry, next);
        }
    }

    static void BeforeFork() { Get().Lock.lock(); }
    static void AfterForkInParent() { Get().Lock.unlock(); }
    static void AfterForkInChild() {
        WaitWatcher& watcher = Get();
        // Only the forking thread came along: no watching thread, no look running, no waiter.
        for (Entry* entry : watcher.All) {
            entry->Started = false;
            if (entry->Descriptor >= 0)
                ::close(entry->Descriptor);
            entry->Descriptor = -1;
        }
        watcher.Due.clear();
        watcher.Running = nullptr;
        watcher.Thread = std::thread::id();
        watcher.ThreadStarted = false;
        watcher.WakeAt = Clock::time_point::max();
        // Over the inherited ones, which hold no resource of their own to release.
        new (&watcher.Changed) std::condition_variable;
        new (&watcher.LookEnded) std::condition_variable;
        watcher.Lock.unlock();
    }
};

}  // namespace

WatchedWait::~WatchedWait() {
    WaitWatcher& watcher = WaitWatcher::Get();
    int descriptor = -1;
    {
        std::unique_lock<std::mutex> guard(watcher.Lock);
        if (!Watched)
            return;
        watcher.Unqueue(*Watched);
        watcher.WaitForLook(*Watched, guard);
        watcher.All.erase(Watched);
        descriptor = Watched->Descriptor;
        delete Watched;
        Watched = nullptr;
    }
    if (descriptor >= 0)
        ::close(descriptor);
}

void WatchedWait::Start(Clock::time_point due, Look look) {
    WaitWatcher& watcher = WaitWatcher::Get();
    std::unique_lock<std::mutex> guard(watcher.Lock);
    if (!Watched) {
        Watched = new Entry;
        watcher.All.insert(Watched);
    }
    watcher.Unqueue(*Watched);
    watcher.WaitForLook(*Watched, guard);
    Watched->LookAt = std::move(look);
    watcher.Queue(*Watched, due);
}

void WatchedWait::Stop() {
    WaitWatcher& watcher = WaitWatcher::Get();
    std::unique_lock<std::mutex> guard(watcher.Lock);
    if (!Watched)
        return;
    watcher.Unqueue(*Watched);
    watcher.WaitForLook(*Watched, guard);
}

bool WatchedWait::IsStarted() const {
    WaitWatcher& watcher = WaitWatcher::Get();
    std::lock_guard<std::mutex> held(watcher.Lock);
    return Watched && Watched->Started;
}

bool WatchedWait::Hold(int descriptor) {
    const int copy = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    WaitWatcher& watcher = WaitWatcher::Get();
    int previous = -1;
    {
        std::lock_guard<std::mutex> held(watcher.Lock);
        if (!Watched) {
            Watched = new Entry;
            watcher.All.insert(Watched);
        }
        previous = Watched->Descriptor;
        Watched->Descriptor = copy;
    }
    if (previous >= 0)
        ::close(previous);
    return copy >= 0;
}

void WatchedWait::ShutDownHeld() {
    WaitWatcher& watcher = WaitWatcher::Get();
    std::lock_guard<std::mutex> held(watcher.Lock);
    // Shutting a socket down never waits for its peer.
    if (Watched && Watched->Descriptor >= 0)
        ::shutdown(Watched->Descriptor, SHUT_RDWR);
}

size_t StartedWaitCount() {
    WaitWatcher& watcher = WaitWatcher::Get();
    std::lock_guard<std::mutex> held(watcher.Lock);
    return watcher.Due.size() + (watcher.Running ? 1 : 0);
}

}  // namespace Network
