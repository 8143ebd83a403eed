/*
 * Turns text into URI components and back. ParseUri first rewrites the input into bytes the ANTLR
 * scanner accepts, then scans them under the owner's lock; the Uri constructor copies the
 * components out of the scanner. UnparseUri goes the other way and encodes each component with the
 * mask of its position. ToString joins both directions: it composes, and after a setter call it
 * parses the composed text again as the check the setters skip.
 */
#include "common/uri/uri.h"

#include "common/error.h"
#include "common/error_params.h"
#include "common/mutex.h"
#include "common/uri/uri_parse.h"
#include "common/uri/uri_utils.h"

#include <antlr/ANTLRException.hpp>

#include <sstream>
#include <string>

namespace Common {

namespace {

using UriUtils::EncodeComponent;

// Masks of the characters that stay literal, by where the text goes.
constexpr uint32_t PosixPathMask = UriUtils::AllowSeparators;
// The colon stays literal here for drive letters such as "C:/x"; in an absolute POSIX path it is
// encoded, so "/a:b" is scanned as "file:/a%3Ab".
constexpr uint32_t OtherPathMask = UriUtils::AllowSeparators | UriUtils::AllowColon;
constexpr uint32_t QueryMask = OtherPathMask | UriUtils::AllowQuestion;
constexpr uint32_t AuthorityMask =
    UriUtils::AllowAmpersand | UriUtils::AllowEquals | UriUtils::AllowPlus;
// "%" stays literal, so escapes already present in an SMB or NFS location are not encoded a second
// time.
constexpr uint32_t NetworkLocationMask = UriUtils::AllowSeparators | UriUtils::AllowQuestion |
                                         UriUtils::AllowColon | UriUtils::AllowAt |
                                         UriUtils::AllowPercent;

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// "/x" or "/", but not "//x": an absolute POSIX path.
bool IsPosixAbsolute(const String& text) {
    return !text.empty() && text[0] == u'/' && (text.size() == 1 || text[1] != u'/');
}

// Whether the text starts with the prefix in any letter case.
bool HasPrefixIgnoringCase(const String& text, const String& prefix) {
    // Only the text is lowered, so the prefix must be passed in lower case. A failed ToLower
    // counts as no match.
    if (text.size() < prefix.size()) return false;
    String head = text.substr(0, prefix.size());
    if (!ToLower(head)) return false;
    return head == prefix;
}

// A scheme of its own: a letter, then letters, digits, "+", "-" and "." up to a ":" at index 2
// or later. A letter directly followed by ":" is a drive letter instead.
bool HasOwnScheme(const String& text) {
    if (text.size() < 3 || !IsAsciiLetter(text[0]) || text[1] == u':') return false;
    size_t i = 1;
    while (i < text.size() && (IsAsciiLetter(text[i]) || IsAsciiDigit(text[i]) ||
                               text[i] == u'+' || text[i] == u'-' || text[i] == u'.'))
        ++i;
    return i >= 2 && i < text.size() && text[i] == u':';
}

// The byte string the scanner reads: local paths become "file:" URIs with their reserved
// characters encoded, SMB and NFS locations are encoded in place, texts with a scheme pass.
std::string PrepareForScanner(const String& text) {
    String prepared;
    if (IsPosixAbsolute(text))
        prepared = u"file:" + EncodeComponent(text, PosixPathMask);
    else if (HasPrefixIgnoringCase(text, u"smb:") || HasPrefixIgnoringCase(text, u"nfs:"))
        prepared = EncodeComponent(text, NetworkLocationMask);
    else if (HasOwnScheme(text))
        prepared = text;
    else
        prepared = u"file:" + EncodeComponent(text, OtherPathMask);
    return UriUtils::ToStdString(prepared);
}

[[noreturn]] void ThrowInvalid(const char16_t* message, const String& parameter, LineTag tag) {
    ThrowError(MakeParameterError(0x260002, LocalizeMessage(message), tag,
                                  {Text16Parameter("string", parameter)}));
}

}  // namespace

std::unique_ptr<URIParser> ParseUri(Uri& owner, const String& text) {
    if (text.empty())
        ThrowError(MakeParameterError(0x260001, LocalizeMessage(u"URI is empty."),
                                      COMMON_LINE_TAG,
                                      {Text16Parameter("string", static_cast<const char16_t*>(nullptr))}));
    const std::string bytes = PrepareForScanner(text);

    // The lock covers the scan only; the caller copies the results after it is released. Callers
    // read just the result fields of the returned scanner, because the stream it scanned ends with
    // this call.
    MutexLock guard(owner.ParseLock);
    std::istringstream input(bytes);
    auto parser = std::make_unique<URIParser>(input);
    parser->ResetResults();
    try {
        parser->mURI(false);
        // The whole text must have been consumed.
        const int next = parser->LA(1);
        // mURI stops without an error at a character that no rule takes. For "arl:/a^b" it returns
        // with path "/a", and "^" is reported here.
        if (next != URIParser::EOF_CHAR)
            ThrowInvalid(u"URI is invalid: Incorrect symbol encountered.",
                         String(1, static_cast<char16_t>(next & 0xFF)), COMMON_LINE_TAG);
    } catch (const antlr::ANTLRException& e) {
        std::unique_ptr<char16_t[]> message(WidenAscii(e.getMessage().c_str()));
        ThrowInvalid(u"URI is invalid.", message ? String(message.get()) : String(),
                     COMMON_LINE_TAG);
    }
    return parser;
}

String UnparseUri(const String& scheme, const String& userInfo, const String& host, int32_t port,
                  const String& path, const String& query, const String& fragment) {
    // After SetScheme with an empty text, ToString passes this empty result to ParseUri, which
    // raises 0x260001.
    if (scheme.empty()) return String();
    // Same choice of mask as in PrepareForScanner, so a path is encoded alike in both directions.
    const uint32_t pathMask = IsPosixAbsolute(path) ? PosixPathMask : OtherPathMask;
    String out = scheme + u":";
    // User name and port are written only along with a host; without one they are left out
    // silently.
    if (!host.empty()) {
        out += u"//";
        if (!userInfo.empty()) out += EncodeComponent(userInfo, AuthorityMask) + u"@";
        out += EncodeComponent(host, AuthorityMask);
        if (port != -1) {
            const std::string digits = std::to_string(static_cast<uint32_t>(port));
            out += u':';
            out.append(digits.begin(), digits.end());
        }
        if (!path.empty()) {
            // The separator ends the authority; without it, host "h" and path "x" would read back
            // as host "hx".
            if (!UriUtils::IsPathSeparator(path[0])) out += u"/";
            out += EncodeComponent(path, pathMask);
        }
    } else if (!path.empty()) {
        // Without a host, a path that starts with two separators would read back as an
        // authority.
        if (path.size() >= 2 && UriUtils::IsPathSeparator(path[0]) &&
            UriUtils::IsPathSeparator(path[1]))
            ThrowError(MakeParameterError(
                0x260004, LocalizeMessage(u"Incorrect URI component has been specified."),
                COMMON_LINE_TAG, {Text16Parameter("string", path)}));
        out += EncodeComponent(path, pathMask);
    }
    // An empty query or fragment counts as absent, so a bare "?" or "#" at the end of the parsed
    // text is not written back.
    if (!query.empty()) {
        out += u'?';
        out += EncodeComponent(query, QueryMask);
    }
    if (!fragment.empty()) {
        out += u'#';
        out += EncodeComponent(fragment, QueryMask);
    }
    return out;
}

Uri::Uri(const String& text) {
    // ParseUri uses only the lock of this value, which is already constructed here; the other
    // members still hold their defaults.
    const std::unique_ptr<URIParser> parsed = ParseUri(*this, text);
    Scheme = parsed->Scheme;
    UserInfo = parsed->UserInfo;
    Host = parsed->Host;
    Port = parsed->Port;
    Path = parsed->Path;
    Query = parsed->Query;
    Fragment = parsed->Fragment;
}

Uri::~Uri() = default;

void Uri::SetScheme(const String& scheme) {
    Scheme = scheme;
    Modified = true;
}

void Uri::SetPath(const String& path) {
    Path = path;
    Modified = true;
}

String Uri::ToString() {
    String composed = UnparseUri(Scheme, UserInfo, Host, Port, Path, Query, Fragment);
    if (Modified) {
        // The scanner is dropped, so the fields keep exactly what the setters stored. The flag is
        // cleared only after the parse succeeds, so an invalid value raises again on the next
        // call.
        ParseUri(*this, composed);
        Modified = false;
    }
    return composed;
}

}  // namespace Common
