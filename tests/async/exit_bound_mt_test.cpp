// Process exit while asynchronous work outlives the drain limit: the exit keeps one bound, ends
// with the program's own status and reports nothing (no crash, assertion or sanitizer report),
// also when the abandoned work completes while the exit goes on.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct Outcome {
    int Status = -1;
    std::chrono::steady_clock::duration Elapsed{};
    std::string Errors;  // what the program wrote to its standard error
};

Outcome RunHelper(const TestSupport::TempDir& dir, const char* mode) {
    Outcome outcome;
    const std::string errors = dir.File("stderr");
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0)
        return outcome;
    if (child == 0) {
        const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
            dup2(fd, 2);
        execl(MERROWICK_EXIT_DRAIN_HELPER, MERROWICK_EXIT_DRAIN_HELPER, dir.Path().c_str(), mode,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) == child)
        outcome.Status = status;
    outcome.Elapsed = std::chrono::steady_clock::now() - start;
    outcome.Errors = TestSupport::TempDir::Read(errors);
    return outcome;
}

struct Case {
    const char* Mode;
    const char* Marker;  // written when the work or handler ended before the process; null: no check
    bool MarkerExpected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.Mode; }

class ExitBound : public ::testing::TestWithParam<Case> {};

TEST_P(ExitBound, ExitsCleanlyWithinTheBound) {
    const Case& c = GetParam();
    TestSupport::TempDir dir;
    const Outcome outcome = RunHelper(dir, c.Mode);
    ASSERT_TRUE(WIFEXITED(outcome.Status)) << "status " << outcome.Status << "\n" << outcome.Errors;
    EXPECT_EQ(WEXITSTATUS(outcome.Status), 0) << outcome.Errors;
    EXPECT_EQ(outcome.Errors, "");
    // The bound is 4 s; the 15 s timer handler and a hang stay far above this limit.
    EXPECT_LT(outcome.Elapsed, std::chrono::seconds(12));
    if (c.Marker) {
        EXPECT_EQ(Exists(dir.File(c.Marker)), c.MarkerExpected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BeyondTheDrainLimit, ExitBound,
    ::testing::Values(
        // Work ignoring abandonment for 5 s: the exit neither waits for it nor crashes (where a
        // sanitizer lengthens the exit, the work may even complete on the way out).
        Case{"stubborn", nullptr, false},
        // The same work completes through the service after the drain gave up on it.
        Case{"late", "late_result", true},
        // A timer handler sleeping 15 s does not hold the exit up.
        Case{"timer", "timer_finished", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.Mode); });

}  // namespace
