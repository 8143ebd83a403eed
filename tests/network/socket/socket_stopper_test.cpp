#include "network/socket/socket_stopper.h"
#include "network/socket/wake_channel.h"

#include "network_test_helpers.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Network::SocketStopper;

// An interrupt without a waiter is kept for the next wait of each direction, once.
TEST(SocketStopper, InterruptWithoutWaiterEndsTheNextWaitOnce) {
    auto [a, b] = NetworkTest::UnixPair();
    Network::SocketStopperPair stoppers;
    EXPECT_TRUE(stoppers.Interrupt());
    // a has no data: without the interrupt this wait would block.
    EXPECT_FALSE(stoppers.Wait(a, SocketStopper::READ));
    EXPECT_FALSE(stoppers.Wait(a, SocketStopper::WRITE));
    // Consumed: the next waits see the descriptor itself.
    ASSERT_EQ(send(b, "x", 1, 0), 1);
    EXPECT_TRUE(stoppers.Wait(a, SocketStopper::READ));
    EXPECT_TRUE(stoppers.Wait(a, SocketStopper::WRITE));
    stoppers.Close();
    close(a);
    close(b);
}

// After a break every write wait fails at once, even on a writable descriptor (so no poll is
// made); a read wait is only woken and then answers true.
TEST(SocketStopper, BreakFailsWriteWaitsAndWakesReaders) {
    auto [a, b] = NetworkTest::UnixPair();
    Network::SocketStopperPair stoppers;
    stoppers.Break();
    EXPECT_TRUE(stoppers.IsBroken());
    EXPECT_FALSE(stoppers.Wait(a, SocketStopper::WRITE));
    EXPECT_FALSE(stoppers.Wait(a, SocketStopper::WRITE));
    // a has no data: the pending wake byte ends the wait, without the interrupt flag.
    EXPECT_TRUE(stoppers.Wait(a, SocketStopper::READ));
    // An interrupt still ends a read wait once.
    stoppers.Interrupt();
    EXPECT_FALSE(stoppers.Wait(a, SocketStopper::READ));
    stoppers.Close();
    close(a);
    close(b);
}

// A direction other than READ and WRITE waits as a write, without the broken test.
TEST(SocketStopper, UnknownDirectionWaitsAsAWrite) {
    Network::SocketStopperPair stoppers;
    auto [a, b] = NetworkTest::UnixPair();
    EXPECT_TRUE(stoppers.Wait(a, 7));
    EXPECT_FALSE(stoppers.IsBroken());
    stoppers.Close();
    close(a);
    close(b);
}

// A wake byte written after the read end has gone must not raise SIGPIPE: test programs do not
// ignore it, so a pipe would kill the process. Run in a child so a failure shows as a signal.
TEST(SocketStopper, WakeAfterTheReaderHasGoneKeepsTheProcessAlive) {
    TestSupport::ChildResult result = TestSupport::RunInChild([] {
        std::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (!Network::Detail::CreateWakeChannel(fds))
            return 2;
        close(fds[0]);
        const bool written = Network::Detail::WriteWakeByte(fds[1]);
        close(fds[1]);
        return written ? 3 : 0;
    });
    EXPECT_TRUE(result.Exited) << "killed by signal " << result.Signal;
    EXPECT_EQ(result.ExitCode, 0);
}

}  // namespace
