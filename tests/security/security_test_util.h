#pragma once
// Helpers of the security tests: running checks in a forked child (the security core is
// initialised once per process), catching the error an expression raises, and running shell
// commands and the Python referee.
#include "common/error.h"
#include "common/error_text.h"
#include "common/string.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace SecurityTest {

// Runs the checks in a forked child; its failures (and any escaping Common::Error) make the
// calling test fail with the child's output.
inline void ExpectInChild(const std::function<void()>& body) {
    TestSupport::ChildResult result = TestSupport::RunInChild([&] {
        try {
            body();
        } catch (const Common::Error& error) {
            ADD_FAILURE() << "escaped: " << Common::ToUtf8(Common::ErrorToText16(error));
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(result.Exited && result.ExitCode == 0)
        << "child exit " << result.ExitCode << " signal " << result.Signal << "\n"
        << result.Out << result.Err;
}

// The Common::Error the call raises; success when it raises none.
inline Common::Error CaughtError(const std::function<void()>& call) {
    try {
        call();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Success;
}

inline std::string Message(const Common::Error& error) { return Common::ToUtf8(error.GetMessage()); }

inline std::string Function(const Common::Error& error) {
    return error.GetInfo() && error.GetInfo()->Function ? error.GetInfo()->Function : "";
}

// Standard output of a shell command, without the final line feed; exit status in status.
inline std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int rc = pclose(pipe);
    if (status)
        *status = rc;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace SecurityTest
