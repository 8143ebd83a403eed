/*
 * Routes log lines to the captures alive at that moment and holds the process-wide default tracer
 * record. Print goes through PrintV to PrintFormatted, which, like WriteText, first asks
 * AnyCaptureWants and then hands the text to DeliverCaptured. The list of live captures is guarded
 * by g_capturesLock, a capture's lines and options by its own Lock; where both are held,
 * g_capturesLock is taken first. The tracer record stands apart: its functions forward to a
 * reference-counted sink, and the log calls above do not pass through it.
 */
#include "common/logging.h"

#include "common/assertion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Logging {

namespace {

// The live captures; the count lets every call skip the lock while there are none.
std::atomic<int> g_captureCount{0};
// Held for a whole delivery, so the destructor of a capture waits until no other thread is still
// adding a line to it.
std::mutex g_capturesLock;
// Call with g_capturesLock held. The vector is never freed, so it can still be used during static
// destruction.
std::vector<ChannelCapture*>& LiveLogCaptures() {
    static auto* captures = new std::vector<ChannelCapture*>();
    return *captures;
}

// A null channel matches no capture; the test also keeps the string comparison from reading a null
// pointer.
bool SameChannel(const ChannelCapture& capture, const char* channel) {
    return channel && capture.GetChannel() == channel;
}

// Formats in two passes, the first only measuring. Each pass works on its own va_copy because
// vsnprintf uses up the list it is given. "%d items" with 12 measures 8, so 9 bytes are allocated
// for the text and its NUL, then cut back to 8. An empty result or a formatting error gives the
// empty text.
std::string FormatCapturedLine(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int size = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (size <= 0)
        return std::string();
    std::string text(static_cast<size_t>(size) + 1, '\0');
    va_list write;
    va_copy(write, args);
    std::vsnprintf(text.data(), text.size(), format, write);
    va_end(write);
    text.resize(static_cast<size_t>(size));
    return text;
}

// The minimum level is inclusive: a capture made with 3 wants levels 3, 4 and 5 but not 2.
bool AnyCaptureWants(const char* channel, int32_t level) {
    if (g_captureCount.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard<std::mutex> guard(g_capturesLock);
    for (ChannelCapture* capture : LiveLogCaptures())
        if (SameChannel(*capture, channel) && level >= capture->GetMinimumLevel())
            return true;
    return false;
}

// Checks channel and level again because the lock was released after AnyCaptureWants: a capture
// that ended in between is no longer in the list, and one that began in between gets the line too.
void DeliverCaptured(const char* channel, int32_t level, const std::string& text) {
    std::lock_guard<std::mutex> guard(g_capturesLock);
    for (ChannelCapture* capture : LiveLogCaptures())
        if (SameChannel(*capture, channel) && level >= capture->GetMinimumLevel())
            capture->Add(level, text);
}

}  // namespace

// Channel and MinimumLevel are set before the capture enters the list, so other threads only see
// them complete; being const, they are read without Lock.
ChannelCapture::ChannelCapture(std::string channel, int32_t minimumLevel)
    : Channel(std::move(channel)), MinimumLevel(minimumLevel) {
    std::lock_guard<std::mutex> guard(g_capturesLock);
    LiveLogCaptures().push_back(this);
    g_captureCount.fetch_add(1, std::memory_order_release);
}

ChannelCapture::~ChannelCapture() {
    std::lock_guard<std::mutex> guard(g_capturesLock);
    auto& captures = LiveLogCaptures();
    captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
    g_captureCount.fetch_sub(1, std::memory_order_release);
}

// Overwrites an existing entry, so a key occurs at most once and FindOption can stop at the first
// match.
void ChannelCapture::SetOption(const std::string& key, int32_t value) {
    std::lock_guard<std::mutex> guard(Lock);
    for (auto& option : Options)
        if (option.first == key) {
            option.second = value;
            return;
        }
    Options.emplace_back(key, value);
}

// Leaves value untouched when the key is not set; GetChannelOption relies on this to keep its
// default.
bool ChannelCapture::FindOption(const std::string& key, int32_t& value) const {
    std::lock_guard<std::mutex> guard(Lock);
    for (const auto& option : Options)
        if (option.first == key) {
            value = option.second;
            return true;
        }
    return false;
}

// Returns a copy made under Lock, so the caller can walk it while other threads go on logging.
std::vector<CapturedLine> ChannelCapture::GetLines() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Lines;
}

std::vector<std::string> ChannelCapture::GetTexts(int32_t level) const {
    std::lock_guard<std::mutex> guard(Lock);
    std::vector<std::string> texts;
    for (const auto& line : Lines)
        if (line.Level == level)
            texts.push_back(line.Text);
    return texts;
}

void ChannelCapture::Clear() {
    std::lock_guard<std::mutex> guard(Lock);
    Lines.clear();
}

void ChannelCapture::Add(int32_t level, const std::string& text) {
    std::lock_guard<std::mutex> guard(Lock);
    Lines.push_back(CapturedLine{Channel, level, text});
}

void Print(int32_t level, const char* channel, const char* format, SourceLocation location, ...) {
    if (!COMMON_ASSERT(format))
        return;
    va_list args;
    va_start(args, location);
    PrintV(channel, level, format, args, location);
    va_end(args);
}

// The back end is empty: without a capture nothing is formatted, so a line costs no more than
// the call and one atomic load.
void PrintV(const char* channel, int32_t level, const char* format, va_list args,
            const SourceLocation&) {
    PrintFormatted(channel, level, format, args);
}

// The wanted check comes before formatting, so args are not read for a line nobody captures.
void PrintFormatted(const char* channel, int32_t level, const char* format, va_list args) {
    if (!format || !AnyCaptureWants(channel, level))
        return;
    DeliverCaptured(channel, level, FormatCapturedLine(format, args));
}

// The text is stored as it is; a percent sign in it has no special meaning.
void WriteText(const char* channel, int32_t level, const char* text) {
    if (!text || !AnyCaptureWants(channel, level))
        return;
    DeliverCaptured(channel, level, text);
}

bool IsEnabled(const char* channel, int32_t level) { return AnyCaptureWants(channel, level); }

// The default is written first and replaced only by a capture that has the key; with several such
// captures the one constructed earliest wins. A null key is turned away before it would be
// converted to a std::string.
int32_t GetChannelOption(const char* channel, const char* key, int32_t* value,
                         int32_t defaultValue) {
    if (!value)
        return 0;
    *value = defaultValue;
    if (g_captureCount.load(std::memory_order_acquire) == 0 || !key)
        return 0;
    std::lock_guard<std::mutex> guard(g_capturesLock);
    for (ChannelCapture* capture : LiveLogCaptures())
        if (SameChannel(*capture, channel) && capture->FindOption(key, *value))
            break;
    return 0;
}

namespace {

// Keeps its object alive for the whole process: the destructor is never run, so the tracer is
// still there for callers in other objects' exit-time destructors.
template <typename T>
union Immortal {
    constexpr Immortal() : Value() {}
    ~Immortal() {}
    T Value;
};

constinit Immortal<DummyTracer> g_dummyTracer;

bool IsDummy(const Tracer* tracer) { return tracer == &g_dummyTracer.Value; }

void AddRef(DefaultTracerRecord* record) {
    record->Count.fetch_add(1, std::memory_order_relaxed);
}

// fetch_sub returns the count before the decrement, so only the caller that saw 1 goes on to clean
// up. An owned tracer is then deleted and the dummy put in its place, so later calls through the
// record do nothing instead of reaching a deleted object.
void Release(DefaultTracerRecord* record) {
    if (record->Count.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (record->Owned && !IsDummy(record->TracerObject)) {
        delete record->TracerObject;
        record->TracerObject = &g_dummyTracer.Value;
        record->Owned = false;
    }
}

void Write(DefaultTracerRecord* record, const SourceLocation& location, const char* channel,
           int32_t level, const char* text) {
    if (!IsDummy(record->TracerObject))
        record->TracerObject->Write(location, channel, level, text);
}

void WriteError(DefaultTracerRecord* record, const SourceLocation& location, const char* channel,
                int32_t level, const Common::Error& error) {
    if (!IsDummy(record->TracerObject))
        record->TracerObject->WriteError(location, channel, level, error);
}

void Flush(DefaultTracerRecord* record) {
    if (!IsDummy(record->TracerObject))
        record->TracerObject->Flush();
}

// Initialised by position, so the values must follow the field order of DefaultTracerRecord. The
// count of 1 is the reference that ExitRelease drops.
constinit DefaultTracerRecord g_defaultTracer{&AddRef,      &Release, &Write,
                                              &WriteError,  &Flush,   0x62737274,
                                              {1},          &g_dummyTracer.Value, false};

// The process-exit step: drop the reference the record was built with.
struct ExitRelease {
    ~ExitRelease() { g_defaultTracer.Release(&g_defaultTracer); }
} g_exitRelease;

}  // namespace

// Adds no reference; a caller that keeps the tracer in use calls AddRef and Release itself.
DefaultTracerRecord* GetDefaultTracer() { return &g_defaultTracer; }

}  // namespace Logging
