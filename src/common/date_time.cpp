/*
 * Keeps a point in time in two forms, calendar fields and whole seconds with a nanosecond
 * remainder, and recomputes one from the other after a change. SetTime derives the fields from the
 * seconds through the C library. SetFields, AddMilliseconds and ConvertTo change the fields or the
 * kind and leave it to Normalise to get the seconds back. When the library refuses the fields,
 * ShiftDays folds them with its own calendar arithmetic and the library is tried once more. A
 * result that fails or leaves the valid range becomes the invalid value.
 */
#include "common/date_time.h"

#include "common/assertion.h"

#include <cstring>
#include <sys/time.h>

namespace Common {
namespace {

constexpr int64_t NanosPerSecond = 1000000000;
constexpr int64_t NanosPerMilli = 1000000;

// Rounds towards minus infinity, so with a positive divisor FloorMod stays in 0 to b - 1: -1
// second divided by 60 is minute -1, second 59.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
constexpr int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

constexpr bool IsLeap(int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days before each month, for ordinary and leap years.
constexpr int DaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

// Day 0 is 1601-01-01, the first day of a 400-year Gregorian cycle.
constexpr int64_t DaysPer400Years = 146097;
// Four of these are one day short of 400 years, because only the last century of a cycle ends in a
// leap year.
constexpr int64_t DaysPer100Years = 36524;
constexpr int64_t DaysPer4Years = 1461;
// The last day of the valid range (31 December of the year 29,229,671).
constexpr int64_t LastDayNumber = 10675333722;

// Counts 365 days a year plus the leap days of the years before; dayOfYear starts at 0. The first
// day of 1970 has y = 369 and gives 134685 + 92 - 3 + 0 = 134774.
int64_t DayNumber(int64_t year, int64_t dayOfYear) {
    const int64_t y = year - 1601;
    return y * 365 + FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400) + dayOfYear;
}

// Inverse of DayNumber, peeling off ever shorter cycles. Day 146096 divides into 4 centuries, cut
// to 3, leaving 36524; then 24 four-year cycles leave 1460, which is 4 years, cut to 3, leaving
// 365. That is 31 December 2000. Without the two cuts it would land on a day of 2001.
void FromDayNumber(int64_t day, int64_t& year, int64_t& dayOfYear) {
    const int64_t cycles400 = FloorDiv(day, DaysPer400Years);
    int64_t rest = FloorMod(day, DaysPer400Years);
    int64_t cycles100 = rest / DaysPer100Years;
    if (cycles100 == 4)  // the last day of a 400-year cycle
        cycles100 = 3;
    rest -= cycles100 * DaysPer100Years;
    const int64_t cycles4 = rest / DaysPer4Years;
    rest -= cycles4 * DaysPer4Years;
    int64_t years = rest / 365;
    if (years == 4)  // the last day of a leap year
        years = 3;
    rest -= years * 365;
    year = 1601 + cycles400 * 400 + cycles100 * 100 + cycles4 * 4 + years;
    dayOfYear = rest;
}

// Shifts the date of the fields by days without the C library, bringing seconds, minutes and
// hours into range on the way; leaves the date as a day of January for the C library to
// normalise. False when the month is out of range, a value overflows, or the date leaves the
// range the type can hold.
bool ShiftDays(tm& fields, int64_t days) {
    // The month indexes DaysBeforeMonth below, so it is checked first.
    if (!COMMON_ASSERT(fields.tm_mon >= 0 && fields.tm_mon < 12))
        return false;
    int64_t year = int64_t{fields.tm_year} + 1900;
    // The day of the month may lie outside its month; the surplus simply carries over into the day
    // of the year.
    int64_t dayOfYear = DaysBeforeMonth[IsLeap(year)][fields.tm_mon] + int64_t{fields.tm_mday} - 1;

    int64_t carry = FloorDiv(fields.tm_sec, 60);
    const int64_t second = FloorMod(fields.tm_sec, 60);
    int64_t minute = int64_t{fields.tm_min} + carry;
    carry = FloorDiv(minute, 60);
    minute = FloorMod(minute, 60);
    int64_t hour = int64_t{fields.tm_hour} + carry;
    carry = FloorDiv(hour, 24);
    hour = FloorMod(hour, 24);
    if (__builtin_add_overflow(dayOfYear, days, &dayOfYear) ||
        __builtin_add_overflow(dayOfYear, carry, &dayOfYear))
        return false;

    // Only a date that has left its year needs the trip through the day number.
    if (dayOfYear < 0 || dayOfYear >= DaysBeforeMonth[IsLeap(year)][12]) {
        // Keep the day number far from overflow before adding; the range check follows.
        if (year < -100000000000LL || year > 100000000000LL)
            return false;
        int64_t day;
        if (__builtin_add_overflow(DayNumber(year, 0), dayOfYear, &day))
            return false;
        // Day -1, 31 December 1600, is still let through; Normalise tests the exact seconds
        // afterwards.
        if (day < -1 || day > LastDayNumber)
            return false;
        FromDayNumber(day, year, dayOfYear);
    }
    if (year - 1900 < INT_MIN || year - 1900 > INT_MAX)
        return false;
    fields.tm_year = static_cast<int>(year - 1900);
    fields.tm_yday = static_cast<int>(dayOfYear);
    fields.tm_mon = 0;
    fields.tm_mday = static_cast<int>(dayOfYear + 1);
    fields.tm_hour = static_cast<int>(hour);
    fields.tm_min = static_cast<int>(minute);
    fields.tm_sec = static_cast<int>(second);
    return true;
}

bool InRange(int64_t seconds) {
    return seconds >= DateTime::MinSeconds && seconds <= DateTime::MaxSeconds;
}

}  // namespace

DateTime::DateTime() : Fields(), Seconds(InvalidSeconds), Nanoseconds(0), Kind(Utc) {}

// Kind is left alone, so an invalid value still remembers whether it is local or UTC.
void DateTime::MakeInvalid() {
    std::memset(&Fields, 0, sizeof Fields);
    Seconds = InvalidSeconds;
    Nanoseconds = 0;
}

void DateTime::SetTime(int32_t kind, int64_t seconds, int32_t nanoseconds) {
    Kind = kind;
    // Tested before the nanosecond carry, which could turn the invalid marker into an ordinary
    // number.
    if (seconds == InvalidSeconds) {
        MakeInvalid();
        return;
    }
    // Brings the nanoseconds into 0 to 999,999,999: 10 seconds and -1 nanosecond become 9 seconds
    // and 999,999,999.
    const int64_t carry = FloorDiv(nanoseconds, NanosPerSecond);
    if (carry != 0 && __builtin_add_overflow(seconds, carry, &seconds)) {
        MakeInvalid();
        return;
    }
    Seconds = seconds;
    Nanoseconds = static_cast<int32_t>(FloorMod(nanoseconds, NanosPerSecond));
    if (!InRange(seconds)) {
        MakeInvalid();
        return;
    }
    const time_t t = static_cast<time_t>(seconds);
    const bool ok = Kind == Local ? localtime_r(&t, &Fields) != nullptr
                                   : gmtime_r(&t, &Fields) != nullptr;
    if (!ok)
        MakeInvalid();
}

// Reads the fields in the current Kind, which must therefore be set beforehand. Days, hours and
// minutes may be out of range, as Normalise folds them.
void DateTime::SetFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                         int32_t second, int32_t nanoseconds, int32_t daylightSaving) {
    // Months outside 1 to 12 move the year: month 13 is January of the next year, month 0 December
    // of the one before.
    const int64_t month0 = int64_t{month} - 1;
    const int64_t fullYear = int64_t{year} + FloorDiv(month0, 12);
    const int64_t secondCarry = FloorDiv(nanoseconds, NanosPerSecond);
    const int64_t fullSecond = int64_t{second} + secondCarry;
    // Checked in 64 bits because both values are narrowed to the int members of tm below.
    if (fullYear - 1900 < INT_MIN || fullYear - 1900 > INT_MAX || fullSecond < INT_MIN ||
        fullSecond > INT_MAX) {
        MakeInvalid();
        return;
    }
    std::memset(&Fields, 0, sizeof Fields);
    Fields.tm_year = static_cast<int>(fullYear - 1900);
    Fields.tm_mon = static_cast<int>(FloorMod(month0, 12));
    Fields.tm_mday = day;
    Fields.tm_hour = hour;
    Fields.tm_min = minute;
    Fields.tm_sec = static_cast<int>(fullSecond);
    Nanoseconds = static_cast<int32_t>(FloorMod(nanoseconds, NanosPerSecond));
    Seconds = 0;
    Normalise(daylightSaving);
}

// Lets mktime or timegm compute the seconds from the fields and normalise them in place.
bool DateTime::FromCLibrary() {
    // A successful call sets the weekday to 0 to 6, so -1 survives only a failure.
    Fields.tm_wday = -1;
    Fields.tm_yday = -1;
    const time_t t = Kind == Local ? mktime(&Fields) : timegm(&Fields);
    // -1 is also the last second of 1969; the weekday tells a result from a failure.
    if (t == static_cast<time_t>(-1) && Fields.tm_wday == -1)
        return false;
    Seconds = static_cast<int64_t>(t);
    return true;
}

void DateTime::Normalise(int daylightSaving) {
    Fields.tm_isdst = daylightSaving;
    // Kept so that the fallback starts from the fields as given, whatever the failed call left in
    // them.
    const tm before = Fields;
    if (FromCLibrary()) {
        if (!InRange(Seconds))
            MakeInvalid();
        return;
    }
    Fields = before;
    if (!ShiftDays(Fields, 0)) {
        MakeInvalid();
        return;
    }
    // The second attempt is made only if folding moved the date into another year; otherwise the
    // value becomes invalid.
    if (Fields.tm_year == before.tm_year) {
        MakeInvalid();
        return;
    }
    Fields.tm_isdst = daylightSaving;
    if (!FromCLibrary() || !InRange(Seconds))
        MakeInvalid();
}

DateTime DateTime::NowLocal() {
    DateTime value;
    timeval now{};
    if (gettimeofday(&now, nullptr) == 0) {
        // Microseconds are cut to whole milliseconds: 123456 gives 123,000,000 nanoseconds.
        value.SetTime(Local, now.tv_sec, static_cast<int32_t>(now.tv_usec / 1000 * NanosPerMilli));
    } else {
        const time_t seconds = time(nullptr);
        value.SetTime(Local, seconds == static_cast<time_t>(-1) ? InvalidSeconds : seconds, 0);
    }
    return value;
}

// Takes the same instant as NowLocal and rebuilds the fields for UTC from its seconds.
DateTime DateTime::NowUtc() {
    DateTime value = NowLocal();
    if (value.IsValid())
        value.SetTime(Utc, value.Seconds, value.Nanoseconds);
    else
        value.Kind = Utc;
    return value;
}

DateTime& DateTime::AddMilliseconds(int64_t milliseconds) {
    if (!COMMON_ASSERT(IsValid()) || milliseconds == 0)
        return *this;
    // The sub-second part first, with floor division so every field stays in its range.
    const int64_t millis = milliseconds % 1000 + Nanoseconds / NanosPerMilli;
    // Nanoseconds below a millisecond are kept. Adding -1500 to a value at 200 ms gives millis =
    // -300, so the new part is 700 ms and the carry is -1 - 1 = -2 seconds.
    Nanoseconds = static_cast<int32_t>(Nanoseconds % NanosPerMilli +
                                       FloorMod(millis, 1000) * NanosPerMilli);
    int64_t carry = milliseconds / 1000 + FloorDiv(millis, 1000);
    // Within the same second the fields and Seconds both still hold, so nothing needs normalising.
    if (carry == 0)
        return *this;

    // Then whole seconds through the calendar fields; the first stage without a carry stops.
    int64_t total;
    if (__builtin_add_overflow(int64_t{Fields.tm_sec}, carry, &total)) {
        MakeInvalid();
        return *this;
    }
    Fields.tm_sec = static_cast<int>(FloorMod(total, 60));
    carry = FloorDiv(total, 60);
    if (carry != 0) {
        total = int64_t{Fields.tm_min} + carry;
        Fields.tm_min = static_cast<int>(FloorMod(total, 60));
        carry = FloorDiv(total, 60);
    }
    if (carry != 0) {
        total = int64_t{Fields.tm_hour} + carry;
        Fields.tm_hour = static_cast<int>(FloorMod(total, 24));
        carry = FloorDiv(total, 24);
    }
    if (carry != 0) {
        total = int64_t{Fields.tm_mday} + carry;
        // A day count that fits an int is left for the C library to fold. A larger one goes to
        // ShiftDays, which gets only the carry because tm_mday still holds the old day.
        if (total >= INT32_MIN && total <= INT32_MAX) {
            Fields.tm_mday = static_cast<int>(total);
        } else if (!ShiftDays(Fields, carry)) {
            MakeInvalid();
            return *this;
        }
    }
    // Seconds is out of date until this call. Passing on the present daylight-saving flag has a
    // local time read under the offset in force before the step.
    Normalise(Fields.tm_isdst);
    return *this;
}

// Works on Seconds, so a local and a UTC value can be compared directly. The nanosecond part may
// be negative: 5.1 s minus 3.9 s is 2000 - 800 = 1200.
int64_t DateTime::DiffMilliseconds(const DateTime& rhs) const {
    COMMON_ASSERT(IsValid() && rhs.IsValid());
    // Wrapping arithmetic: with an invalid operand the answer is meaningless but defined.
    const uint64_t seconds = static_cast<uint64_t>(Seconds) - static_cast<uint64_t>(rhs.Seconds);
    const int64_t nanos = int64_t{Nanoseconds} - int64_t{rhs.Nanoseconds};
    return static_cast<int64_t>(seconds * 1000 + static_cast<uint64_t>(nanos / NanosPerMilli));
}

// Keeps the clock reading, not the instant: the same fields are read again in the new kind, so
// 12:00 UTC becomes 12:00 local and Seconds moves by the zone offset. The -1 lets the C library
// work out daylight saving for that date.
DateTime DateTime::ConvertTo(int32_t kind) const {
    DateTime value = *this;
    if (kind == Kind)
        return value;
    value.Kind = kind;
    if (!IsValid()) {
        value.MakeInvalid();
        return value;
    }
    value.Normalise(-1);
    return value;
}

// The assertion only reports, so the getters still answer for an invalid value; after MakeInvalid
// the zeroed fields read as year 1900, month 1, day 0.
int32_t DateTime::GetYear() const {
    COMMON_ASSERT(IsValid());
    return Fields.tm_year + 1900;
}

int32_t DateTime::GetMonth() const {
    COMMON_ASSERT(IsValid());
    return Fields.tm_mon + 1;
}

int32_t DateTime::GetDay() const {
    COMMON_ASSERT(IsValid());
    return Fields.tm_mday;
}

int32_t DateTime::GetHour() const {
    COMMON_ASSERT(IsValid());
    return Fields.tm_hour;
}

int32_t DateTime::GetMinute() const {
    COMMON_ASSERT(IsValid());
    return Fields.tm_min;
}

int32_t DateTime::GetSecond() const {
    COMMON_ASSERT(IsValid());
    return Fields.tm_sec;
}

int32_t DateTime::GetMillisecond() const {
    COMMON_ASSERT(IsValid());
    // Rounds down, so 999,999,999 nanoseconds read as 999 and never as 1000.
    return static_cast<int32_t>(Nanoseconds / NanosPerMilli);
}

}  // namespace Common
