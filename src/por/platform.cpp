#include "por/platform.h"

#include "common/error_text.h"

#include <memory>

#if __has_include("common/trace.h")
#include "common/trace.h"
#define POR_HAVE_TRACE 1
#endif

namespace Por::Detail {

Common::Error CopyErrorChain(const Common::Error& error) {
    // Through the byte form: the copy holds exactly what a stored error would hold (codes, tags,
    // messages, raise sites, parameters, causes) in records of its own.
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> bytes(Common::SerializeError(error, size));
    return Common::DeserializeError(bytes.get(), size);
}

void Trace(uint32_t level, const Common::String& text) {
#ifdef POR_HAVE_TRACE
    Common::TraceMessage(level, 0, 0, text.c_str());
#else
    (void)level;
    (void)text;
#endif
}

// The trace dispatch has no sink registration in this program, so nothing listens.
bool TraceAdmits(uint32_t) { return false; }

}  // namespace Por::Detail
