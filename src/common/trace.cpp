/*
 * Hands each trace to every live TraceCapture, which stores a copy for later queries. Messages,
 * errors and assertion events all end in Deliver, which walks a shared list that captures join on
 * construction and leave on destruction. The list lock is taken before a capture's own Lock, so
 * code holding the latter must not trace.
 */
#include "common/trace.h"

#include "common/assertion.h"

#include <algorithm>
#include <atomic>

namespace Common {

namespace {

// The live captures; the count lets every trace skip the lock while there are none.
std::atomic<int> g_traceCaptureCount{0};
std::mutex g_traceCapturesLock;
// Never freed, so the list stays valid while static destructors run. Callers hold
// g_traceCapturesLock.
std::vector<TraceCapture*>& LiveTraceCaptures() {
    static auto* captures = new std::vector<TraceCapture*>();
    return *captures;
}

void Deliver(int32_t level, uint32_t module, uint32_t code, const String& text) {
    if (g_traceCaptureCount.load(std::memory_order_acquire) == 0)
        return;
    // Held across the whole walk, so a capture's destructor waits here and no capture disappears
    // during Add.
    std::lock_guard<std::mutex> guard(g_traceCapturesLock);
    for (TraceCapture* capture : LiveTraceCaptures())
        capture->Add(CapturedTrace{level, module, code, text});
}

void DeliverError(int32_t level, const Error& error) {
    // Tested before Deliver's own test to spare reading the error's module and message when nobody
    // listens.
    if (g_traceCaptureCount.load(std::memory_order_acquire) == 0)
        return;
    Deliver(level, GetErrorModule(error.GetCode()), error.GetCode(), error.GetMessage());
}

}  // namespace

// The dispatch has no sinks: there is no registration call, and the built-in default output
// is empty. Only a live test capture sees the traces.
void TraceMessage(int32_t level, uint32_t module, uint32_t number, const String& text) {
    Deliver(level, module, number, text);
}

void TraceMessage(const char*, int32_t level, uint32_t module, uint32_t number,
                  const String& text) {
    Deliver(level, module, number, text);
}

void TraceError(int32_t level, const Error& error) {
    DeliverError(level, error);
}

void TraceError(const char*, int32_t level, const Error& error) {
    DeliverError(level, error);
}

TraceCapture::TraceCapture() {
    std::lock_guard<std::mutex> guard(g_traceCapturesLock);
    LiveTraceCaptures().push_back(this);
    g_traceCaptureCount.fetch_add(1, std::memory_order_release);
}

TraceCapture::~TraceCapture() {
    std::lock_guard<std::mutex> guard(g_traceCapturesLock);
    auto& captures = LiveTraceCaptures();
    captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
    g_traceCaptureCount.fetch_sub(1, std::memory_order_release);
}

std::vector<CapturedTrace> TraceCapture::GetTraces() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Traces;
}

// Matches the whole text, not a part: "disk" does not find "disk full".
bool TraceCapture::Contains(const char* text) const {
    String wanted;
    Utf8ToUtf16(wanted, text);
    std::lock_guard<std::mutex> guard(Lock);
    for (const CapturedTrace& trace : Traces)
        if (trace.Text == wanted)
            return true;
    return false;
}

void TraceCapture::Add(CapturedTrace trace) {
    std::lock_guard<std::mutex> guard(Lock);
    Traces.push_back(std::move(trace));
}

void TraceMessageAscii(uint32_t level, uint32_t module, uint32_t code, const char* text) {
    String wide;
    // Widens byte by byte without decoding UTF-8; null text gives an empty message. Going through
    // unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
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
