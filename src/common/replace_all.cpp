#include "common/replace_all.h"

#include "common/assertion.h"

namespace Common {

std::string ReplaceAll(const std::string& source, const std::string& find,
                       const std::string& replacement) {
    std::string result = source;
    if (!COMMON_ASSERT(!find.empty()))
        return result;
    // The search goes on after the inserted text, never inside it.
    for (size_t at = result.find(find); at != std::string::npos;
         at = result.find(find, at + replacement.size()))
        result.replace(at, find.size(), replacement);
    return result;
}

}  // namespace Common
