#pragma once
// Assertions in this system report and return, so a broken invariant would pass a test
// silently. The test programs therefore run with CORVANE_SAFE_ASSERT=log and
// CORVANE_SAFE_ASSERT_LOGFILE pointing at a file of their own, and a test fails when that file
// grew while it ran, unless the test declared that it expects assertion reports.
#include <string>

namespace TestSupport {

// Declares that the running test expects assertion reports.
void ExpectAssertions();

// The assertion lines written since the running test started.
std::string AssertionLog();

// Installs the guard; called by the test programs' main before any test runs.
void InstallAssertionGuard();

// Whether a test wrote an assertion report it did not expect (makes the program fail).
bool UnexpectedAssertionsSeen();

}  // namespace TestSupport
