#pragma once
// Runs test checks in a forked child process. The file layer reads the working directory once
// per process, on first use; checks that touch files in the test program's own process would fix
// it there for every later test that changes its directory in a child. The child's failures
// reach the parent as its exit status and its output.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <functional>

namespace MigrationTest {

inline void RunChecksInChild(const std::function<void()>& checks,
                             const TestSupport::EnvChanges& env = {}) {
    const TestSupport::ChildResult result = TestSupport::RunInChild(
        [&] {
            checks();
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        env);
    EXPECT_TRUE(result.Exited && result.ExitCode == 0)
        << "exit " << result.ExitCode << " signal " << result.Signal << "\n"
        << result.Out << result.Err;
}

}  // namespace MigrationTest
