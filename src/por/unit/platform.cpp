#include "por/unit/platform.h"

#include "common/error_text.h"

#include <memory>

#include "common/trace.h"

namespace Por::Detail {

Common::Error CopyErrorChain(const Common::Error& error) {
    // Through the byte form: the copy holds exactly what a stored error would hold (codes, tags,
    // messages, raise sites, parameters, causes) in records of its own.
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> bytes(Common::SerializeError(error, size));
    return Common::DeserializeStoredError(bytes.get(), size);
}

void Trace(uint32_t level, const Common::String& text) {
    Common::TraceMessage(static_cast<int32_t>(level), 0, 0, text);
}

// The trace dispatch of this program has no sink registration, so no level has a listener.
bool TraceAdmits(uint32_t) { return false; }

}  // namespace Por::Detail
