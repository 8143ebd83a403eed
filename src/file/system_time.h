#pragma once
// Wall-clock helpers of the file layer, used by the directory-notification thread and the
// network layer. Callable from any thread.
#include <cstdint>

// Milliseconds since 1970-01-01 UTC.
int64_t GetCurrentTimeMs();

// Minus the local time zone's current offset from UTC, in milliseconds: a zone two hours east
// of UTC gives -7200000, one five hours west gives 18000000.
int64_t GetTimeZoneBiasMs();
