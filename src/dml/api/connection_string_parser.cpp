#include "dml/api/connection_string_parser.h"

#include "common/secret_text.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace Dml {

namespace {

std::atomic<uint64_t> ValuesMade{0};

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

// Whether the location of a string of the protocol names a server rather than a file: libpq
// would take a password inside it.
// libpq's own URI word ("postgres") is one too: no store has it, but its location is a URI.
bool IsServerProtocol(const Common::String& protocol) {
    return IsPostgreSqlConnectionString(protocol) || IsRelPostgresConnectionString(protocol) ||
           IsRelMssqlConnectionString(protocol) || IsExternalSqlConnectionString(protocol) ||
           protocol == u"postgres";
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v';
}

// Reads the text as libpq reads a key=value string: words separated by blanks, each a keyword
// followed by "=" (blanks around it allowed) and a value, which may be quoted with "'" (and then
// hold blanks, and "\\" escapes). Each word goes to the consumer with its keyword, whether an
// "=" followed it, and the range of the text it was read from, the blanks before it included;
// the ranges tile the text.
template <typename Consumer>
void ScanKeyValueWords(const Common::String& text, Consumer consume) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t begin = i;
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        const size_t word = i;
        while (i < text.size() && text[i] != u'=' && !IsBlank(text[i]))
            ++i;
        const Common::String keyword = text.substr(word, i - word);
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        const bool paired = i < text.size() && text[i] == u'=';
        if (paired) {
            ++i;
            while (i < text.size() && IsBlank(text[i]))
                ++i;
            if (i < text.size() && text[i] == u'\'') {
                for (++i; i < text.size() && text[i] != u'\''; ++i)
                    if (text[i] == u'\\')
                        ++i;
                if (i < text.size())
                    ++i;
            }
            while (i < text.size() && !IsBlank(text[i]))
                ++i;
        } else if (i == word) {
            ++i;
        }
        consume(keyword, paired, begin, std::min(i, text.size()));
    }
}

// Reads the text once: its parts into parsed (when given) and the text without its password
// parameters, and without the password a server's location holds, into hidden (when given).
void ReadConnectionString(const Common::String& text, ParsedConnectionString* parsed,
                          Common::String* hidden) {
    const size_t hash = text.find(u'#');
    const Common::String head = text.substr(0, hash);
    const size_t separator = head.find(u"://");
    if (parsed) {
        if (separator == Common::String::npos) {
            parsed->DatabaseLocation = head;
        } else {
            parsed->Protocol = head.substr(0, separator);
            parsed->DatabaseLocation = head.substr(separator + 3);
        }
    }
    if (hidden) {
        *hidden = HideLocationPassword(Common::String(), head);
        if (separator != Common::String::npos)
            *hidden = head.substr(0, separator + 3) +
                      HideLocationPassword(head.substr(0, separator), head.substr(separator + 3));
    }
    if (hash == Common::String::npos)
        return;
    const bool server =
        separator != Common::String::npos && IsServerProtocol(head.substr(0, separator));
    ScanConnectionParameters(
        text, hash,
        [&](const Common::String& token, bool evenEmpty, size_t begin, size_t end) {
            if (parsed && (evenEmpty || !token.empty()))
                parsed->Parameters.insert(token);
            if (!hidden)
                return;
            const size_t equals = token.find(u'=');
            if (Common::IsSecretKeyword(std::u16string_view(token).substr(0, equals)))
                return;
            // libpq reads a parameter's value as it is ("dbname" may be a connection string of
            // its own, password and all).
            if (server && equals != Common::String::npos) {
                const Common::String value = token.substr(equals + 1);
                const Common::String shown = Common::HideSecrets(std::u16string_view(value));
                if (shown != value) {
                    *hidden += u"#" + token.substr(0, equals + 1) + u"{" + shown + u"}";
                    return;
                }
            }
            hidden->append(text, begin, end - begin);
        });
}

}  // namespace

ParsedConnectionString ConnectionStringParser::Parse(const Common::String& text) {
    ParsedConnectionString parsed;
    ReadConnectionString(text, &parsed, nullptr);
    return parsed;
}

Common::String HideLocationPassword(const Common::String& protocol,
                                    const Common::String& location) {
    if (protocol.empty())
        return Common::HideSecrets(std::u16string_view(location));
    if (!IsServerProtocol(protocol))
        return location;
    // Scanned with its protocol word, so that a URI's user part right after it is one.
    const Common::String word = protocol + u"://";
    return Common::HideSecrets(std::u16string_view(word + location)).substr(word.size());
}

std::vector<Common::String> KeyValueKeywords(const Common::String& text) {
    std::vector<Common::String> keywords;
    ScanKeyValueWords(text, [&](const Common::String& keyword, bool paired, size_t, size_t) {
        if (paired)
            keywords.push_back(keyword);
    });
    return keywords;
}

Common::String HidePassword(const Common::String& text) {
    Common::String hidden;
    ReadConnectionString(text, nullptr, &hidden);
    return hidden;
}

ConnectionStringValue::ConnectionStringValue(Common::String text)
    : Text(std::move(text)), Configuration(IsConfigConnectionString(Text)) {
    ReadConnectionString(Text, &Parts, &HiddenText);
    HiddenLocation = HideLocationPassword(Parts.Protocol, Parts.DatabaseLocation);
    LocationPath = Common::ToUtf8(Parts.DatabaseLocation);
    ValuesMade.fetch_add(1, std::memory_order_relaxed);
}

ConnectionStringValue::ConnectionStringValue(const std::string& utf8)
    : ConnectionStringValue(Common::FromUtf8(utf8)) {}

namespace Detail {

uint64_t GetConnectionStringValueCount() { return ValuesMade.load(std::memory_order_relaxed); }

}  // namespace Detail

}  // namespace Dml
