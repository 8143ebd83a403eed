#pragma once
// "{N}" message formatting: N is the decimal index of an argument; inserted text is never
// rescanned, and the first index without an argument stops all further replacement.
#include "common/string.h"

#include <cstdint>

#include <string>
#include <vector>

namespace Common {

String FormatPlaceholders(const String& pattern, const std::vector<String>& args);
std::string FormatPlaceholdersNarrow(const std::string& pattern,
                                     const std::vector<std::string>& args);

// Fixed-arity forms: UTF-16 patterns take Common::String, UTF-8 std::string or UTF-8 char
// texts (null gives an empty argument); narrow patterns take narrow texts as they are.
namespace Detail {
inline String ToFormatArg(const String& text) { return text; }
inline String ToFormatArg(const char16_t* text) { return text ? String(text) : String(); }
String ToFormatArg(const std::string& text);
String ToFormatArg(const char* text);
}  // namespace Detail

template <typename... Args>
String FormatPlaceholders(const String& pattern, const Args&... args) {
    return FormatPlaceholders(pattern, std::vector<String>{Detail::ToFormatArg(args)...});
}

inline String FormatWith1Arg(const String& pattern, const String& arg) {
    return FormatPlaceholders(pattern, std::vector<String>{arg});
}
String FormatWith2Args(const String& pattern, const String& arg0, const String& arg1);

// The pattern with the number's unsigned decimal text as argument 0 (SQL placeholders such as
// "@n{0}", aliases such as "t{0}"); doubled braces around it stay one pair ("{{0}}" gives "{7}").
String FormatWithNumber(const String& pattern, uint32_t number);
String FormatWithNumber(const String& pattern, uint64_t number);

inline std::string FormatPlaceholdersNarrow(const std::string& pattern, const std::string& arg0) {
    return FormatPlaceholdersNarrow(pattern, std::vector<std::string>{arg0});
}
inline std::string FormatPlaceholdersNarrow(const std::string& pattern, const std::string& arg0,
                                            const std::string& arg1) {
    return FormatPlaceholdersNarrow(pattern, std::vector<std::string>{arg0, arg1});
}

// Appends the pieces of the text cut at every occurrence of c (the last piece always, even
// empty); the vector is not cleared first.
void SplitByChar(const std::string& text, char c, std::vector<std::string>& out);

}  // namespace Common
