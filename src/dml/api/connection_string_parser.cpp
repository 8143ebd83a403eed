#include "dml/api/connection_string_parser.h"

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

// The parameters whose values are secrets: the login's password and the password of the TLS
// client key.
bool IsSecretParameter(const Common::String& name) {
    return name == u"password" || name == u"sslpassword";
}

// Reads the text once: its parts into parsed (when given) and the text without its password
// parameters into hidden (when given).
void ReadConnectionString(const Common::String& text, ParsedConnectionString* parsed,
                          Common::String* hidden) {
    const size_t hash = text.find(u'#');
    const Common::String head = text.substr(0, hash);
    if (parsed) {
        const size_t separator = head.find(u"://");
        if (separator == Common::String::npos) {
            parsed->DatabaseLocation = head;
        } else {
            parsed->Protocol = head.substr(0, separator);
            parsed->DatabaseLocation = head.substr(separator + 3);
        }
    }
    if (hash == Common::String::npos) {
        if (hidden)
            *hidden = text;
        return;
    }
    if (hidden)
        *hidden = head;
    ScanConnectionParameters(
        text, hash,
        [&](const Common::String& token, bool evenEmpty, size_t begin, size_t end) {
            if (parsed && (evenEmpty || !token.empty()))
                parsed->Parameters.insert(token);
            if (hidden && !IsSecretParameter(token.substr(0, token.find(u'='))))
                hidden->append(text, begin, end - begin);
        });
}

}  // namespace

ParsedConnectionString ConnectionStringParser::Parse(const Common::String& text) {
    ParsedConnectionString parsed;
    ReadConnectionString(text, &parsed, nullptr);
    return parsed;
}

Common::String HidePassword(const Common::String& text) {
    Common::String hidden;
    ReadConnectionString(text, nullptr, &hidden);
    return hidden;
}

ConnectionStringValue::ConnectionStringValue(Common::String text)
    : Text(std::move(text)), Configuration(IsConfigConnectionString(Text)) {
    ReadConnectionString(Text, &Parts, &HiddenText);
    LocationPath = Common::ToUtf8(Parts.DatabaseLocation);
    ValuesMade.fetch_add(1, std::memory_order_relaxed);
}

ConnectionStringValue::ConnectionStringValue(const std::string& utf8)
    : ConnectionStringValue(Common::FromUtf8(utf8)) {}

namespace Detail {

uint64_t GetConnectionStringValueCount() { return ValuesMade.load(std::memory_order_relaxed); }

}  // namespace Detail

}  // namespace Dml
