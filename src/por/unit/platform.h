#pragma once
// The platform services the object model uses beyond errors and text: the non-copyable base of
// interfaces, the GUID value, and two small helpers over the error byte form and the trace
// dispatch.
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"

#include <cstdint>

namespace Por::Detail {

// A copy of the error chain that shares no record with the argument (byte form round trip).
Common::Error CopyErrorChain(const Common::Error& error);

// Hands a text to the trace dispatch (level, module 0, code 0); dropped when nothing listens.
void Trace(uint32_t level, const Common::String& text);

// Whether any trace sink admits the level; lets callers skip costly work for nobody.
bool TraceAdmits(uint32_t level);

}  // namespace Por::Detail
