#pragma once
// Replace-all on narrow (byte) text: every occurrence of a search text becomes a replacement.
// Text that a replacement inserts is never searched again, so a replacement that contains the
// search text cannot make the work grow without end. Pure function; any thread.
#include <string>

namespace Common {

// A copy of source with every occurrence of find, searched from the left, replaced by
// replacement. An empty find cannot name an occurrence: it reports an assertion and the copy
// comes back unchanged.
std::string ReplaceAll(const std::string& source, const std::string& find,
                       const std::string& replacement);

}  // namespace Common
