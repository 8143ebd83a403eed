// main of every test program: GoogleTest with the assertion guard installed.
#include "common/thread_pool.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    // A shell starts a command in the background with SIGINT and SIGQUIT ignored, and a program
    // inherits that; the tests that interrupt a run, in this process or a child of it, expect
    // the run to end by the signal as it does when a user presses Ctrl+C.
    for (const int signal : {SIGINT, SIGQUIT})
        std::signal(signal, SIG_DFL);
    ::testing::InitGoogleTest(&argc, argv);
    TestSupport::InstallAssertionGuard();
    int result = RUN_ALL_TESTS();
    // The pool's idle workers end now, while the libraries whose per-thread state they hold
    // (the TLS library's) can still free it; ended after those libraries' exit handlers, the
    // state would be left to the leak check.
    if (Common::DefaultThreadPool::Get().CountActiveThreads() == 0)
        Common::DefaultThreadPool::Get().Clear();
    if (result == 0 && TestSupport::UnexpectedAssertionsSeen())
        result = 1;
    return result;
}
