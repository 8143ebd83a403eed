#pragma once
// The trace levels the async layer writes its own reports at.
#include <cstdint>

namespace Async::Detail {

inline constexpr int32_t TraceLevelDebug = 1;
inline constexpr int32_t TraceLevelError = 4;

}  // namespace Async::Detail
