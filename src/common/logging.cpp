#include "common/logging.h"

#include "common/assertion.h"

#include <cstdlib>

namespace Logging {

void Print(int32_t level, const char* channel, const char* format, SourceLocation location, ...) {
    if (!COMMON_ASSERT(format))
        return;
    va_list args;
    va_start(args, location);
    PrintV(channel, level, format, args, location);
    va_end(args);
}

// The back end is empty: nothing is formatted, so a line costs no more than the call.
void PrintV(const char*, int32_t, const char*, va_list, const SourceLocation&) {}

void PrintFormatted(const char*, int32_t, const char*, va_list) {}

void WriteText(const char*, int32_t, const char*) {}

bool IsEnabled(const char*, int32_t) { return false; }

int32_t GetChannelOption(const char*, const char*, int32_t* value, int32_t defaultValue) {
    if (value)
        *value = defaultValue;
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

constinit DefaultTracerRecord g_defaultTracer{&AddRef,      &Release, &Write,
                                              &WriteError,  &Flush,   0x62737274,
                                              {1},          &g_dummyTracer.Value, false};

// The process-exit step: drop the reference the record was built with.
struct ExitRelease {
    ~ExitRelease() { g_defaultTracer.Release(&g_defaultTracer); }
} g_exitRelease;

}  // namespace

DefaultTracerRecord* GetDefaultTracer() { return &g_defaultTracer; }

}  // namespace Logging
