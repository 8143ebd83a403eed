/*
 * Reads a unit's value kind by sending a recording visitor through Accept, and turns a kind number
 * into its text.
 */
#include "por/unit/value_kind.h"

#include <string>

namespace Por::Util {

uint32_t GetValueTypeIndex(const View::Unit& unit) {
    GetValueTypeIndexVisitor visitor;
    unit.Accept(visitor);
    return visitor.Index;
}

Common::String GetValueTypeName(uint32_t kind) {
    // Indexed by kind, so the order must follow ValueKind.
    static const char16_t* const names[] = {
        u"nil",    u"boolean", u"byte",   u"sbyte",  u"word",  u"sword",
        u"dword",  u"sdword",  u"qword",  u"sqword", u"double", u"blob",
        u"guid",   u"string",  u"error",  u"array",  u"composite"};
    // The table has 17 entries, so KindNone gives "17".
    if (kind < sizeof names / sizeof names[0])
        return names[kind];
    std::string digits = std::to_string(static_cast<unsigned long long>(kind));
    return Common::String(digits.begin(), digits.end());
}

}  // namespace Por::Util
