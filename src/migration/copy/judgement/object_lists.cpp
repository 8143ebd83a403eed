/*
 * Formats names for display text: a list cut short after three items, and a single name in quotes.
 */
#include "migration/copy/judgement/object_lists.h"

#include "common/format.h"

#include <cstddef>

namespace Dml::Migration::Detail {

Common::String ItemList(const std::vector<Common::String>& items) {
    constexpr size_t Named = 3;
    Common::String list;
    for (size_t index = 0; index < items.size() && index < Named; ++index)
        list += (index == 0 ? u"" : u", ") + items[index];
    // Five items a to e give "a, b, c and 2 more"; three or fewer are listed whole.
    if (items.size() > Named)
        list += Common::FormatPlaceholders(
            u" and {0} more", Common::FromUtf8(std::to_string(items.size() - Named)));
    return list;
}

Common::String Quoted(const std::string& name) {
    return u"'" + Common::FromUtf8(name) + u"'";
}

}  // namespace Dml::Migration::Detail
