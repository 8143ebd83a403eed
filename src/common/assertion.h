#pragma once
// Assertions report and return: a failed check formats "Assertion failed: %s, file %s, line %d"
// and hands it to the process-wide policy chosen once by CORVANE_SAFE_ASSERT (log, event, stack
// dump, debugger break, abort) with CORVANE_SAFE_ASSERT_LOGFILE as the log; then the caller goes
// on along the safe path it provides. Safe to call from any thread.
#include <cstdint>
#include <string>

namespace Common {

// Formats the line and applies the policy; false when assertions are disabled or the process
// stopped in a debugger, true otherwise.
bool ReportAssertion(const char* expression, const char* path, uint32_t line);
bool HandleAssertion(const char* expression, const char* path, uint32_t line, const char* text);
// Reports an unexpected errno value through the same policy (without expression).
void ReportUnexpectedError(int err, const char* path, uint32_t line, const char* function);

// Receives the "event" action: level 5, module 0, number 27, the line.
using AssertionCallback = void (*)(uint32_t level, uint32_t module, uint32_t number,
                                   const char* text);
void SetAssertionCallback(AssertionCallback callback);

bool IsDebuggerPresent();

struct DumpStackContext {
    uint32_t MaxFrames = 32;
    bool (*LineFunction)(uint32_t frame, const char* line, void* user) = nullptr;
    void* User = nullptr;
};
bool DumpStack(const DumpStackContext& context);

std::string GetProcessPath();
std::string GetProgramName();
// Applies a POSIX path to the base: "." and empty components change nothing, ".." removes the
// base's last component, an absolute path restarts at "/".
void AppendPath(std::string& base, const char* path);

namespace Detail {
// Forgets the policy, so that the next assertion reads the environment again. Only for a freshly
// forked child process (tests of the policy): it must not race with assertions on other threads.
void ResetAssertionPolicy();
}  // namespace Detail

}  // namespace Common

// Evaluates to the condition; reports a failed assertion on the way.
#define COMMON_ASSERT(expr)                                                                  \
    (static_cast<bool>(expr) ? true                                                          \
                             : (::Common::ReportAssertion(#expr, __FILE__, __LINE__), false))
