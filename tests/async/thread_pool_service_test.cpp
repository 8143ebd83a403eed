#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class ExitDrain : public TestSupport::TempDirTest {};

TEST_F(ExitDrain, RunningWorkFinishesQueuedWorkIsCancelledAndExitIsBounded) {
    const std::string dir = Dir.Path();
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(MERROWICK_EXIT_DRAIN_HELPER, MERROWICK_EXIT_DRAIN_HELPER, dir.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Bounded (no hang); the running work takes under a second, a loaded machine more.
    EXPECT_LT(elapsed, std::chrono::seconds(20));

    // The running task was asked to abandon its work, then waited for.
    EXPECT_TRUE(Exists(dir + "/abandoned"));
    EXPECT_TRUE(Exists(dir + "/finished"));
    EXPECT_EQ(ReadFile(dir + "/running_result"), "0\n");
    // The task that never started was completed as cancelled through the work pool.
    EXPECT_FALSE(Exists(dir + "/queued_ran"));
    EXPECT_EQ(ReadFile(dir + "/queued_result"), "F90004\nF90002\n");
}

}  // namespace
