// The dead-session aborter under a stepped clock: which sessions get keep-alives, how the next
// check is computed after a pause, and the close of a session whose peer went away.
#include "network/session/dead_session_aborter.h"

#include "session_test_helpers.h"
#include "support/loopback_peer/session_layer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

// Time stands still until the test steps it; each pass of the checking thread starts when the
// test steps (or a Register wakes it) and ends when the thread waits again.
class SteppedClock : public Network::AborterClock {
public:
    int64_t NowMs() override {
        std::lock_guard<std::mutex> held(Lock);
        return Now;
    }
    void Wait(Event& wake, uint32_t timeoutMs) override {
        {
            std::lock_guard<std::mutex> held(Lock);
            Timeouts.push_back(timeoutMs);
            Changed.notify_all();
        }
        Common::WaitForAnyEventHelper* helpers[] = {Common::CreateWaitForAnyEventHelper(wake),
                                                    Common::CreateWaitForAnyEventHelper(Tick)};
        Common::WaitForAnyEvent(helpers, 2, 0xFFFFFFFFu);
    }
    // Advances the time, runs one pass and answers the wait the thread then asked for.
    uint32_t Step(int64_t ms) {
        size_t waits;
        {
            std::lock_guard<std::mutex> held(Lock);
            Now += ms;
            waits = Timeouts.size();
        }
        Tick.Set();
        return WaitedAfter(waits);
    }
    // The wait asked for after the given number of waits; fails the test after 10 s.
    uint32_t WaitedAfter(size_t waits) {
        std::unique_lock<std::mutex> held(Lock);
        if (!Changed.wait_for(held, std::chrono::seconds(10),
                              [&] { return Timeouts.size() > waits; })) {
            ADD_FAILURE() << "no pass";
            return 0;
        }
        return Timeouts[waits];
    }
    size_t Waits() {
        std::lock_guard<std::mutex> held(Lock);
        return Timeouts.size();
    }

    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<uint32_t> Timeouts;
    int64_t Now = 1000000;
    Event Tick{false, false};
};

struct CountingSession : Network::Session {
    std::unique_ptr<Network::StreamSocket> OpenChannel(const void*, size_t, bool) override {
        return nullptr;
    }
    void AddOnEmptyCallback(OnEmptyCallback*) override {}
    void RemoveOnEmptyCallback(OnEmptyCallback*) override {}
    void InterruptTransport() override { ++Interrupts; }
    void Close() override { ++Closes; }
    bool KeepAlive() override {
        ++KeepAlives;
        return Alive;
    }
    Network::SessionImpl* GetImpl() override { return nullptr; }
    std::atomic<int> KeepAlives{0}, Closes{0}, Interrupts{0};
    bool Alive = true;
};

TEST(DeadSessionAborter, KeepAlivesFollowTheSteppedClock) {
    auto clock = std::make_unique<SteppedClock>();
    SteppedClock& time = *clock;
    std::shared_ptr<Network::DeadSessionAborter> aborter =
        Network::CreateDeadSessionAborter(std::move(clock));
    // With nothing registered the thread waits without a limit.
    EXPECT_EQ(time.WaitedAfter(0), 0xFFFFFFFFu);

    auto never = std::make_shared<CountingSession>();
    auto due = std::make_shared<CountingSession>();
    aborter->Register(never.get(), never, 0);
    size_t waits = time.Waits();
    aborter->Register(due.get(), due, 100);
    EXPECT_EQ(time.WaitedAfter(waits), 100u);

    // A pause of five and a half intervals gives one keep-alive; the next check is the first
    // due time after now.
    EXPECT_EQ(time.Step(550), 50u);
    EXPECT_EQ(due->KeepAlives.load(), 1);
    EXPECT_EQ(time.Step(49), 1u);
    EXPECT_EQ(due->KeepAlives.load(), 1);
    EXPECT_EQ(time.Step(1), 100u);
    EXPECT_EQ(due->KeepAlives.load(), 2);
    EXPECT_EQ(never->KeepAlives.load(), 0);
    EXPECT_EQ(due->Closes.load(), 0);

    // A failed keep-alive closes the session and interrupts its transport.
    due->Alive = false;
    time.Step(100);
    EXPECT_EQ(due->Closes.load(), 1);
    EXPECT_EQ(due->Interrupts.load(), 1);

    // Unregistered and destroyed sessions are not checked.
    aborter->Unregister(due.get());
    auto gone = std::make_shared<CountingSession>();
    aborter->Register(gone.get(), gone, 100);
    gone.reset();
    EXPECT_EQ(time.Step(1000), 100u);
    EXPECT_EQ(due->KeepAlives.load(), 3);
}

// A session whose peer can no longer read is closed at its next check, and a reader blocked on
// one of its channels wakes.
TEST(DeadSessionAborter, ClosesASessionWhosePeerWentAway) {
    auto clock = std::make_unique<SteppedClock>();
    SteppedClock& time = *clock;
    std::shared_ptr<Network::DeadSessionAborter> aborter =
        Network::CreateDeadSessionAborter(std::move(clock));
    auto [ours, theirs] = NetworkTest::UnixPair();
    Network::SessionCheckerSettings settings{aborter, 100};
    std::shared_ptr<Network::Session> session = Network::CreateSession(
        NetworkTest::Stream(ours), nullptr, &settings, Network::CreateDefaultBufferAllocator());
    std::unique_ptr<Network::StreamSocket> channel = session->OpenChannel(nullptr, 0, false);
    ASSERT_TRUE(channel);
    const std::string request = NetworkTest::ReadExactly(theirs, 10);
    ASSERT_TRUE(NetworkTest::WriteAll(
        theirs, LoopbackPeer::SessionFrame(3, LoopbackPeer::U32(5) + request.substr(6, 4))));
    ASSERT_TRUE(NetworkTest::Eventually([&] {
        return NetworkTest::ChannelOf(channel).GetSystemState() == Network::SYSTEM_STARTED;
    }));
    size_t got = 99;
    std::thread reader([&] {
        char buffer[10];
        got = channel->Receive(buffer, sizeof(buffer), nullptr, 0, false);
    });
    // A healthy session is kept.
    time.Step(100);
    EXPECT_EQ(LoopbackPeer::ParseFrames(NetworkTest::ReadExactly(theirs, 10)),
              (std::vector<LoopbackPeer::ParsedFrame>{{7, LoopbackPeer::U32(0)}}));
    ASSERT_EQ(shutdown(theirs, SHUT_RD), 0);
    time.Step(100);
    reader.join();
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(session->OpenChannel(nullptr, 0, false));
    channel.reset();
    session.reset();
    close(theirs);
}

}  // namespace
