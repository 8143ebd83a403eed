#pragma once
// Common::TimeFormat prints and reads dates and times in one of ICU's predefined styles of the
// default locale, so that callers never touch ICU. Values are printed by their calendar fields as
// they are, in the value's own kind: a UTC value shows its UTC clock reading, a local value its
// local one. A format object is owned by its creator and used by one thread at a time; distinct
// objects may be used on different threads.
#include "common/date_time.h"
#include "common/non_copyable.h"
#include "common/string.h"

#include <cstdint>
#include <memory>

namespace Common {

class TimeFormat : public NonCopyable {
public:
    // Replaces out with the formatted value and returns its length; an invalid value (or a
    // failure of ICU) gives an empty text and 0.
    virtual uint32_t Format(const DateTime& value, String& out) = 0;
    // Reads a date and time into out as a local value: 0 when a valid value was read, -1
    // otherwise (out is then invalid, of kind local).
    virtual int32_t Parse(const String& text, DateTime& out) = 0;
};

// Styles: 1 ICU medium, 2 long, 3 full, anything else short. Kind 0 formats dates, 1 times,
// anything else dates in the style with times in the medium style. The tool's time prefix is
// style 0, kind 2.
std::unique_ptr<TimeFormat> CreateTimeFormat(int32_t style, int32_t kind);

}  // namespace Common
