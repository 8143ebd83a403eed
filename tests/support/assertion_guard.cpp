/*
 * Detects assertion reports by the growth of a log file while a test runs. InstallAssertionGuard
 * chooses the path, exports it through the environment and registers a listener, which notes the
 * file's size before a test and reads what was added after it. The path, the offset and the two
 * flags are plain globals shared by the listener and the public functions.
 */
#include "support/assertion_guard.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {
namespace {

std::string g_logPath;
long long g_startOffset = 0;
bool g_expected = false;
bool g_unexpectedSeen = false;

// A log that does not exist yet counts as 0 bytes, so the report that creates it is already past
// the offset.
long long LogSize() {
    struct stat st {};
    return stat(g_logPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

class GuardListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        g_startOffset = LogSize();
        g_expected = false;
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (g_expected)
            return;
        std::string lines = AssertionLog();
        if (lines.empty())
            return;
        // Stays set for the rest of the run, so a later good test does not hide this one.
        g_unexpectedSeen = true;
        std::fprintf(stderr, "[ GUARD    ] %s.%s wrote unexpected assertion reports:\n%s\n",
                     info.test_suite_name(), info.name(), lines.c_str());
    }
};

}  // namespace

void ExpectAssertions() { g_expected = true; }

std::string AssertionLog() {
    // Reports still buffered in this process's streams must reach the file before it is read.
    std::fflush(nullptr);
    std::string all = TempDir::Read(g_logPath);
    // With an offset of 120, a file of 120 bytes gives nothing and one of 150 gives its last 30.
    if (static_cast<long long>(all.size()) <= g_startOffset)
        return {};
    return all.substr(static_cast<size_t>(g_startOffset));
}

void InstallAssertionGuard() {
    const char* base = std::getenv("TMPDIR");
    g_logPath = std::string(base && *base ? base : "/tmp") + "/merrowick-assertions-" +
                std::to_string(getpid()) + ".log";
    std::remove(g_logPath.c_str());
    setenv("CORVANE_SAFE_ASSERT", "log", 1);
    setenv("CORVANE_SAFE_ASSERT_LOGFILE", g_logPath.c_str(), 1);
    ::testing::UnitTest::GetInstance()->listeners().Append(new GuardListener);
    // Only this process removes the log at its exit: a forked child that ends through exit()
    // runs the handler too, and would take the log from the tests that run after it.
    static const pid_t owner = getpid();
    std::atexit([] {
        if (getpid() == owner)
            std::remove(g_logPath.c_str());
    });
}

bool UnexpectedAssertionsSeen() { return g_unexpectedSeen; }

}  // namespace TestSupport
