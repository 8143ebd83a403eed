#pragma once
// Predicate paths as UTF-16 text, built and shortened while a unit or a pattern is walked: a
// path is empty (the root) or a run of segments, each a separator ("." before a property name,
// "^" before a trait name) and a name in which every "." and every "^" is written twice, so the
// path can be cut at its single separators. This is the text of the v1 tuple rows and of the
// patterns matched against them. Plain functions on the caller's strings; any thread.
#include "common/string.h"

#include <cstdint>

namespace Dml::Tuples {

// Whether the name holds "." or "^".
bool NeedsEscaping(const Common::String& name);
// Doubles every "." of the name, then every "^", in place.
void EscapeSegment(Common::String& name);
// Appends the separator and the name, escaped when it needs it. An empty name is reported as a
// failed assertion and the separator alone is appended.
void AppendSegment(Common::String& path, const Common::String& name, char16_t separator);
void AppendProperty(Common::String& path, const Common::String& name);
void AppendTrait(Common::String& path, const Common::String& name);
// Cuts off the last segment (doubled separators belong to names, matched from the right); a
// path of one segment becomes empty. False, and nothing changes, for the empty path.
bool RemoveLastSegment(Common::String& path);
// The index as exactly ten decimal digits with leading zeros.
Common::String FormatItemIndex(uint32_t index);
// "value", the name of the row that holds a subject's own value.
Common::String ValueSegment();

}  // namespace Dml::Tuples
