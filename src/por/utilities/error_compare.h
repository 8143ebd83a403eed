#pragma once
// The order of Error values: by code, then by the cause chain, then by the named parameters
// (the final name of each list, "$module", is never compared). Message texts and raise sites
// play no part, so two errors that differ only there are equal (0). Results are exactly -1, 0
// or 1. Reads shared records without locking; reentrant.
#include "por/unit/unit.h"

namespace Por::Util {

int32_t CompareErrors(const Common::Error& left, const Common::Error& right);
int32_t CompareValues(const View::ComplexValue<Common::Error>& left,
                      const View::ComplexValue<Common::Error>& right);

}  // namespace Por::Util
