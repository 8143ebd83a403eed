#include "common/trace.h"

#include "common/assertion.h"

namespace Common {

// The dispatch has no sinks: there is no registration call, and the built-in default output
// is empty. The functions still take their arguments by the contract above so that call sites
// compile against the real interface.
void TraceMessage(int32_t, uint32_t, uint32_t, const String&) {}

void TraceMessage(const char*, int32_t, uint32_t, uint32_t, const String&) {}

void TraceError(int32_t, const Error&) {}

void TraceError(const char*, int32_t, const Error&) {}

void TraceMessageAscii(uint32_t level, uint32_t module, uint32_t code, const char* text) {
    String wide;
    if (text)
        for (const char* p = text; *p; ++p)
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    TraceMessage(static_cast<int32_t>(level), module, code, wide);
}

namespace {
// Assertion events end in the trace dispatch.
[[maybe_unused]] const bool g_assertionCallbackInstalled =
    (SetAssertionCallback(&TraceMessageAscii), true);
}  // namespace

}  // namespace Common
