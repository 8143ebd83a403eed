#include "common/time_format.h"

#include "common/assertion.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/fieldpos.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstring>
#include <mutex>

namespace Common {
namespace {

// The locale of the calendars, chosen on the first use in the process: ICU's default locale,
// or "en_US" when ICU has no data for the default one.
std::once_flag g_localeChosen;
icu::Locale* g_calendarLocale = nullptr;

// Leaves the chosen locale in g_calendarLocale and answers the calendar made while choosing.
icu::Calendar* ChooseLocale() {
    const icu::Locale& defaultLocale = icu::Locale::getDefault();
    UErrorCode defaultStatus = U_ZERO_ERROR;
    auto* calendar = new icu::GregorianCalendar(defaultLocale, defaultStatus);
    if ((U_FAILURE(defaultStatus) || defaultStatus == U_USING_DEFAULT_WARNING) &&
        std::strcmp(defaultLocale.getName(), "en_US") != 0) {
        UErrorCode usStatus = U_ZERO_ERROR;
        const icu::Locale us("en_US");
        auto* usCalendar = new icu::GregorianCalendar(us, usStatus);
        if (usStatus == U_ZERO_ERROR || (U_SUCCESS(usStatus) && U_FAILURE(defaultStatus))) {
            delete calendar;
            g_calendarLocale = new icu::Locale(us);
            return usCalendar;
        }
        delete usCalendar;
    }
    g_calendarLocale = new icu::Locale(defaultLocale);
    if (!COMMON_ASSERT(U_SUCCESS(defaultStatus))) {
        delete calendar;
        return nullptr;
    }
    return calendar;
}

icu::Calendar* CreateCalendar() {
    icu::Calendar* first = nullptr;
    bool made = false;
    std::call_once(g_localeChosen, [&] {
        first = ChooseLocale();
        made = true;
    });
    if (made)
        return first;
    if (!g_calendarLocale)  // the process is past its exit step
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    auto* calendar = new icu::GregorianCalendar(*g_calendarLocale, status);
    if (!COMMON_ASSERT(U_SUCCESS(status))) {
        delete calendar;
        return nullptr;
    }
    return calendar;
}

// The locale outlives every format object; released when the process ends.
struct LocaleRelease {
    ~LocaleRelease() {
        delete g_calendarLocale;
        g_calendarLocale = nullptr;
    }
} g_localeRelease;

class TimeFormatIcu final : public TimeFormat {
public:
    explicit TimeFormatIcu(icu::DateFormat* format) : format_(format) {}

    uint32_t Format(const DateTime& value, String& out) override {
        out.clear();
        if (!value.IsValid() || !format_ || !PrepareCalendar(value.Kind == DateTime::Local))
            return 0;
        calendar_->clear();
        calendar_->set(value.GetYear(), value.GetMonth() - 1, value.GetDay(), value.GetHour(),
                       value.GetMinute(), value.GetSecond());
        icu::UnicodeString text;
        icu::FieldPosition position;
        format_->format(*calendar_, text, position);
        if (text.isBogus())
            return 0;
        out.assign(reinterpret_cast<const char16_t*>(text.getBuffer()),
                   static_cast<size_t>(text.length()));
        return static_cast<uint32_t>(out.size());
    }

    int32_t Parse(const String& text, DateTime& out) override {
        out = DateTime();
        out.Kind = DateTime::Local;
        if (!format_ || !PrepareCalendar(true))
            return -1;
        // Fields the text does not give come from 1970-01-01 00:00:00 UTC.
        UErrorCode status = U_ZERO_ERROR;
        calendar_->clear();
        calendar_->setTime(0.0, status);
        const icu::UnicodeString input(false, reinterpret_cast<const UChar*>(text.data()),
                                       static_cast<int32_t>(text.size()));
        icu::ParsePosition position(0);
        format_->parse(input, *calendar_, position);
        if (position.getIndex() == 0)
            return -1;
        auto field = [this](UCalendarDateFields which, int32_t fallback) {
            UErrorCode fieldStatus = U_ZERO_ERROR;
            const int32_t value = calendar_->get(which, fieldStatus);
            return U_SUCCESS(fieldStatus) ? value : fallback;
        };
        out.SetFields(field(UCAL_YEAR, 0), field(UCAL_MONTH, UCAL_JANUARY) + 1,
                      field(UCAL_DATE, 0), field(UCAL_HOUR_OF_DAY, 0), field(UCAL_MINUTE, 0),
                      field(UCAL_SECOND, 0), 0, -1);
        return out.IsValid() ? 0 : -1;
    }

private:
    // Makes the object's calendar on first use and puts it and the format in the zone of the
    // value: ICU's default zone for local values, GMT for UTC values, so that a UTC reading is
    // never moved by a daylight-saving gap of the local zone.
    bool PrepareCalendar(bool local) {
        if (!calendar_) {
            calendar_.reset(CreateCalendar());
            if (!calendar_)
                return false;
            localZone_.reset(icu::TimeZone::createDefault());
            utcZone_.reset(icu::TimeZone::getGMT()->clone());
            zoneIsLocal_ = -1;
        }
        if (zoneIsLocal_ != static_cast<int>(local)) {
            const icu::TimeZone& zone = local ? *localZone_ : *utcZone_;
            calendar_->setTimeZone(zone);
            format_->setTimeZone(zone);
            zoneIsLocal_ = local;
        }
        return true;
    }

    std::unique_ptr<icu::DateFormat> format_;
    std::unique_ptr<icu::Calendar> calendar_;
    std::unique_ptr<icu::TimeZone> localZone_;
    std::unique_ptr<icu::TimeZone> utcZone_;
    int zoneIsLocal_ = -1;
};

icu::DateFormat::EStyle IcuStyle(int32_t style) {
    switch (style) {
    case 1: return icu::DateFormat::kMedium;
    case 2: return icu::DateFormat::kLong;
    case 3: return icu::DateFormat::kFull;
    default: return icu::DateFormat::kShort;
    }
}

}  // namespace

std::unique_ptr<TimeFormat> CreateTimeFormat(int32_t style, int32_t kind) {
    const icu::DateFormat::EStyle icuStyle = IcuStyle(style);
    icu::DateFormat* format;
    if (kind == 0)
        format = icu::DateFormat::createDateInstance(icuStyle);
    else if (kind == 1)
        format = icu::DateFormat::createTimeInstance(icuStyle);
    else
        format = icu::DateFormat::createDateTimeInstance(icuStyle, icu::DateFormat::kMedium);
    return std::make_unique<TimeFormatIcu>(format);
}

}  // namespace Common
