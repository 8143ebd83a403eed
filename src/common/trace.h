#pragma once
// The core trace dispatch: a text or an error value with a trace level (1 "debug",
// 2 "information", 3 "warning", 4 "error", 5 "critical error") handed to the registered trace
// sinks. Nothing in this program registers a sink, so every trace is accepted and dropped; the
// calls stay because the failures they describe have nowhere else to go. Tests read them through
// a TraceCapture. Callable from any thread.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace Common {

// Traces below this level never reach a sink; nothing changes it.
inline constexpr int32_t GlobalTraceLevel = 2;

void TraceMessage(int32_t level, uint32_t module, uint32_t number, const String& text);
void TraceMessage(const char* channel, int32_t level, uint32_t module, uint32_t number,
                  const String& text);
void TraceError(int32_t level, const Error& error);
void TraceError(const char* channel, int32_t level, const Error& error);

// The narrow entry: each byte of the text becomes one code unit, then TraceMessage without a
// channel. Installed at start-up as the event callback of assertion reports (level 5, module 0,
// number 27).
void TraceMessageAscii(uint32_t level, uint32_t module, uint32_t code, const char* text);

// The test seam: while a capture lives it keeps every trace of every level (the global level
// does not filter it), in order; errors are kept with their code and message. The program itself
// never makes one, so its dispatch stays without a sink. Captures may overlap; each keeps its own
// copies.
struct CapturedTrace {
    int32_t Level = 0;
    uint32_t Module = 0;  // the module of a message; the high half of an error's code
    uint32_t Code = 0;    // the number of a message; the whole code of an error
    String Text;          // the message, or the error's message
};

class TraceCapture : public NonCopyable {
public:
    TraceCapture();
    ~TraceCapture();

    std::vector<CapturedTrace> GetTraces() const;
    // Whether a kept trace has exactly this text (UTF-8 compared with the kept UTF-16).
    bool Contains(const char* text) const;

    // Used by the dispatch.
    void Add(CapturedTrace trace);

private:
    mutable std::mutex Lock;
    std::vector<CapturedTrace> Traces;
};

}  // namespace Common
