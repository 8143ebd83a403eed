#pragma once
// "arl" URIs name the objects of an export: "arl:/" followed by the percent-encoded name, with
// further names appended as path segments. Free functions without state; failures are the
// Common::Uri errors of module 0x0026.
#include "common/string.h"

namespace Core {

// "arl:/" and the name.
Common::String MakeArlUri(const Common::String& name);
// The base with "/" (unless its path already ends with one) and the name appended to its path;
// an empty base gives MakeArlUri(name).
Common::String AppendToArlUri(const Common::String& base, const Common::String& name);

}  // namespace Core
