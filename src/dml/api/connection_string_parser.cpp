#include "dml/api/connection_string_parser.h"

namespace Dml {

namespace {

// Scans the parameter part that starts with the "#" at hash. Each parameter is handed to the
// consumer with its token (braces removed), whether it counts even when empty (an empty pair of
// braces followed by "#"), and the raw range of the text it was read from, its leading "#"
// included. The ranges tile the text from hash to its end.
template <typename Consumer>
void ScanConnectionParameters(const Common::String& text, size_t hash, Consumer consume) {
    Common::String token;
    bool quoted = false;
    size_t begin = hash;
    for (size_t i = hash + 1; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'{') {
            quoted = true;
        } else if (c == u'}' && quoted) {
            if (i + 1 == text.size())
                break;
            if (text[i + 1] == u'#') {
                // The "#" itself is read next as an ordinary separator and closes nothing more.
                consume(token, true, begin, i + 1);
                begin = i + 1;
                token.clear();
                quoted = false;
            }
        } else if (c == u'#' && !quoted) {
            consume(token, false, begin, i);
            begin = i;
            token.clear();
        } else {
            token += c;
        }
    }
    consume(token, false, begin, text.size());
}

}  // namespace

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
    ScanConnectionParameters(text, hash,
                             [&](const Common::String& token, bool evenEmpty, size_t, size_t) {
                                 if (evenEmpty || !token.empty())
                                     parsed.Parameters.insert(token);
                             });
    return parsed;
}

Common::String HidePassword(const Common::String& text) {
    const size_t hash = text.find(u'#');
    if (hash == Common::String::npos)
        return text;
    Common::String result = text.substr(0, hash);
    ScanConnectionParameters(
        text, hash, [&](const Common::String& token, bool, size_t begin, size_t end) {
            if (token.substr(0, token.find(u'=')) != u"password")
                result.append(text, begin, end - begin);
        });
    return result;
}

}  // namespace Dml
