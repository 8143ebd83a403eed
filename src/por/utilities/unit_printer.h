#pragma once
// The indented text dump of a unit that log lines and error messages embed: one entry per unit
// with its name, a kind tag and the value; traits in square brackets (after the value line of a
// scalar, before the contents of an array or composite); properties and elements one step (two
// spaces) deeper. Callers treat the text as opaque. Each call builds its own stream and printer
// objects; the unit must not change during the call.
#include "por/unit/unit.h"

#include <ostream>
#include <string>

namespace Por::Util {

// The dump under the name "Root" with the indent " ", one line per entry.
Common::String UnitToString(const View::Unit& unit);
// The same pieces without line breaks.
Common::String DescribeUnit(const View::Unit& unit);
// Writes the dump (UTF-8) under the name "Root", starting at the indent; lineBreak ends every
// entry line with '\n' (traits are always printed on their owner's line).
void PrintUnit(const View::Unit& unit, const std::string& indent, std::ostream& out,
               bool lineBreak);

}  // namespace Por::Util
