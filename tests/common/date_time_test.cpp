/*
 * Checks the date and time value type: its valid range, carrying of fields, millisecond
 * arithmetic, differences, invalid values and local time. UTC values are built from calendar
 * fields by one helper and compared as text from another. Long additions are checked against a
 * separate calculation in 128-bit nanoseconds. The zone tests run in a child process, so setting
 * TZ there does not change this process.
 */
#include "common/date_time.h"

#include "support/assertion_guard.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

using Common::DateTime;

// Kind is set before SetFields because the fields are turned into seconds according to it.
// Milliseconds are passed on as nanoseconds and may be negative: -1 becomes -1000000, which
// borrows from the second.
DateTime Utc(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
             int32_t second, int32_t millisecond = 0) {
    DateTime value;
    value.Kind = DateTime::Utc;
    value.SetFields(year, month, day, hour, minute, second, millisecond * 1000000, -1);
    return value;
}

// "YYYY-MM-DD hh:mm:ss.mmm" of a valid value.
std::string Text(const DateTime& value) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", value.GetYear(),
                  value.GetMonth(), value.GetDay(), value.GetHour(), value.GetMinute(),
                  value.GetSecond(), value.GetMillisecond());
    return text;
}

TEST(DateTime, ValidRangeBounds) {
    DateTime value;
    value.SetTime(DateTime::Utc, DateTime::MinSeconds, 0);
    ASSERT_TRUE(value.IsValid());
    EXPECT_EQ(Text(value), "1601-01-01 00:00:00.000");
    // The last nanosecond of the last second is still valid; the text shows .999 because the rest
    // is cut off, not rounded.
    value.SetTime(DateTime::Utc, DateTime::MaxSeconds, 999999999);
    ASSERT_TRUE(value.IsValid());
    EXPECT_EQ(Text(value), "29229671-12-31 23:59:59.999");

    // One second beyond either end already makes the value invalid. The nanoseconds passed in are
    // 5, so the zero expected below shows that they are cleared and not kept.
    for (int64_t outside : {DateTime::MinSeconds - 1, DateTime::MaxSeconds + 1,
                            DateTime::InvalidSeconds, INT64_MAX}) {
        value.SetTime(DateTime::Utc, outside, 5);
        EXPECT_FALSE(value.IsValid()) << outside;
        EXPECT_EQ(value.Seconds, DateTime::InvalidSeconds);
        EXPECT_EQ(value.Nanoseconds, 0);
        EXPECT_EQ(value.Fields.tm_year, 0);
        // The kind outlives an invalid time, so the value can be set again without naming it anew.
        EXPECT_EQ(value.Kind, DateTime::Utc);
    }
    EXPECT_TRUE(Utc(1601, 1, 1, 0, 0, 0).IsValid());
    EXPECT_FALSE(Utc(1600, 12, 31, 23, 59, 59).IsValid());
    EXPECT_TRUE(Utc(29229671, 12, 31, 23, 59, 59).IsValid());
    EXPECT_FALSE(Utc(29229672, 1, 1, 0, 0, 0).IsValid());
    // A year far beyond the range must end as invalid and not wrap round to a valid date.
    EXPECT_FALSE(Utc(INT32_MAX, 1, 1, 0, 0, 0).IsValid());
}

TEST(DateTime, FieldsCarry) {
    // Month 0 is December of the year before, and counting down from there month -11 is its
    // January. In 24:60:60 the hours make a day, the minutes an hour and the seconds a minute,
    // which gives 01:01:00 on the next day.
    const struct {
        DateTime value;
        const char* expected;
    } cases[] = {
        {Utc(2023, 13, 1, 0, 0, 0), "2024-01-01 00:00:00.000"},
        {Utc(2024, 0, 15, 0, 0, 0), "2023-12-15 00:00:00.000"},
        {Utc(2024, -11, 1, 0, 0, 0), "2023-01-01 00:00:00.000"},
        {Utc(2024, 2, 30, 0, 0, 0), "2024-03-01 00:00:00.000"},
        {Utc(2023, 2, 29, 0, 0, 0), "2023-03-01 00:00:00.000"},
        {Utc(2024, 1, 1, 0, 0, 0, -1), "2023-12-31 23:59:59.999"},
        {Utc(2024, 1, 1, 24, 60, 60), "2024-01-02 01:01:00.000"},
        {Utc(2000, 1, INT32_MAX, 0, 0, 0), "5881610-07-10 00:00:00.000"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.value.IsValid()) << c.expected;
        EXPECT_EQ(Text(c.value), c.expected);
    }
}

TEST(DateTime, AddMillisecondsCarriesThroughTheCalendar) {
    // A negative sum of milliseconds has to borrow a second: 500 - 750 = -250 becomes 750 in the
    // second before, 09:59:59. The last February rows differ because 2000 is a leap year and 1900
    // is not.
    const struct {
        DateTime start;
        int64_t add;
        const char* expected;
    } cases[] = {
        {Utc(2023, 12, 31, 23, 59, 59), 1500, "2024-01-01 00:00:00.500"},
        {Utc(2024, 3, 1, 0, 0, 0), -1, "2024-02-29 23:59:59.999"},
        {Utc(2024, 1, 1, 10, 0, 0, 999), 1, "2024-01-01 10:00:01.000"},
        {Utc(2024, 1, 1, 10, 0, 0, 500), 250, "2024-01-01 10:00:00.750"},
        {Utc(2024, 1, 1, 10, 0, 0, 500), -750, "2024-01-01 09:59:59.750"},
        {Utc(2024, 1, 1, 10, 0, 0), 0, "2024-01-01 10:00:00.000"},
        {Utc(2000, 2, 28, 12, 0, 0), 86400000, "2000-02-29 12:00:00.000"},
        {Utc(1900, 2, 28, 12, 0, 0), 86400000, "1900-03-01 12:00:00.000"},
        {Utc(1970, 1, 1, 0, 0, 0), -1000, "1969-12-31 23:59:59.000"},
    };
    for (const auto& c : cases) {
        DateTime value = c.start;
        value.AddMilliseconds(c.add);
        ASSERT_TRUE(value.IsValid()) << c.expected;
        EXPECT_EQ(Text(value), c.expected);
    }
}

// For UTC, adding through the calendar must agree with adding to the seconds, also for spans of
// millions of years (where the day count no longer fits the C library's fields).
TEST(DateTime, AddMillisecondsAgreesWithSecondArithmeticInUtc) {
    std::mt19937_64 random(1601);
    std::uniform_int_distribution<int64_t> seconds(DateTime::MinSeconds, DateTime::MaxSeconds);
    std::uniform_int_distribution<int64_t> nanos(0, 999999999);
    // The spans are used in turn, from 1 ms up to 10675333722 days. That is the whole valid range,
    // 29228071 years of 365.2425 days, so the larger spans also produce sums outside it.
    const int64_t spans[] = {1, 999, 1000, 86400000, 86400000LL * 366 * 400,
                             86400000LL * 3000000000LL, 86400000LL * 10675333722LL};
    for (int i = 0; i < 3000; ++i) {
        DateTime value;
        value.SetTime(DateTime::Utc, seconds(random), static_cast<int32_t>(nanos(random)));
        const int64_t span = spans[i % std::size(spans)];
        const int64_t add = std::uniform_int_distribution<int64_t>(-span, span)(random);
        // Needs 128 bits: seconds near the maximum are about 9.2e14, and times 1e9 that is far
        // beyond int64_t.
        const __int128 totalNanos = static_cast<__int128>(value.Seconds) * 1000000000 +
                                    value.Nanoseconds + static_cast<__int128>(add) * 1000000;
        __int128 expectedSeconds = totalNanos / 1000000000;
        // Division truncates toward zero, but the nanoseconds must stay between 0 and 999999999. A
        // total of -1 ns gives quotient 0 and remainder -1, which this corrects to second -1 and
        // 999999999 ns.
        if (totalNanos % 1000000000 < 0)
            --expectedSeconds;
        const int64_t expectedNanos =
            static_cast<int64_t>(totalNanos - expectedSeconds * 1000000000);

        DateTime sum = value;
        sum.AddMilliseconds(add);
        // A sum outside the range must turn invalid; it has no fields to compare, so the round
        // ends here.
        if (expectedSeconds < DateTime::MinSeconds || expectedSeconds > DateTime::MaxSeconds) {
            EXPECT_FALSE(sum.IsValid()) << value.Seconds << " + " << add << " ms";
            continue;
        }
        ASSERT_TRUE(sum.IsValid()) << value.Seconds << " + " << add << " ms";
        EXPECT_EQ(sum.Seconds, static_cast<int64_t>(expectedSeconds))
            << value.Seconds << " + " << add << " ms";
        EXPECT_EQ(sum.Nanoseconds, expectedNanos);
        // Breaks the resulting seconds down afresh. Equal texts show that the addition left the
        // calendar fields in step with the seconds.
        DateTime direct;
        direct.SetTime(DateTime::Utc, sum.Seconds, sum.Nanoseconds);
        EXPECT_EQ(Text(sum), Text(direct));
    }
}

TEST(DateTime, DiffMilliseconds) {
    const DateTime later = Utc(2024, 5, 6, 10, 0, 1, 200);
    // The fraction is larger than that of the later time, so the difference has to combine both
    // parts: 1000 + (200 - 900) = 300.
    const DateTime earlier = Utc(2024, 5, 6, 10, 0, 0, 900);
    EXPECT_EQ(later.DiffMilliseconds(earlier), 300);
    EXPECT_EQ(earlier.DiffMilliseconds(later), -300);
    DateTime a, b;
    a.SetTime(DateTime::Utc, 100, 0);
    b.SetTime(DateTime::Utc, 100, 1500000);
    EXPECT_EQ(a.DiffMilliseconds(b), -1);  // -1.5 ms truncates toward zero
    EXPECT_EQ(b.DiffMilliseconds(a), 1);
    a.SetTime(DateTime::Utc, DateTime::MinSeconds, 0);
    b.SetTime(DateTime::Utc, DateTime::MaxSeconds, 0);
    // The widest possible difference, about 9.2e17 ms, still fits in int64_t.
    EXPECT_EQ(b.DiffMilliseconds(a), (DateTime::MaxSeconds - DateTime::MinSeconds) * 1000);
}

TEST(DateTime, InvalidValuesReportAndReadAsZeroFields) {
    TestSupport::ExpectAssertions();
    DateTime invalid;
    EXPECT_FALSE(invalid.IsValid());
    // The fields follow struct tm, where years count from 1900 and months from 0, so all-zero
    // fields read as year 1900, month 1, day 0.
    EXPECT_EQ(invalid.GetYear(), 1900);
    EXPECT_EQ(invalid.GetMonth(), 1);
    EXPECT_EQ(invalid.GetDay(), 0);
    EXPECT_EQ(invalid.GetMillisecond(), 0);
    EXPECT_NE(TestSupport::AssertionLog().find("Assertion failed: IsValid()"), std::string::npos);

    // Adding to an invalid value must not turn it into a valid one.
    invalid.AddMilliseconds(1000);
    EXPECT_FALSE(invalid.IsValid());
    const DateTime valid = Utc(2024, 1, 1, 0, 0, 0);
    valid.DiffMilliseconds(invalid);  // defined, though meaningless
    EXPECT_NE(TestSupport::AssertionLog().find("IsValid() && rhs.IsValid()"), std::string::npos);

    // The result takes the requested kind even though there is no time to convert.
    const DateTime converted = invalid.ConvertTo(DateTime::Local);
    EXPECT_FALSE(converted.IsValid());
    EXPECT_EQ(converted.Kind, DateTime::Local);
}

TEST(DateTime, NowAgreesWithTheSystemClock) {
    // The two readings enclose both calls, so the values can be checked without knowing the exact
    // time.
    const time_t before = time(nullptr);
    const DateTime utc = DateTime::NowUtc();
    const DateTime local = DateTime::NowLocal();
    const time_t after = time(nullptr);
    ASSERT_TRUE(utc.IsValid() && local.IsValid());
    EXPECT_EQ(utc.Kind, DateTime::Utc);
    EXPECT_EQ(local.Kind, DateTime::Local);
    // time() reads a coarse clock that may lag the precise one by a tick, so allow a second.
    EXPECT_GE(utc.Seconds, before - 1);
    EXPECT_LE(local.Seconds, after + 1);
    // The current time is cut to whole milliseconds.
    EXPECT_EQ(utc.Nanoseconds % 1000000, 0);
}

// Local time depends on the zone; each case runs in a child with its own TZ.
TEST(DateTime, LocalTimeInAFixedZone) {
    const auto result = TestSupport::RunInChild(
        [] {
            // Makes the C library take its zone from the TZ set for this child.
            tzset();
            int failures = 0;
            // Failures in the child are printed and counted, since the parent sees only its output
            // and exit code.
            auto check = [&failures](bool ok, const char* what) {
                if (!ok) {
                    std::printf("failed: %s\n", what);
                    ++failures;
                }
            };
            // 10:00 UTC read as 10:00 New York time (EST, UTC-5) is 15:00 UTC.
            const DateTime utc = Utc(2024, 1, 15, 10, 0, 0);
            const DateTime local = utc.ConvertTo(DateTime::Local);
            check(local.IsValid() && local.Kind == DateTime::Local, "converted is valid local");
            check(Text(local) == "2024-01-15 10:00:00.000", "clock reading kept");
            check(local.Seconds - utc.Seconds == 5 * 3600, "seconds moved by the offset");
            check(local.ConvertTo(DateTime::Utc).Seconds == utc.Seconds, "and back");

            DateTime fromSeconds;
            // Unlike ConvertTo, SetTime keeps the seconds and changes the clock reading: 10:00 UTC
            // is shown as 05:00.
            fromSeconds.SetTime(DateTime::Local, utc.Seconds, 0);
            check(Text(fromSeconds) == "2024-01-15 05:00:00.000", "SetTime breaks down locally");

            // Summer time: UTC-4.
            DateTime summer;
            summer.Kind = DateTime::Local;
            summer.SetFields(2024, 7, 1, 12, 0, 0, 0, -1);
            check(summer.Seconds == Utc(2024, 7, 1, 16, 0, 0).Seconds, "summer offset");

            // 01:30 EST plus one hour on the night the clocks go forward is 03:30 EDT.
            DateTime night;
            night.Kind = DateTime::Local;
            night.SetFields(2024, 3, 10, 1, 30, 0, 0, -1);
            night.AddMilliseconds(3600 * 1000);
            check(night.IsValid() && Text(night) == "2024-03-10 03:30:00.000", "across the gap");
            // 01:30 EST is 06:30 UTC, so one hour later is 07:30 UTC, which is 03:30 at UTC-4.
            check(night.Seconds == Utc(2024, 3, 10, 7, 30, 0).Seconds, "one real hour later");
            return failures;
        },
        {{"TZ", "America/New_York"}});
    EXPECT_TRUE(result.Exited) << result.Err;
    EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
}

}  // namespace
