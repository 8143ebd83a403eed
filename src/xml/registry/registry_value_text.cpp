/*
 * Converts registry values to and from their stored text and builds the registry error records.
 * Writing goes through a visitor that picks the form by the alternative held; reading picks it by
 * the type name and sets value only after the whole text has converted. The two directions must
 * stay in step: the type names, the line feed between texts and the 8 digits before the semicolon
 * are each written and expected here. No state is shared between calls.
 */
#include "xml/registry/registry_value_text.h"

#include "common/base64_text16.h"
#include "common/error_params.h"
#include "common/text_utils.h"

#include <sstream>
#include <string>

namespace Common::Registry {

namespace {

// A code without a case gives an empty text, so a new registry error needs its message added here.
const char16_t* MessageOf(uint32_t code) {
    switch (code) {
        case ErrorRegistryNotSupported: return u"This operation on Linux registry is not supported.";
        case ErrorRegistryInitializer: return u"The registry directory initializer is invalid.";
        case ErrorRegistryReadValue: return u"Failed to read the registry value.";
        case ErrorRegistryValueType: return u"Invalid type of value.";
        case ErrorRegistryDeletedItems: return u"Cannot get access to deleted registry items.";
        case ErrorRegistryDeletedEntry:
            return u"There is an attempt to dereference an iterator to a deleted registry entry.";
        case ErrorRegistryCreateDir: return u"Failed to create the directory.";
        case ErrorRegistryRemoveTag: return u"Failed to remove the tag.";
        case ErrorRegistryKeyNotFound: return u"The subkey cannot be found.";
        case ErrorRegistryValueNotFound: return u"The value cannot be found.";
        case ErrorRegistryTypeMismatch: return u"The specified registry value type is mismatched.";
        default: return u"";
    }
}

String Base64Of(const std::vector<uint8_t>& bytes) {
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8. The
    // encoder returns its end, and the text is cut there.
    String out((bytes.size() + 2) / 3 * 4, u'\0');
    char16_t* end = Base64::EncodeText16(out.data(), bytes.data(), bytes.data() + bytes.size(),
                                         Base64::StandardAlphabet, true);
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

bool DecodeBase64(const char16_t* first, const char16_t* last, std::vector<uint8_t>& bytes) {
    const size_t units = static_cast<size_t>(last - first);
    // Four characters hold at most three bytes, and this leaves some room on top: 8 characters
    // give (24 + 6) / 4 + 1 = 8 bytes for at most 6. The buffer is not empty even when the text
    // is.
    std::vector<uint8_t> out((3 * units + 6) / 4 + 1);
    uint8_t* end = Base64::DecodeText16(out.data(), first, last,
                                        Base64::StandardDecodeTable.data(), true);
    if (!end)
        return false;
    out.resize(static_cast<size_t>(end - out.data()));
    bytes = std::move(out);
    return true;
}

// Standard stream extraction of an unsigned number over the low bytes of the text: leading
// white space is skipped, and the whole text must be consumed.
template <typename T>
bool ParseUnsigned(const String& text, T& value) {
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t unit : text)
        narrow.push_back(static_cast<char>(unit & 0xFF));
    std::istringstream stream(narrow);
    stream >> std::ws;
    // Stream extraction of an unsigned type takes "-1" as its largest value; a stored number
    // is never negative, so a sign is refused instead of read as a huge number.
    if (stream.peek() == '-')
        return false;
    T parsed = 0;
    stream >> parsed;
    // fail() has to be asked first, because peek() on a stream that has reached its end sets the
    // fail bit itself. A number too large for T fails as well, so 4294967296 is refused for 32
    // bits, and "5 " is refused for its trailing space.
    if (stream.fail() || stream.peek() != std::char_traits<char>::eof())
        return false;
    value = parsed;
    return true;
}

struct TextVisitor : boost::static_visitor<String> {
    String operator()(const String& text) const { return text; }
    String operator()(const std::vector<String>& texts) const {
        String out;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (i)
                out.push_back(u'\n');
            out += texts[i];
        }
        return out;
    }
    String operator()(uint32_t number) const { return WidenNumber(std::to_string(number)); }
    String operator()(uint64_t number) const { return WidenNumber(std::to_string(number)); }
    String operator()(const std::vector<uint8_t>& bytes) const { return Base64Of(bytes); }
    String operator()(const RegistryTypedBinary& typed) const {
        char16_t hex[16] = {};
        // Type 3 with the bytes 01 02 becomes "00000003;AQI=". The fixed width puts the semicolon
        // at index 8, where ParseRegistryValue looks for it.
        DwordToHexText16(hex, typed.Type, NumberTerminate);
        return String(hex) + u";" + Base64Of(typed.Data);
    }
    static String WidenNumber(const std::string& digits) { return String(digits.begin(), digits.end()); }
};

}  // namespace

Error MakeRegError(uint32_t code, LineTag tag, const char* function) {
    tag.Function = function;
    return Error(code, LocalizeMessage(MessageOf(code)), tag);
}

Error MakeRegError(uint32_t code, LineTag tag, const char* function, const char* parameterName,
                   const String& parameter) {
    tag.Function = function;
    return MakeParameterError(code, LocalizeMessage(MessageOf(code)), tag,
                              {Text16Parameter(parameterName, parameter)});
}

String RegistryTypeName(const RegistryValue& value) {
    // The order must match the alternatives of RegistryValue, since which() is the index of the
    // one held.
    static const char16_t* const names[] = {u"TString",      u"TMultiString", u"Tdword",
                                            u"Tqword",       u"TBinaryValue", u"TTypedBinaryValue"};
    return names[value.which()];
}

String RegistryValueText(const RegistryValue& value) {
    return boost::apply_visitor(TextVisitor(), value);
}

String UnquoteRegistryText(const String& stored) {
    const size_t first = stored.find(u'"');
    const size_t last = stored.rfind(u'"');
    // Covers no quote at all and a single quote, where both searches meet at the same place.
    if (first == String::npos || first == last)
        return stored;
    // For x"ab"y, first is 1 and last is 4, so the part from 2 with length 2 is ab; quotes further
    // inside are kept.
    return stored.substr(first + 1, last - first - 1);
}

Error ParseRegistryValue(const String& typeName, const String& text, RegistryValue& value) {
    const Error bad = MakeRegError(ErrorRegistryReadValue, COMMON_LINE_TAG, "Deserialize");
    if (typeName == u"TString") {
        value = text;
        return Error();
    }
    if (typeName == u"TMultiString") {
        std::vector<String> texts;
        size_t start = 0;
        // The text "a\n\nb" gives a, an empty text and b; "a\n" gives only a, and an empty input
        // gives one empty text.
        for (;;) {
            const size_t feed = text.find(u'\n', start);
            if (feed == String::npos) {
                // A line feed at the very end closes the last text without opening another.
                if (start < text.size() || texts.empty())
                    texts.push_back(text.substr(start));
                break;
            }
            texts.push_back(text.substr(start, feed - start));
            start = feed + 1;
        }
        value = std::move(texts);
        return Error();
    }
    if (typeName == u"Tdword") {
        uint32_t number = 0;
        if (!ParseUnsigned(text, number))
            return bad;
        value = number;
        return Error();
    }
    if (typeName == u"Tqword") {
        uint64_t number = 0;
        if (!ParseUnsigned(text, number))
            return bad;
        value = number;
        return Error();
    }
    if (typeName == u"TBinaryValue") {
        std::vector<uint8_t> bytes;
        if (!DecodeBase64(text.data(), text.data() + text.size(), bytes))
            return bad;
        value = std::move(bytes);
        return Error();
    }
    if (typeName == u"TTypedBinaryValue") {
        // Exactly eight characters must precede the first semicolon, so text has at least 9 units
        // and data() + 9 below stays within it.
        if (text.find(u';') != 8)
            return bad;
        const String digits = text.substr(0, 8);
        uint64_t type = 0;
        // c_str() would end at an embedded NUL and the characters after it would be dropped
        // unseen, so such a text is refused first.
        if (digits.find(u'\0') != String::npos || !Text16ToNumber(type, digits.c_str(), 16))
            return bad;
        RegistryTypedBinary typed;
        typed.Type = static_cast<uint32_t>(type);
        if (!DecodeBase64(text.data() + 9, text.data() + text.size(), typed.Data))
            return bad;
        value = std::move(typed);
        return Error();
    }
    return MakeRegError(ErrorRegistryValueType, COMMON_LINE_TAG, "Deserialize");
}

}  // namespace Common::Registry
