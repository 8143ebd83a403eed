/*
 * Checks that the formatters from Common::CreateTimeFormat print the same text as ICU and can read
 * their own output back. Most expected texts are produced by ICU at run time, so they follow its
 * locale data. Checks that depend on zone or locale run in a child process through RunInZone,
 * since both settings are process-wide. Inside the child, failures are printed and counted, and
 * the count comes back as the exit code that the parent tests.
 */
#include "common/time_format.h"

#include "support/assertion_guard.h"
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using Common::DateTime;

std::string Narrow(const Common::String& text) {
    std::string out;
    // Wraps the text without copying it; false says that no terminator is promised after the last
    // unit. The wrapper lives only for this statement, while text is still valid.
    icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.data()),
                       static_cast<int32_t>(text.size()))
        .toUTF8String(out);
    return out;
}

// What ICU itself prints for the instant, in the zone given (null: ICU's default zone).
std::string IcuReference(int32_t style, int32_t kind, int64_t seconds, const icu::TimeZone* zone) {
    const icu::DateFormat::EStyle styles[] = {icu::DateFormat::kShort, icu::DateFormat::kMedium,
                                              icu::DateFormat::kLong, icu::DateFormat::kFull};
    // style indexes a table of four entries, so callers must keep it within 0 to 3.
    const icu::DateFormat::EStyle s = styles[style];
    // In the combined kind only the date follows style; the time part stays medium. The ICU
    // factories hand ownership of the format to the caller.
    std::unique_ptr<icu::DateFormat> format(
        kind == 0   ? icu::DateFormat::createDateInstance(s)
        : kind == 1 ? icu::DateFormat::createTimeInstance(s)
                    : icu::DateFormat::createDateTimeInstance(s, icu::DateFormat::kMedium));
    if (zone)
        format->setTimeZone(*zone);
    icu::UnicodeString text;
    // UDate counts milliseconds since 1970, hence the factor 1000.
    format->format(static_cast<UDate>(seconds) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Runs the checks in a child whose C library and ICU both use the given zone, with the
// default locale of LANG=en_US.UTF-8.
void RunInZone(const char* zone, const std::function<int()>& body) {
    const auto result = TestSupport::RunInChild(
        [&body] {
            // The C library takes its zone from TZ first, then ICU detects the host zone, so that
            // both sides of each comparison use the same one.
            tzset();
            // ICU keeps the zone and locale it saw first; make them follow this process.
            icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
            UErrorCode status = U_ZERO_ERROR;
            if (std::string(icu::Locale::getDefault().getName()) != "en_US")
                icu::Locale::setDefault(icu::Locale("en_US"), status);
            return body();
        },
        {{"TZ", zone}, {"LANG", "en_US.UTF-8"}});
    EXPECT_TRUE(result.Exited) << result.Err;
    EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
}

// Returns 1 for a failure so that callers can add up the results. The message goes to standard
// output, which the parent shows when the exit code is not 0.
int Check(bool ok, const std::string& what) {
    if (!ok)
        std::printf("failed: %s\n", what.c_str());
    return ok ? 0 : 1;
}

// Four instants, four styles and three kinds give 48 combinations, each checked in local time and
// in UTC. The last instant, -11644473600, is 1601-01-01 00:00 UTC, which covers negative seconds
// and a date before standard time zones.
TEST(TimeFormat, EveryStyleAgreesWithIcuInLocalTimeAndUtc) {
    RunInZone("America/New_York", [] {
        int failures = 0;
        // getGMT returns a zone that ICU owns, so the unique_ptr gets a clone that it may delete.
        std::unique_ptr<icu::TimeZone> gmt(icu::TimeZone::getGMT()->clone());
        // A winter and a summer instant, and one inside the local spring-forward gap when read
        // as UTC (2024-03-10 02:30 UTC).
        for (int64_t seconds : {1705312800LL, 1719835200LL, 1710037800LL, -11644473600LL}) {
            for (int32_t style = 0; style <= 3; ++style) {
                for (int32_t kind = 0; kind <= 2; ++kind) {
                    const auto format = Common::CreateTimeFormat(style, kind);
                    DateTime value;
                    Common::String text;
                    const std::string label = std::to_string(seconds) + " style " +
                                              std::to_string(style) + " kind " +
                                              std::to_string(kind);
                    value.SetTime(DateTime::Local, seconds, 0);
                    uint32_t length = format->Format(value, text);
                    failures += Check(length == text.size() && length > 0, "length " + label);
                    failures += Check(Narrow(text) == IcuReference(style, kind, seconds, nullptr),
                                      "local " + label + ": " + Narrow(text));
                    // Only the kind of the value changes; the format object and the seconds stay
                    // the same. The zone must therefore be chosen from the value at each Format
                    // call, not fixed when the format is created.
                    value.SetTime(DateTime::Utc, seconds, 0);
                    format->Format(value, text);
                    failures += Check(Narrow(text) == IcuReference(style, kind, seconds, gmt.get()),
                                      "utc " + label + ": " + Narrow(text));
                }
            }
        }
        // The tool's time prefix: short date, medium time.
        DateTime value;
        value.SetTime(DateTime::Utc, 1705312800, 0);
        Common::String text;
        Common::CreateTimeFormat(0, 2)->Format(value, text);
        // The one expected text written out by hand. The U+202F before AM comes from ICU's locale
        // data, so an ICU whose data has a plain space there fails this check.
        failures += Check(Narrow(text) == "1/15/24, 10:00:00\u202fAM", "prefix " + Narrow(text));
        return failures;
    });
}

TEST(TimeFormat, InvalidValuesFormatNothing) {
    // A default-constructed DateTime is invalid. Format must answer 0 and also clear the old text,
    // so that a caller who ignores the length does not show a stale time.
    const auto format = Common::CreateTimeFormat(0, 2);
    Common::String text = u"stale";
    EXPECT_EQ(format->Format(DateTime(), text), 0u);
    EXPECT_TRUE(text.empty());
}

TEST(TimeFormat, ParseReadsWhatFormatWrote) {
    RunInZone("Europe/Berlin", [] {
        int failures = 0;
        // Each of these styles has a medium time with seconds, so the instant can come back
        // exactly. The short style writes the year as 24, and parsing has to restore 2024.
        for (int32_t style : {0, 1, 2}) {
            const auto format = Common::CreateTimeFormat(style, 2);
            DateTime value;
            value.Kind = DateTime::Local;
            value.SetFields(2024, 7, 14, 21, 5, 9, 0, -1);
            Common::String text;
            format->Format(value, text);
            DateTime parsed;
            failures += Check(format->Parse(text, parsed) == 0, "parse " + Narrow(text));
            failures += Check(parsed.IsValid() && parsed.Kind == DateTime::Local &&
                                  parsed.Seconds == value.Seconds,
                              "round trip " + Narrow(text));
        }
        // A time alone takes its date from 1970-01-01 00:00:00 UTC, here 1970-01-01 local.
        DateTime parsed;
        // The plain space before PM has to be accepted although ICU's own output may hold U+202F
        // there. 3 PM must come back as hour 15.
        failures += Check(Common::CreateTimeFormat(1, 1)->Parse(u"3:04:05 PM", parsed) == 0,
                          "time only");
        failures += Check(parsed.IsValid() && parsed.GetYear() == 1970 && parsed.GetHour() == 15 &&
                              parsed.GetMinute() == 4 && parsed.GetSecond() == 5,
                          "time only fields");
        return failures;
    });
}

TEST(TimeFormat, GarbageParsesToInvalid) {
    const auto format = Common::CreateTimeFormat(0, 2);
    for (const Common::String text : {u"garbage", u"", u"  ", u"\u00e9t\u00e9"}) {
        DateTime parsed;
        // Starts from a valid UTC value, so the checks show that a failed Parse overwrites its
        // output: it becomes invalid and its kind goes back to Local.
        parsed.SetTime(DateTime::Utc, 1000, 0);
        EXPECT_EQ(format->Parse(text, parsed), -1);
        EXPECT_FALSE(parsed.IsValid());
        EXPECT_EQ(parsed.Kind, DateTime::Local);
    }
}

}  // namespace
