#include "por/utilities/error_compare.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Por::Util {

namespace {

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// The next name of the list that ends with a comma; false when none is left (the text after
// the last comma is never taken).
bool NextName(const char*& cursor, std::string_view& name) {
    const char* comma = std::strchr(cursor, ',');
    if (!comma)
        return false;
    name = std::string_view(cursor, static_cast<size_t>(comma - cursor));
    cursor = comma + 1;
    return true;
}

int CompareBytes(std::string_view a, std::string_view b) {
    size_t common = a.size() < b.size() ? a.size() : b.size();
    int byBytes = common ? std::memcmp(a.data(), b.data(), common) : 0;
    if (byBytes != 0)
        return Sign(byBytes);
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

size_t Length16(const char16_t* text) {
    size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

// One named parameter of both records: UTF-16 text first, then narrow text, then the number.
int CompareParameter(const Common::ErrorInfo* l, const Common::ErrorInfo* r, const char* name) {
    const char16_t* lText16 = l->Ops->GetText16Parameter(l, name);
    const char16_t* rText16 = r->Ops->GetText16Parameter(r, name);
    if (lText16 || rText16) {
        if (!lText16 || !rText16)
            return lText16 ? 1 : -1;
        size_t lLength = Length16(lText16), rLength = Length16(rText16);
        if (lLength != rLength)
            return lLength < rLength ? -1 : 1;
        // Raw bytes in memory order (little-endian units), not code-unit order.
        return Sign(std::memcmp(lText16, rText16, lLength * sizeof(char16_t)));
    }
    const char* lText = l->Ops->GetTextParameter(l, name);
    const char* rText = r->Ops->GetTextParameter(r, name);
    if (lText || rText) {
        if (!lText || !rText)
            return lText ? 1 : -1;
        return Sign(std::strcmp(lText, rText));
    }
    auto lNumber = static_cast<int64_t>(l->Ops->GetNumberParameter(l, name));
    auto rNumber = static_cast<int64_t>(r->Ops->GetNumberParameter(r, name));
    return lNumber < rNumber ? -1 : (lNumber > rNumber ? 1 : 0);
}

int CompareParameters(const Common::ErrorInfo* l, const Common::ErrorInfo* r) {
    const char* lNames = l->Ops->GetParameterList(l);
    const char* rNames = r->Ops->GetParameterList(r);
    if (!lNames || !rNames)
        return lNames ? 1 : (rNames ? -1 : 0);
    std::string name;
    for (;;) {
        std::string_view lName, rName;
        bool lHas = NextName(lNames, lName);
        bool rHas = NextName(rNames, rName);
        if (!lHas || !rHas)
            return lHas ? 1 : (rHas ? -1 : 0);
        int byName = CompareBytes(lName, rName);
        if (byName != 0)
            return byName;
        name.assign(lName);
        int byValue = CompareParameter(l, r, name.c_str());
        if (byValue != 0)
            return byValue;
    }
}

}  // namespace

// Codes decide first, level by level down both cause chains; when every code matches, the
// parameters decide, deepest cause first (a cause orders before the level above it). Written as
// a loop so that long chains need no deep recursion.
int32_t CompareErrors(const Common::Error& left, const Common::Error& right) {
    std::vector<std::pair<const Common::ErrorInfo*, const Common::ErrorInfo*>> levels;
    const Common::ErrorInfo* l = left.GetInfo();
    const Common::ErrorInfo* r = right.GetInfo();
    for (;;) {
        uint32_t lCode = l ? l->Code : 0;
        uint32_t rCode = r ? r->Code : 0;
        if (lCode != rCode)
            return lCode < rCode ? -1 : 1;
        if (lCode == 0)
            break;
        levels.emplace_back(l, r);
        l = l->SubError;
        r = r->SubError;
    }
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        int byParameters = CompareParameters(level->first, level->second);
        if (byParameters != 0)
            return byParameters;
    }
    return 0;
}

int32_t CompareValues(const View::ComplexValue<Common::Error>& left,
                      const View::ComplexValue<Common::Error>& right) {
    return CompareErrors(left.Get(), right.Get());
}

}  // namespace Por::Util

