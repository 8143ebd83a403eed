#pragma once
// The platform services the object model uses beyond errors and text: the non-copyable base of
// interfaces, the GUID value, the copy of an error chain and the trace dispatch. The GUID comes
// from the platform layer when its header is there; until then a minimal stand-in keeps this
// layer building.
#include "common/error.h"
#include "common/string.h"

#include <cstdint>

#include "common/non_copyable.h"

#if __has_include("common/guid.h")
#include "common/guid.h"
#else
namespace Common {
struct LittleEndian {};
template <typename Order>
struct GuidTemplate {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};
};
using Guid = GuidTemplate<LittleEndian>;
}  // namespace Common
#endif

namespace Por::Detail {

// A copy of the error chain that shares no record with the argument (byte form round trip).
Common::Error CopyErrorChain(const Common::Error& error);

// Hands a text to the trace dispatch (level, module 0, code 0); dropped when nothing listens.
void Trace(uint32_t level, const Common::String& text);

// Whether any trace sink admits the level; lets callers skip costly work for nobody.
bool TraceAdmits(uint32_t level);

}  // namespace Por::Detail
