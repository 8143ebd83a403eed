// The process's one watcher of waits: looks run at their due time (never before), as often as
// they ask, stopping a wait waits for its running look, and a forked child neither inherits a
// half-held lock nor fires the waits it inherited (which would shut its parent's sockets down).
#include "network/socket/connect_wait.h"
#include "network/socket/wait_watch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = Network::WatchedWait::Clock;
using std::chrono::milliseconds;

// Waits (at most 10 s) until predicate holds.
bool Eventually(const std::function<bool()>& predicate) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Waits (at most 10 s) for the child's end and answers its exit code; a child that has not
// ended by then (a deadlock) is killed and answers -1.
int WaitForChild(pid_t child) {
    if (child < 0)
        return -2;
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (Clock::now() > until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
}

// Runs body in a forked child and answers its exit code as WaitForChild does.
int RunForked(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(body());
    return WaitForChild(child);
}

TEST(WaitWatch, LooksRunWhenDueAndAsOftenAsTheyAsk) {
    struct Seen {
        std::mutex Lock;
        std::vector<std::pair<Clock::time_point, Clock::time_point>> Looks;  // due, now
    } seen;
    Network::WatchedWait later;
    Network::WatchedWait sooner;
    const Clock::time_point start = Clock::now();
    // The later wait is started first: the watcher sleeps towards it and is woken for the
    // sooner one.
    later.Start(start + std::chrono::seconds(60), [](Clock::time_point) {
        ADD_FAILURE() << "looked at before its time";
        return Clock::time_point::max();
    });
    Clock::time_point due = start + milliseconds(30);
    sooner.Start(due, [&](Clock::time_point now) {
        std::lock_guard<std::mutex> held(seen.Lock);
        seen.Looks.emplace_back(due, now);
        if (seen.Looks.size() == 3)
            return Clock::time_point::max();
        due = now + milliseconds(20);
        return due;
    });
    ASSERT_TRUE(Eventually([&] { return !sooner.IsStarted(); }));
    std::lock_guard<std::mutex> held(seen.Lock);
    ASSERT_EQ(seen.Looks.size(), 3u);
    for (const auto& [wanted, looked] : seen.Looks)
        EXPECT_GE(looked, wanted);
    EXPECT_TRUE(later.IsStarted());
    later.Stop();
    EXPECT_FALSE(later.IsStarted());
}

TEST(WaitWatch, StopWaitsForTheRunningLook) {
    std::mutex lock;
    std::condition_variable changed;
    bool looking = false;
    bool release = false;
    std::atomic<bool> returned{false};
    Network::WatchedWait wait;
    wait.Start(Clock::now(), [&](Clock::time_point) {
        std::unique_lock<std::mutex> held(lock);
        looking = true;
        changed.notify_all();
        changed.wait(held, [&] { return release; });
        returned = true;
        return Clock::now() + milliseconds(1);
    });
    {
        std::unique_lock<std::mutex> held(lock);
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(10), [&] { return looking; }));
    }
    std::thread releaser([&] {
        std::lock_guard<std::mutex> held(lock);
        release = true;
        changed.notify_all();
    });
    wait.Stop();
    // The look had returned, and the next look it asked for is not taken.
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(wait.IsStarted());
    releaser.join();
}

// A child forked while the parent's connect wait is armed must not fire it: the watched
// socket is shared with the parent, and shutting it down would end the parent's connection.
// The child's own waits work (its watching thread starts anew).
TEST(WaitWatch, AForkedChildLeavesItsParentsWaitsAlone) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Network::Detail::SetConnectWaitBound(milliseconds(400));
    Network::ConnectWaitWatch parentWatch;
    ASSERT_TRUE(parentWatch.Watch(pair[0]));
    parentWatch.Arm();
    const pid_t child = ::fork();
    if (child == 0) {
        // A wait of the child's own, due after the inherited one: it fires only once the
        // inherited one would have.
        Network::Detail::SetConnectWaitBound(milliseconds(800));
        int own[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, own) != 0)
            ::_exit(3);
        Network::ConnectWaitWatch childWatch;
        childWatch.Watch(own[0]);
        childWatch.Arm();
        char byte = 0;
        // The child's watch shuts its own socket down: the read ends.
        ::_exit(::recv(own[0], &byte, 1, 0) == 0 && childWatch.Expired() ? 0 : 4);
    }
    EXPECT_TRUE(parentWatch.Disarm());
    EXPECT_EQ(WaitForChild(child), 0);
    // The parent's connection still carries bytes both ways.
    const char sent = 'x';
    char got = 0;
    EXPECT_EQ(::send(pair[1], &sent, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(::recv(pair[0], &got, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(::send(pair[0], &sent, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(::recv(pair[1], &got, 1, MSG_DONTWAIT), 1);
    Network::Detail::SetConnectWaitBound(milliseconds(0));
    ::close(pair[0]);
    ::close(pair[1]);
}

// Forks while another thread arms and disarms connect waits all the time: a child that
// inherited the watcher's lock held would hang in its first wait.
TEST(WaitWatch, ForkWhileWaitsStartAndStop) {
    Network::Detail::SetConnectWaitBound(milliseconds(20));
    std::atomic<bool> stop{false};
    std::atomic<bool> churning{false};
    std::thread churn([&] {
        Network::ConnectWaitWatch watch;
        while (!stop.load()) {
            watch.Arm();
            watch.Disarm();
            churning = true;
        }
    });
    // The forks come while waits start and stop, not while the churning thread itself starts: a
    // fork during a thread's start can leave the sanitizer's thread registry locked in the child,
    // which then cannot start a thread of its own.
    while (!churning.load())
        std::this_thread::yield();
    for (int i = 0; i < 40; ++i) {
        const int code = RunForked([] {
            Network::ConnectWaitWatch watch;
            watch.Arm();
            const auto until = Clock::now() + std::chrono::seconds(5);
            while (!watch.Expired() && Clock::now() < until)
                std::this_thread::sleep_for(milliseconds(1));
            return watch.Expired() ? 0 : 5;
        });
        EXPECT_EQ(code, 0) << "fork " << i;
    }
    stop = true;
    churn.join();
    Network::Detail::SetConnectWaitBound(milliseconds(0));
}

}  // namespace
