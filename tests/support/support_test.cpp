// The test support itself: the child runner and the assertion guard's log are what later
// tests of process-wide policies rely on.
#include "support/assertion_guard.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

// A variable paired with nullopt is to be missing in the child: the comparison with nullptr then
// prints 1, giving "err:1".
TEST(ChildProcess, CapturesOutputExitCodeAndEnvironment) {
    auto result = TestSupport::RunInChild(
        [] {
            std::printf("out:%s", std::getenv("MW_TEST_VAR"));
            std::fprintf(stderr, "err:%d", std::getenv("HOME") == nullptr);
            return 7;
        },
        {{"MW_TEST_VAR", "value"}, {"HOME", std::nullopt}});
    EXPECT_TRUE(result.Exited);
    EXPECT_EQ(result.ExitCode, 7);
    EXPECT_EQ(result.Out, "out:value");
    EXPECT_EQ(result.Err, "err:1");
}

TEST(ChildProcess, ReportsTheSignalThatEndedTheChild) {
    auto result = TestSupport::RunInChild([] {
        std::abort();
        // Never reached; it gives the lambda the int result the runner takes as exit code.
        return 0;
    });
    EXPECT_FALSE(result.Exited);
    EXPECT_EQ(result.Signal, SIGABRT);
}

TEST(ChildProcess, CloseInheritedDescriptorsKeepsOnlyTheOneAsked) {
    auto result = TestSupport::RunInChild([] {
        const int kept = ::open("/dev/null", O_RDONLY);
        const int other = ::open("/dev/null", O_RDONLY);
        // Duplicates onto the first free number from 900 up, so the closing must also reach past a
        // wide gap in the numbers.
        const int high = ::fcntl(other, F_DUPFD, 900);
        // Exit code 2 tells a failed preparation apart from 1, a wrong set of open descriptors.
        if (kept < 3 || other < 3 || high < 900)
            return 2;
        TestSupport::CloseInheritedDescriptors(kept);
        // F_GETFD changes nothing and fails on a closed descriptor, which makes it a plain test
        // for being open.
        const bool keptOpen = ::fcntl(kept, F_GETFD) != -1;
        const bool othersClosed = ::fcntl(other, F_GETFD) == -1 && ::fcntl(high, F_GETFD) == -1;
        const bool stdioOpen = ::fcntl(STDERR_FILENO, F_GETFD) != -1;
        return keptOpen && othersClosed && stdioOpen ? 0 : 1;
    });
    EXPECT_TRUE(result.Exited);
    EXPECT_EQ(result.ExitCode, 0);
}

TEST(TempDir, RemovesEverythingItHolds) {
    // Declared outside the block so the path can still be checked after the directory object is
    // gone.
    std::string path;
    {
        TestSupport::TempDir dir;
        path = dir.Path();
        std::filesystem::create_directories(dir.File("a/b"));
        dir.Write("a/b/c", "x");
        // Takes away the write and search bits an ordinary user needs to remove the entry inside,
        // so the destructor has to restore them first.
        std::filesystem::permissions(dir.File("a/b"), std::filesystem::perms::owner_read);
        EXPECT_EQ(TestSupport::TempDir::Read(dir.File("a/b/c")), "x");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Depends on main installing the guard before the tests run, since that sets the environment read
// here.
TEST(AssertionGuard, PointsThePolicyAtItsOwnLog) {
    const char* file = std::getenv("CORVANE_SAFE_ASSERT_LOGFILE");
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(std::getenv("CORVANE_SAFE_ASSERT"), "log");
    EXPECT_EQ(TestSupport::AssertionLog(), "");
}

}  // namespace

namespace {

// A long-running child: lines out, input in, ended by closing its input or by process id.
TEST(RunningChild, TalksOverPipesAndStops) {
    // The script flushes each line because Python buffers output to a pipe; without that, ReadLine
    // would wait for text still held in the child. Closing the input ends its loop, hence exit
    // code 0.
    auto echo = TestSupport::RunningChild::Start(
        "/usr/bin/python3",
        {"python3", "-c", "import sys\nfor line in sys.stdin: print(line.strip().upper(), flush=True)\n"});
    ASSERT_TRUE(echo);
    ASSERT_TRUE(echo->Write("hello\n"));
    EXPECT_EQ(echo->ReadLine(), "HELLO");
    echo->CloseInput();
    TestSupport::ChildResult ended = echo->Wait();
    EXPECT_TRUE(ended.Exited);
    EXPECT_EQ(ended.ExitCode, 0);

    // This child blocks reading an input that stays open, so only the signal can end it.
    auto silent = TestSupport::RunningChild::Start("/usr/bin/python3",
                                                   {"python3", "-c", "import sys\nsys.stdin.read()\n"});
    ASSERT_TRUE(silent);
    silent->Kill(SIGTERM);
    ended = silent->Wait();
    EXPECT_FALSE(ended.Exited);
    EXPECT_EQ(ended.Signal, SIGTERM);
}

}  // namespace
