// main of every test program: GoogleTest with the assertion guard installed.
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TestSupport::InstallAssertionGuard();
    int result = RUN_ALL_TESTS();
    if (result == 0 && TestSupport::UnexpectedAssertionsSeen())
        result = 1;
    return result;
}
