#include "dml/api/connection_string_parser.h"

namespace Dml {

ParsedConnectionString ConnectionStringParser::Parse(const Common::String& text) {
    ParsedConnectionString parsed;
    const size_t hash = text.find(u'#');
    const Common::String head = text.substr(0, hash);
    const size_t separator = head.find(u"://");
    if (separator == Common::String::npos) {
        parsed.DatabaseLocation = head;
    } else {
        parsed.Protocol = head.substr(0, separator);
        parsed.DatabaseLocation = head.substr(separator + 3);
    }
    if (hash == Common::String::npos)
        return parsed;

    Common::String token;
    bool quoted = false;
    for (size_t i = hash + 1; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'{') {
            quoted = true;
        } else if (c == u'}' && quoted) {
            if (i + 1 == text.size())
                break;
            if (text[i + 1] == u'#') {
                // The "#" itself is read next as an ordinary separator and closes nothing more.
                parsed.Parameters.insert(token);
                token.clear();
                quoted = false;
            }
        } else if (c == u'#' && !quoted) {
            if (!token.empty())
                parsed.Parameters.insert(token);
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty())
        parsed.Parameters.insert(token);
    return parsed;
}

}  // namespace Dml
