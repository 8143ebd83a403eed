#pragma once
// The core trace dispatch: a text or an error value with a trace level (1 "debug",
// 2 "information", 3 "warning", 4 "error", 5 "critical error") handed to the registered trace
// sinks. Nothing in this program registers a sink, so every trace is accepted and dropped; the
// calls stay because the failures they describe have nowhere else to go. Callable from any
// thread; no state changes.
#include "common/error.h"
#include "common/string.h"

#include <cstdint>

namespace Common {

// Traces below this level never reach a sink; nothing changes it.
inline constexpr int32_t kGlobalTraceLevel = 2;

void TraceMessage(int32_t level, uint32_t module, uint32_t number, const String& text);
void TraceMessage(const char* channel, int32_t level, uint32_t module, uint32_t number,
                  const String& text);
void TraceError(int32_t level, const Error& error);
void TraceError(const char* channel, int32_t level, const Error& error);

// The narrow entry: each byte of the text becomes one code unit, then TraceMessage without a
// channel. Installed at start-up as the event callback of assertion reports (level 5, module 0,
// number 27).
void TraceMessageAscii(uint32_t level, uint32_t module, uint32_t code, const char* text);

}  // namespace Common
