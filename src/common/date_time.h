#pragma once
// Common::DateTime is a point in time: seconds since 1970-01-01T00:00:00 UTC with nanoseconds,
// together with its calendar fields in one of two kinds, local time (1) or UTC (2; any other
// kind counts as UTC). The fields always match the seconds: every change goes through the C
// library's conversions, with the type's own day arithmetic for dates the C library cannot
// take. A value can be invalid; reading it then reports an assertion. A plain value: copy it
// freely; one value must not be changed from two threads at once.
#include <climits>
#include <cstdint>
#include <ctime>

namespace Common {

class DateTime {
public:
    static constexpr int32_t Local = 1;
    static constexpr int32_t Utc = 2;
    // Seconds of an invalid value.
    static constexpr int64_t InvalidSeconds = INT64_MIN;
    // 1601-01-01T00:00:00 UTC and the last second of the year 29,229,671 UTC.
    static constexpr int64_t MinSeconds = -11644473600LL;
    static constexpr int64_t MaxSeconds = 922337189107199LL;

    // An invalid UTC value.
    DateTime();

    // Stores the values and fills the fields in the kind; invalid when the seconds are the
    // marker, lie outside the valid range, or the C library cannot convert them. Nanoseconds
    // outside 0 to 999,999,999 carry into the seconds.
    void SetTime(int32_t kind, int64_t seconds, int32_t nanoseconds);
    // Sets the calendar fields in the value's kind (month 1 to 12; other months carry into the
    // year), the nanoseconds (carrying whole seconds) and the daylight-saving flag (-1: let the
    // C library decide), then normalises. Invalid when the result lies outside the valid range.
    void SetFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                   int32_t second, int32_t nanoseconds, int32_t daylightSaving);

    // The current time with millisecond precision.
    static DateTime NowLocal();
    static DateTime NowUtc();

    // Adds the milliseconds through the calendar fields (seconds, minutes, hours, days) and
    // normalises. Reports "IsValid()" and changes nothing on an invalid value.
    DateTime& AddMilliseconds(int64_t milliseconds);
    // (this - other) in milliseconds, the sub-millisecond part truncated toward zero. Reports
    // "IsValid() && rhs.IsValid()" when either value is invalid and computes all the same.
    int64_t DiffMilliseconds(const DateTime& rhs) const;
    // The same clock reading in another kind: the fields stay, the seconds are recomputed.
    DateTime ConvertTo(int32_t kind) const;

    bool IsValid() const { return Seconds != InvalidSeconds; }

    // The getters report "IsValid()" on an invalid value and answer the stored fields (year
    // 1900, month 1, day 0 and zeros).
    int32_t GetYear() const;
    int32_t GetMonth() const;  // 1 to 12
    int32_t GetDay() const;
    int32_t GetHour() const;
    int32_t GetMinute() const;
    int32_t GetSecond() const;
    int32_t GetMillisecond() const;

    tm Fields;            // calendar fields in the value's kind
    int64_t Seconds;      // since the Unix epoch; InvalidSeconds when invalid
    int32_t Nanoseconds;  // 0 to 999,999,999
    int32_t Kind;         // Local or Utc

private:
    void MakeInvalid();
    void Normalise(int daylightSaving);
    bool FromCLibrary();
};

}  // namespace Common
