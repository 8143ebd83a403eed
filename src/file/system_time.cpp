/*
 * Turns the system clock and the local zone's UTC offset into milliseconds, dropping fractions; a
 * failed zone conversion counts as UTC.
 */
#include "file/system_time.h"

#include <ctime>
#include <sys/time.h>

int64_t GetCurrentTimeMs() {
    timeval now;
    ::gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int64_t GetTimeZoneBiasMs() {
    const time_t now = ::time(nullptr);
    tm local;
    if (!::localtime_r(&now, &local))
        return 0;
    return -1000 * static_cast<int64_t>(local.tm_gmtoff);
}
