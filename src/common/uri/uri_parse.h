#pragma once
// ParseUri: turns a URI text, an SMB or NFS location or a local path into the UTF-8 bytes the
// scanner reads and runs the scanner over them, under the owning value's parse lock. The
// scanner it answers holds the seven components in its result fields.
#include "common/string.h"
#include "common/uri/uri.h"
#include "common/uri/uri_parser.h"

#include <memory>

namespace Common {

// Raises 0x260001 for an empty text and 0x260002 for a text the grammar does not accept
// (with the first character left unconsumed, or the scanner's message, as "string"); a
// component that does not decode to UTF-8 raises 0x260003. Nothing but Common::Error leaves.
std::unique_ptr<URIParser> ParseUri(Uri& owner, const String& text);

}  // namespace Common
