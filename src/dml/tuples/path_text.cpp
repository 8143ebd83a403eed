/*
 * Keeps names and separators apart in path text by doubling every separator inside a name on
 * append, which is what lets the last segment be found again by scanning from the right.
 */
#include "dml/tuples/path_text.h"

#include "common/assertion.h"

#include <cstdio>

namespace Dml::Tuples {

namespace {

constexpr char16_t PathPropertySeparator = u'.';
constexpr char16_t PathTraitSeparator = u'^';

bool IsPathSeparator(char16_t c) { return c == PathPropertySeparator || c == PathTraitSeparator; }

// The search resumes two characters on, past both copies; from position + 1 it would find the copy
// just made and never end. "a.b" becomes "a..b".
void DoubleEveryInPath(Common::String& text, char16_t c) {
    for (size_t position = text.find(c); position != Common::String::npos;
         position = text.find(c, position + 2))
        text.insert(position, 1, c);
}

}  // namespace

bool NeedsEscaping(const Common::String& name) {
    return name.find_first_of(u".^") != Common::String::npos;
}

void EscapeSegment(Common::String& name) {
    DoubleEveryInPath(name, PathPropertySeparator);
    DoubleEveryInPath(name, PathTraitSeparator);
}

void AppendSegment(Common::String& path, const Common::String& node, char16_t separator) {
    COMMON_ASSERT(!node.empty());
    const Common::String& name = node;
    path += separator;
    if (NeedsEscaping(name)) {
        Common::String escaped = name;
        EscapeSegment(escaped);
        path += escaped;
    } else {
        path += name;
    }
}

void AppendProperty(Common::String& path, const Common::String& name) {
    AppendSegment(path, name, PathPropertySeparator);
}

void AppendTrait(Common::String& path, const Common::String& name) {
    AppendSegment(path, name, PathTraitSeparator);
}

// ".a^b" is cut at 2 and leaves ".a"; in ".a..b" the pair at 2 and 3 is skipped, no single
// separator is left after position 0, and the path is cleared.
bool RemoveLastSegment(Common::String& path) {
    if (path.empty())
        return false;
    // Position 0 is the leading separator and never examined; a separator preceded by the same
    // character is an escaped pair and skipped whole.
    size_t position = path.size() - 1;
    while (position >= 1) {
        const char16_t c = path[position];
        if (IsPathSeparator(c)) {
            if (path[position - 1] != c) {
                path.resize(position);
                return true;
            }
            // The position is 1 here and unsigned, so subtracting 2 would wrap around to a huge
            // index.
            if (position - 1 == 0)
                break;
            position -= 2;
            continue;
        }
        --position;
    }
    path.clear();
    return true;
}

Common::String FormatItemIndex(uint32_t index) {
    char digits[16];
    // The largest uint32_t, 4294967295, has ten digits, so the width is the same for every index
    // and text order equals numeric order; 7 gives "0000000007".
    const int length = std::snprintf(digits, sizeof digits, "%010u", index);
    return Common::String(digits, digits + length);
}

Common::String ValueSegment() { return u"value"; }

}  // namespace Dml::Tuples
