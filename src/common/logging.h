#pragma once
// The module log: printf-style lines on named channels ("dml_core", "dml_dispatcher_perf") with
// a level (1 debug to 5 critical error) and the caller's source location. Its back end is empty
// in this program: no channel is enabled, no option is set, and lines are dropped without being
// formatted, so code guarded by IsEnabled takes the disabled path. Tests enable a channel and
// read its lines through a ChannelCapture. The default tracer record is
// the process-wide sink behind it. Everything here is callable from any thread.
#include "common/error.h"
#include "common/non_copyable.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Logging {

struct SourceLocation {
    const char* File;
    const char* Function;
    int32_t Line;
    SourceLocation(const char* file, const char* function, int32_t line)
        : File(file), Function(function), Line(line) {}
};

// A null format is reported as the assertion "format" and the call returns.
void Print(int32_t level, const char* channel, const char* format, SourceLocation location, ...);
void PrintV(const char* channel, int32_t level, const char* format, va_list args,
            const SourceLocation& location);
void PrintFormatted(const char* channel, int32_t level, const char* format, va_list args);
void WriteText(const char* channel, int32_t level, const char* text);
// Whether lines of the level are wanted on the channel: only while a capture asks for them.
bool IsEnabled(const char* channel, int32_t level);
// Stores the channel's value of the option in value (the default unless a capture set it) and
// returns 0.
int32_t GetChannelOption(const char* channel, const char* key, int32_t* value,
                         int32_t defaultValue);

// The test seam: while a capture lives, its channel is enabled from its level upwards and every
// line written there (formatted) is kept by the capture, in order. The program itself never
// makes one, so its back end stays empty. Captures may overlap; each keeps its own lines.
// GetChannelOption answers the options set on a live capture of the channel.
struct CapturedLine {
    std::string Channel;
    int32_t Level = 0;
    std::string Text;
};

class ChannelCapture : public Common::NonCopyable {
public:
    explicit ChannelCapture(std::string channel, int32_t minimumLevel = 1);
    ~ChannelCapture();

    // Answered by GetChannelOption for this channel while the capture lives.
    void SetOption(const std::string& key, int32_t value);
    std::vector<CapturedLine> GetLines() const;
    // The texts of the captured lines of exactly that level.
    std::vector<std::string> GetTexts(int32_t level) const;
    void Clear();

    // Used by the back end.
    const std::string& GetChannel() const { return Channel; }
    int32_t GetMinimumLevel() const { return MinimumLevel; }
    void Add(int32_t level, const std::string& text);
    bool FindOption(const std::string& key, int32_t& value) const;

private:
    const std::string Channel;
    const int32_t MinimumLevel;
    mutable std::mutex Lock;
    std::vector<CapturedLine> Lines;
    std::vector<std::pair<std::string, int32_t>> Options;
};

// A log sink.
class Tracer : public Common::NonCopyable {
public:
    virtual void Write(const SourceLocation& location, const char* channel, int32_t level,
                       const char* text) = 0;
    virtual void WriteError(const SourceLocation& location, const char* channel, int32_t level,
                            const Common::Error& error) = 0;
    virtual void Flush() = 0;

protected:
    constexpr Tracer() = default;
};

// The tracer behind the default record; every operation does nothing.
class DummyTracer final : public Tracer {
public:
    constexpr DummyTracer() = default;
    void Write(const SourceLocation&, const char*, int32_t, const char*) override {}
    void WriteError(const SourceLocation&, const char*, int32_t, const Common::Error&) override {}
    void Flush() override {}
};

// The process-wide default sink: a table of plain functions over a reference-counted tracer.
// The forwarders skip the tracer when it is the DummyTracer. Built before any static
// initialiser runs and never freed (it lives in static storage), so late callers during process
// exit stay safe; the exit step drops the initial reference, which destroys the tracer only when
// the record owns it.
struct DefaultTracerRecord {
    void (*AddRef)(DefaultTracerRecord* record);
    void (*Release)(DefaultTracerRecord* record);
    void (*Write)(DefaultTracerRecord* record, const SourceLocation& location, const char* channel,
                  int32_t level, const char* text);
    void (*WriteError)(DefaultTracerRecord* record, const SourceLocation& location,
                       const char* channel, int32_t level, const Common::Error& error);
    void (*Flush)(DefaultTracerRecord* record);
    uint32_t Tag;                 // 0x62737274
    std::atomic<int64_t> Count;   // starts at 1
    Tracer* TracerObject;
    bool Owned;                   // false: the tracer is the process-wide DummyTracer
};

DefaultTracerRecord* GetDefaultTracer();

}  // namespace Logging
