#include "common/uri/uri_parser.h"

#include "common/error.h"
#include "common/error_params.h"
#include "common/uri/uri_utils.h"

#include <antlr/CharBuffer.hpp>
#include <antlr/CharStreamException.hpp>
#include <antlr/CharStreamIOException.hpp>
#include <antlr/NoViableAltForCharException.hpp>
#include <antlr/SemanticException.hpp>
#include <antlr/TokenStreamException.hpp>
#include <antlr/TokenStreamIOException.hpp>
#include <antlr/TokenStreamRecognitionException.hpp>

#include <cstdlib>

using Common::UriUtils::DecodeSymbols;
using Common::UriUtils::ToString;

namespace {

// Prediction sets over the scanner's character values (0 to 0xFFFF; input bytes reach 0xFF).
constexpr unsigned CharSetSize = 0x10000;

antlr::BitSet MakeSet(const char* singles, bool digits, bool letters, bool high) {
    antlr::BitSet set(CharSetSize);
    for (; *singles; ++singles)
        set.add(static_cast<unsigned char>(*singles));
    if (digits)
        for (unsigned c = '0'; c <= '9'; ++c) set.add(c);
    if (letters)
        for (unsigned c = 0; c < 26; ++c) {
            set.add('A' + c);
            set.add('a' + c);
        }
    if (high)
        for (unsigned c = 0x80; c < CharSetSize; ++c) set.add(c);
    return set;
}

// The sets are built once and only read afterwards, so scanners on different threads share
// them. They are built on first use rather than by a static initialiser, so that a URI parsed
// while other static objects are initialised finds them ready.
enum class CharSet { LetterFirst, Alpha, UnreservedFirst, PcharFirst };

const antlr::BitSet& GetSet(CharSet which) {
    static const antlr::BitSet sets[] = {
        MakeSet("", false, true, true),
        MakeSet("", false, true, false),
        MakeSet(" -._~", true, true, true),
        MakeSet(" !$%&'()*+,-.:;=@_|~", true, true, true),
    };
    return sets[static_cast<int>(which)];
}

bool In(CharSet set, int c) { return c >= 0 && GetSet(set).member(static_cast<unsigned>(c)); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsSeparator(int c) { return c == '/' || c == '\\'; }
bool IsSubDelim(int c) {
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case '|':
        return true;
    default:
        return false;
    }
}

void LowerAsciiLetters(std::string& text, size_t from) {
    for (size_t i = from; i < text.size(); ++i)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
}

// An octet of a dotted address is at most 255; leading zeros are allowed.
bool IsIPV4Octet(const std::string& digits) { return std::strtol(digits.c_str(), nullptr, 10) <= 255; }

}  // namespace

URIParser::URIParser(std::istream& in) : antlr::CharScanner(new antlr::CharBuffer(in), true) {}

URIParser::~URIParser() = default;

void URIParser::ResetResults() {
    Scheme.clear();
    UserInfo.clear();
    Host.clear();
    Port = -1;
    Path.clear();
    Query.clear();
    Fragment.clear();
}

antlr::RefToken URIParser::nextToken() {
    resetText();
    try {
        if (In(CharSet::LetterFirst, LA(1))) {
            mURI(true);
            return _returnToken;
        }
        if (LA(1) == EOF_CHAR) {
            uponEOF();
            _returnToken = makeToken(antlr::Token::EOF_TYPE);
            return _returnToken;
        }
        NoViableAlt();
    } catch (antlr::RecognitionException& e) {
        throw antlr::TokenStreamRecognitionException(e);
    } catch (antlr::CharStreamIOException& e) {
        throw antlr::TokenStreamIOException(e.io);
    } catch (antlr::CharStreamException& e) {
        throw antlr::TokenStreamException(e.getMessage());
    }
}

// Actions run only outside trial parses.
bool URIParser::Acting() const { return inputState->guessing == 0; }

// A trial parse: runs the rules with actions off, then rewinds the input. Succeeds when no
// recognition error was raised. While guessing, consumed characters are not collected into
// the text buffer.
template <typename Rules>
bool URIParser::Trial(Rules&& rules) {
    const unsigned marker = mark();
    ++inputState->guessing;
    bool matched = true;
    try {
        rules();
    } catch (antlr::RecognitionException&) {
        matched = false;
    } catch (...) {
        rewind(marker);
        --inputState->guessing;
        throw;
    }
    rewind(marker);
    --inputState->guessing;
    return matched;
}

void URIParser::NoViableAlt() {
    throw antlr::NoViableAltForCharException(LA(1), getFilename(), getLine(), getColumn());
}

// URI : SCHEME COLON HIER_PART ( QUESTION QUERY )? ( HASH FRAGMENT )?
void URIParser::mURI(bool createToken) {
    const size_t begin = text.length();
    size_t start = text.length();
    mSCHEME();
    if (Acting()) Scheme = ToString(DecodeSymbols(text.substr(start)));
    match(':');
    start = text.length();
    mHIER_PART();
    if (Acting()) Path = ToString(DecodeSymbols(text.substr(start)));
    if (LA(1) == '?') {
        match('?');
        start = text.length();
        mQUERY_OR_FRAGMENT();
        if (Acting()) Query = ToString(DecodeSymbols(text.substr(start)));
    }
    if (LA(1) == '#') {
        match('#');
        start = text.length();
        mQUERY_OR_FRAGMENT();
        if (Acting()) Fragment = ToString(DecodeSymbols(text.substr(start)));
    }
    if (createToken) {
        _returnToken = makeToken(URI);
        _returnToken->setText(text.substr(begin));
    } else {
        _returnToken = antlr::nullToken;
    }
}

// g++ 12 at -O2 reports a false overlap and over-read inside the scanner's inlined
// `text += c` (antlr::CharScanner::append) here.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
// SCHEME : LETTER ( PLUS | MINUS | DOT | DIGIT | UNDERSCORE | LETTER )+, stored in lower case
void URIParser::mSCHEME() {
    const size_t begin = text.length();
    mLETTER();
    for (int count = 0;; ++count) {
        const int c = LA(1);
        if (c == '+' || c == '-' || c == '.' || c == '_')
            match(c);
        else if (IsDigit(c))
            mDIGIT();
        else if (In(CharSet::LetterFirst, c))
            mLETTER();
        else if (count >= 1)
            break;
        else
            NoViableAlt();
    }
    if (Acting()) LowerAsciiLetters(text, begin);
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

// HIER_PART : ( PATH_SEPARATOR PATH_SEPARATOR )=> PATH_SEPARATOR! PATH_SEPARATOR! AUTHORITY!
//             PATH_ABEMPTY | PATH_ABSOLUTE | PATH_ROOTLESS | PATH_EMPTY
// The authority's text is cut off again, so the rule's text is the path alone.
void URIParser::mHIER_PART() {
    const int c = LA(1);
    const bool authority = IsSeparator(c) && Trial([this] {
        mPATH_SEPARATOR();
        mPATH_SEPARATOR();
    });
    if (authority) {
        const size_t cut = text.length();
        mPATH_SEPARATOR();
        mPATH_SEPARATOR();
        mAUTHORITY();
        text.erase(cut);
        mPATH_ABEMPTY();
    } else if (IsSeparator(c)) {
        mPATH_ABSOLUTE();
    } else if (In(CharSet::PcharFirst, c)) {
        mPATH_ROOTLESS();
    }
    // Anything else: PATH_EMPTY, which matches nothing.
}

// AUTHORITY : ( ( USERINFO AT )=> USERINFO AT )? HOST_PORT
void URIParser::mAUTHORITY() {
    if (In(CharSet::PcharFirst, LA(1)) && Trial([this] {
            mUSERINFO();
            match('@');
        })) {
        mUSERINFO();
        match('@');
    }
    mHOST_PORT();
}

// USERINFO : USER_NAME ( COLON PASSWORD )?   -- only the user name is stored
void URIParser::mUSERINFO() {
    const size_t start = text.length();
    mUSER_NAME();
    if (Acting()) UserInfo = ToString(DecodeSymbols(text.substr(start)));
    const int c = LA(1);
    if (c == ':') {
        match(':');
        mPASSWORD();
    } else if (c != '@') {
        NoViableAlt();
    }
}

// USER_NAME : ( SUB_DELIMS | PCT_ENCODED | UNRESERVED )*
void URIParser::mUSER_NAME() { mREG_NAME(); }

// PASSWORD : ( SUB_DELIMS | PCT_ENCODED | COLON | UNRESERVED )*
void URIParser::mPASSWORD() {
    for (;;) {
        const int c = LA(1);
        if (IsSubDelim(c))
            mSUB_DELIMS();
        else if (c == '%')
            mPCT_ENCODED();
        else if (c == ':')
            match(':');
        else if (In(CharSet::UnreservedFirst, c))
            mUNRESERVED();
        else
            break;
    }
}

// HOST_PORT : HOST ( COLON PORT )?
void URIParser::mHOST_PORT() {
    size_t start = text.length();
    mHOST();
    if (Acting()) {
        std::string host = text.substr(start);
        LowerAsciiLetters(host, 0);
        Host = ToString(DecodeSymbols(host));
    }
    if (LA(1) != ':') return;
    match(':');
    start = text.length();
    mPORT();
    if (!Acting()) return;
    // Read as a decimal number (empty text: 0). A port must fit 16 bits: larger numbers are
    // refused rather than wrapped around into some other port.
    const std::string digits = text.substr(start);
    uint32_t port = 0;
    for (char digit : digits) {
        port = port * 10 + static_cast<uint32_t>(digit - '0');
        if (port > 0xFFFF) {
            const Common::String parameter(digits.begin(), digits.end());
            Common::ThrowError(Common::MakeParameterError(
                0x260002, Common::LocalizeMessage(u"URI is invalid."), COMMON_LINE_TAG,
                {Common::Text16Parameter("string", parameter)}));
        }
    }
    Port = static_cast<int32_t>(port);
}

// HOST : ( IPV4_ADDRESS )=> IPV4_ADDRESS | IP_LITERAL | ( REG_NAME )=> REG_NAME
void URIParser::mHOST() {
    const int c = LA(1);
    if (IsDigit(c) && Trial([this] { mIPV4_ADDRESS(); }))
        mIPV4_ADDRESS();
    else if (c == '[')
        mIP_LITERAL();
    else if (Trial([this] { mREG_NAME(); }))
        mREG_NAME();
    else
        NoViableAlt();
}

// PORT : DIGIT*
void URIParser::mPORT() {
    while (IsDigit(LA(1))) mDIGIT();
}

// IP_LITERAL : LBRACKET RBRACKET
void URIParser::mIP_LITERAL() {
    match('[');
    match(']');
}

// IPV4_ADDRESS : four DEC_OCTETs separated by DOTs, each checked by {IsIPV4Octet}?
// The check reads the octet's digits from the input, so it also decides trial parses (where
// no text is collected).
void URIParser::mIPV4_ADDRESS() {
    static const char* const predicates[4] = {
        " IsIPV4Octet(octet1->getText()) ", " IsIPV4Octet(octet2->getText()) ",
        " IsIPV4Octet(octet3->getText()) ", " IsIPV4Octet(octet4->getText()) "};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) match('.');
        if (!IsIPV4Octet(mDEC_OCTET())) throw antlr::SemanticException(predicates[i]);
    }
}

// DEC_OCTET : ( THREE_DIGITS )=> THREE_DIGITS | ( TWO_DIGITS )=> TWO_DIGITS | DIGIT
// Answers the digits it matched.
std::string URIParser::mDEC_OCTET() {
    if (IsDigit(LA(1))) {
        for (int count : {3, 2}) {
            if (Trial([this, count] { mDIGITS(count); })) {
                std::string digits;
                for (int i = 1; i <= count; ++i) digits += static_cast<char>(LA(i));
                mDIGITS(count);
                return digits;
            }
        }
        const std::string digit(1, static_cast<char>(LA(1)));
        mDIGIT();
        return digit;
    }
    NoViableAlt();
}

// THREE_DIGITS : DIGIT DIGIT DIGIT;  TWO_DIGITS : DIGIT DIGIT
void URIParser::mDIGITS(int count) {
    for (int i = 0; i < count; ++i) mDIGIT();
}

// REG_NAME : ( SUB_DELIMS | PCT_ENCODED | UNRESERVED )*
void URIParser::mREG_NAME() {
    for (;;) {
        const int c = LA(1);
        if (IsSubDelim(c))
            mSUB_DELIMS();
        else if (c == '%')
            mPCT_ENCODED();
        else if (In(CharSet::UnreservedFirst, c))
            mUNRESERVED();
        else
            break;
    }
}

// PATH_ABEMPTY : ( PATH_SEPARATOR SEGMENT )*
void URIParser::mPATH_ABEMPTY() {
    while (IsSeparator(LA(1))) {
        mPATH_SEPARATOR();
        mSEGMENT();
    }
}

// PATH_ABSOLUTE : PATH_SEPARATOR ( SEGMENT_NZ ( PATH_SEPARATOR SEGMENT )* )?
void URIParser::mPATH_ABSOLUTE() {
    mPATH_SEPARATOR();
    if (In(CharSet::PcharFirst, LA(1))) mPATH_ROOTLESS();
}

// PATH_ROOTLESS : SEGMENT_NZ ( PATH_SEPARATOR SEGMENT )*
void URIParser::mPATH_ROOTLESS() {
    mSEGMENT_NZ();
    mPATH_ABEMPTY();
}

// SEGMENT : PCHAR*
void URIParser::mSEGMENT() {
    while (In(CharSet::PcharFirst, LA(1))) mPCHAR();
}

// SEGMENT_NZ : PCHAR+
void URIParser::mSEGMENT_NZ() {
    if (!In(CharSet::PcharFirst, LA(1))) NoViableAlt();
    mSEGMENT();
}

// PCHAR : UNRESERVED | PCT_ENCODED | SUB_DELIMS | COLON | AT
void URIParser::mPCHAR() {
    const int c = LA(1);
    if (c == ':' || c == '@')
        match(c);
    else if (c == '%')
        mPCT_ENCODED();
    else if (IsSubDelim(c))
        mSUB_DELIMS();
    else if (In(CharSet::UnreservedFirst, c))
        mUNRESERVED();
    else
        NoViableAlt();
}

// QUERY, FRAGMENT : ( PCHAR | PATH_SEPARATOR | QUESTION )*
void URIParser::mQUERY_OR_FRAGMENT() {
    for (;;) {
        const int c = LA(1);
        if (IsSeparator(c))
            mPATH_SEPARATOR();
        else if (c == '?')
            match('?');
        else if (In(CharSet::PcharFirst, c))
            mPCHAR();
        else
            break;
    }
}

// PCT_ENCODED : PERCENT HEXDIG HEXDIG, rewritten with upper-case digits
void URIParser::mPCT_ENCODED() {
    const size_t begin = text.length();
    match('%');
    mHEXDIG();
    mHEXDIG();
    if (Acting())
        for (size_t i = begin; i < text.size(); ++i)
            if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
}

// UNRESERVED : LETTER | DIGIT | MINUS | DOT | UNDERSCORE | TILDE | SPACE
void URIParser::mUNRESERVED() {
    const int c = LA(1);
    if (IsDigit(c))
        mDIGIT();
    else if (c == '-' || c == '.' || c == '_' || c == '~' || c == ' ')
        match(c);
    else if (In(CharSet::LetterFirst, c))
        mLETTER();
    else
        NoViableAlt();
}

// SUB_DELIMS : "!" | "$" | "&" | "'" | "(" | ")" | "*" | "+" | "," | ";" | "=" | "|"
void URIParser::mSUB_DELIMS() {
    if (!IsSubDelim(LA(1))) NoViableAlt();
    match(LA(1));
}

// HEXDIG : DIGIT | "A".."F" | "a".."f"
void URIParser::mHEXDIG() {
    const int c = LA(1);
    if (IsDigit(c))
        mDIGIT();
    else if (c >= 'A' && c <= 'F')
        matchRange('A', 'F');
    else if (c >= 'a' && c <= 'f')
        matchRange('a', 'f');
    else
        NoViableAlt();
}

// PATH_SEPARATOR : SLASH | BACKSLASH
void URIParser::mPATH_SEPARATOR() {
    if (!IsSeparator(LA(1))) NoViableAlt();
    match(LA(1));
}

// LETTER : ALPHA | UCS_CHAR
void URIParser::mLETTER() {
    const int c = LA(1);
    if (In(CharSet::Alpha, c))
        mALPHA();
    else if (c >= 0x80 && c <= 0xFFFF)
        matchRange(0x80, 0xFFFF);
    else
        NoViableAlt();
}

// ALPHA : "A".."Z" | "a".."z"
void URIParser::mALPHA() {
    const int c = LA(1);
    if (c >= 'A' && c <= 'Z')
        matchRange('A', 'Z');
    else if (c >= 'a' && c <= 'z')
        matchRange('a', 'z');
    else
        NoViableAlt();
}

void URIParser::mDIGIT() { matchRange('0', '9'); }
