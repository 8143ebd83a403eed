/*
 * Checks URI handling from single characters up to whole values. The coding helpers come first,
 * then tables that parse a text into components and compose it back, and a table of refused texts
 * with their errors. The generated scanner is also driven directly, below the URI class that turns
 * its exceptions into errors of module 0x26. Random mutations then look for anything that escapes
 * those rules, and the last test covers building "arl" URIs. Failures are caught by one helper and
 * compared by code, message and named parameters.
 */
#include "common/error.h"
#include "common/string.h"
#include "common/uri/arl_uri.h"
#include "common/uri/uri.h"
#include "common/uri/uri_parse.h"
#include "common/uri/uri_parser.h"
#include "common/uri/uri_utils.h"

#include <antlr/MismatchedCharException.hpp>
#include <antlr/NoViableAltForCharException.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Common::Error;
using Common::String;
using namespace Common::UriUtils;

std::string Utf8Of(const String& text) { return Common::ToUtf8(text); }
String Wide(const std::string& text) { return Common::FromUtf8(text); }

std::string Param16(const Error& error, const char* name) {
    const Common::ErrorInfo* info = error.GetInfo();
    const char16_t* value = info ? info->Ops->GetText16Parameter(info, name) : nullptr;
    return value ? Utf8Of(value) : std::string("<none>");
}

// The same for parameters stored as narrow text. The two kinds are looked up separately, so a test
// has to ask for the kind the error carries.
std::string ParamNarrow(const Error& error, const char* name) {
    const Common::ErrorInfo* info = error.GetInfo();
    const char* value = info ? info->Ops->GetTextParameter(info, name) : nullptr;
    return value ? std::string(value) : std::string("<none>");
}

// The names of the error's parameters joined by commas, such as "string,$module".
std::string ParameterList(const Error& error) {
    const Common::ErrorInfo* info = error.GetInfo();
    return info ? info->Ops->GetParameterList(info) : "";
}

// Runs the body and returns the error it threw, or a default error with code 0 when it threw none.
// Exceptions of other types pass through and fail the test.
template <typename Body>
Error Raised(Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    }
    return Error();
}

// ---- percent coding and conversions ----

TEST(UriUtils, EncodeSymbolsKeepsWhatTheMaskAllows) {
    // The mask says which special characters may stay: "/" stays under 0x01 and becomes "%2f"
    // under 0x00, and ";" needs 0x100, so 0xFF still codes it. Controls, quotes, brackets and
    // non-ASCII bytes are coded even under 0xFFFF, byte by byte and with lower-case digits.
    struct Case {
        const char* input;
        uint32_t mask;
        const char* encoded;
    } cases[] = {
        {"a b/c", 0x01, "a%20b/c"},
        {"a b/c", 0x00, "a%20b%2fc"},
        {"50%", 0xC7, "50%"},
        {"50%", 0x05, "50%25"},
        {"\xC3\xA9", 0xFFFF, "%c3%a9"},
        {"a\\b:c?d", 0x05, "a\\b:c%3fd"},
        {"a&b=c+d@e", 0x38, "a&b=c+d%40e"},
        {";", 0x100, ";"},
        {";", 0xFF, "%3b"},
        {"\"#<>[]^`{} \x7f\x01", 0xFFFF, "%22%23%3c%3e%5b%5d%5e%60%7b%7d%20%7f%01"},
        {"!$'()*,-._|~Az09", 0, "!$'()*,-._|~Az09"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EncodeSymbols(c.input, c.mask), c.encoded) << c.input << " mask " << c.mask;
    EXPECT_EQ(Utf8Of(EncodeComponent(u"/tmp/a b", 0x01)), "/tmp/a%20b");
}

TEST(UriUtils, DecodeSymbolsReplacesCompleteEscapes) {
    // An escape cut off by the end of the text, such as "%4", is kept literally. A complete one
    // with a wrong digit is an error, which the next test covers.
    struct Case {
        const char* input;
        const char* decoded;
    } cases[] = {
        {"%41%62", "Ab"}, {"ab%4", "ab%4"}, {"ab%", "ab%"}, {"%2f%2F", "//"}, {"x%20", "x "},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeSymbols(c.input), c.decoded) << c.input;
}

TEST(UriUtils, BadEscapeIsReportedWithItsCause) {
    // Two errors are nested here: the outer one carries the whole text as a narrow parameter, the
    // inner one just the offending symbol as UTF-16.
    const Error error = Raised([] { DecodeSymbols("%4g"); });
    EXPECT_EQ(error.GetCode(), 0x260006u);
    EXPECT_EQ(Utf8Of(error.GetMessage()), "Failed to parse URL-encoded string.");
    EXPECT_EQ(ParamNarrow(error, "string"), "%4g");
    EXPECT_EQ(ParameterList(error), "string,$module");
    const Error cause = error.GetSubError();
    EXPECT_EQ(cause.GetCode(), 0x260005u);
    EXPECT_EQ(Utf8Of(cause.GetMessage()), "Incorrect symbol after the percent sign (%) in URI.");
    EXPECT_EQ(Param16(cause, "symbol"), "g");
    EXPECT_EQ(ParameterList(cause), "symbol,$module");
}

TEST(UriUtils, HexDigits) {
    EXPECT_EQ(StringToHexDigit('a'), 10);
    EXPECT_EQ(StringToHexDigit('F'), 15);
    EXPECT_EQ(StringToHexDigit('7'), 7);
    // "G" is the first letter past the hexadecimal digits.
    EXPECT_EQ(Raised([] { StringToHexDigit('G'); }).GetCode(), 0x260005u);
    EXPECT_EQ(HexDigitToString(11), "b");
    EXPECT_EQ(HexDigitToString(0), "0");
}

TEST(UriUtils, ConversionStopsAtNulAndRejectsMalformedUtf8) {
    // The explicit length of 3 puts the NUL and the "b" into the string; without it the
    // constructor would stop at the NUL by itself.
    EXPECT_EQ(Utf8Of(ToString(std::string("a\0b", 3))), "a");
    // C0 80 is an overlong coding of NUL, which UTF-8 forbids.
    const Error error = Raised([] { ToString("\xC0\x80"); });
    EXPECT_EQ(error.GetCode(), 0x260003u);
    EXPECT_EQ(Utf8Of(error.GetMessage()), "Cannot convert the string while parsing URI.");
    EXPECT_EQ(ParamNarrow(error, "string"), "\xC0\x80");
    // The opposite direction stops at the NUL as well, so "x" is lost.
    EXPECT_EQ(ToStdString(String(u"\u00e9\0x", 3)), "\xC3\xA9");
}

// ---- parsing and composing ----

struct ParseCase {
    const char* input;
    const char* scheme;
    const char* user;
    const char* host;
    int32_t port;
    // The components are held decoded; only the composed text has escapes.
    const char* path;
    const char* query;
    const char* fragment;
    std::optional<const char*> composed;  // none: composing raises 0x260004
};

// Scheme and host are lowered, but a letter that came from an escape keeps its case: "HOST%41"
// gives "hostA". A password is dropped. A port without a host is parsed but left out when
// composing. In a local path "%", "#" and "?" are ordinary characters, so "/a%zz" is accepted and
// composes to "/a%25zz". A one-letter scheme or one with an underscore makes the whole text a file
// path.
const ParseCase ParseCases[] = {
    // local paths become "file:" URIs
    {"/tmp/a b#1", "file", "", "", -1, "/tmp/a b#1", "", "", "file:/tmp/a%20b%231"},
    {"/", "file", "", "", -1, "/", "", "", "file:/"},
    {"/a%zz", "file", "", "", -1, "/a%zz", "", "", "file:/a%25zz"},
    {"/tmp/\xC3\xA9", "file", "", "", -1, "/tmp/\xC3\xA9", "", "", "file:/tmp/%c3%a9"},
    {"C:\\dir\\f.txt", "file", "", "", -1, "C:\\dir\\f.txt", "", "", "file:C:\\dir\\f.txt"},
    {"\\\\Server\\share\\f", "file", "", "server", -1, "\\share\\f", "", "", "file://server\\share\\f"},
    {"//Server/share/f", "file", "", "server", -1, "/share/f", "", "", "file://server/share/f"},
    {"a:b", "file", "", "", -1, "a:b", "", "", "file:a:b"},
    {"a_b:c", "file", "", "", -1, "a_b:c", "", "", "file:a_b:c"},
    {"rel/x?y", "file", "", "", -1, "rel/x?y", "", "", "file:rel/x%3fy"},
    // SMB and NFS locations keep "#" and the space in the path
    {"SMB://Srv/Share/A File#1.txt", "smb", "", "srv", -1, "/Share/A File#1.txt", "", "",
     "smb://srv/Share/A%20File%231.txt"},
    {"nfs://h/x?q", "nfs", "", "h", -1, "/x", "q", "", "nfs://h/x?q"},
    {"smb://:445/x", "smb", "", "", 445, "/x", "", "", "smb:/x"},
    // texts with a scheme of their own
    {"AB://Host:8080/p?q#f", "ab", "", "host", 8080, "/p", "q", "f", "ab://host:8080/p?q#f"},
    {"ab://user:secret@host/x", "ab", "user", "host", -1, "/x", "", "", "ab://user@host/x"},
    {"ab://@h/", "ab", "", "h", -1, "/", "", "", "ab://h/"},
    {"ab://u%40x@h", "ab", "u@x", "h", -1, "", "", "", "ab://u%40x@h"},
    {"ab://host:/x", "ab", "", "host", 0, "/x", "", "", "ab://host:0/x"},
    {"ab://h:65535", "ab", "", "h", 65535, "", "", "", "ab://h:65535"},
    {"ab://h", "ab", "", "h", -1, "", "", "", "ab://h"},
    {"ab://:8/", "ab", "", "", 8, "/", "", "", "ab:/"},
    {"ab://HOST%41/", "ab", "", "hostA", -1, "/", "", "", "ab://hostA/"},
    {"ab://H%4Ast/", "ab", "", "hJst", -1, "/", "", "", "ab://hJst/"},
    {"ab://256.1.1.1/", "ab", "", "256.1.1.1", -1, "/", "", "", "ab://256.1.1.1/"},
    {"ab://1.2.3.256/", "ab", "", "1.2.3.256", -1, "/", "", "", "ab://1.2.3.256/"},
    {"ab://1234.1.1.1/", "ab", "", "1234.1.1.1", -1, "/", "", "", "ab://1234.1.1.1/"},
    {"ab://01.002.3.255/", "ab", "", "01.002.3.255", -1, "/", "", "", "ab://01.002.3.255/"},
    {"ab://[]/a", "ab", "", "[]", -1, "/a", "", "", "ab://%5b%5d/a"},
    {"ab://", "ab", "", "", -1, "", "", "", "ab:"},
    {"ab:/", "ab", "", "", -1, "/", "", "", "ab:/"},
    {"ab:", "ab", "", "", -1, "", "", "", "ab:"},
    {"ab:x:y@z", "ab", "", "", -1, "x:y@z", "", "", "ab:x:y%40z"},
    {"ab:/a\\b/c", "ab", "", "", -1, "/a\\b/c", "", "", "ab:/a\\b/c"},
    {"ab:\\\\h\\p", "ab", "", "h", -1, "\\p", "", "", "ab://h\\p"},
    {"ab:/a%2fb", "ab", "", "", -1, "/a/b", "", "", "ab:/a/b"},
    {"ab:/p?a?b#c/d", "ab", "", "", -1, "/p", "a?b", "c/d", "ab:/p?a?b#c/d"},
    {"ab:/\xC3\xA9", "ab", "", "", -1, "/\xC3\xA9", "", "", "ab:/%c3%a9"},
    {"file:/x?", "file", "", "", -1, "/x", "", "", "file:/x"},
    {"file:////x", "file", "", "", -1, "//x", "", "", std::nullopt},
};

TEST(Uri, ParsesAndComposesTheTable) {
    for (const ParseCase& c : ParseCases) {
        // Names the input in every failure below, since the checks themselves do not show it.
        SCOPED_TRACE(c.input);
        Common::Uri uri(Wide(c.input));
        EXPECT_EQ(Utf8Of(uri.GetScheme()), c.scheme);
        EXPECT_EQ(Utf8Of(uri.GetUserInfo()), c.user);
        EXPECT_EQ(Utf8Of(uri.GetHost()), c.host);
        EXPECT_EQ(uri.GetPort(), c.port);
        EXPECT_EQ(Utf8Of(uri.GetPath()), c.path);
        EXPECT_EQ(Utf8Of(uri.GetQuery()), c.query);
        EXPECT_EQ(Utf8Of(uri.GetFragment()), c.fragment);
        if (c.composed) {
            EXPECT_EQ(Utf8Of(uri.ToString()), *c.composed);
        } else {
            // Such a value parses but has no text form that would read back the same, and the
            // error carries the path at fault.
            const Error error = Raised([&] { uri.ToString(); });
            EXPECT_EQ(error.GetCode(), 0x260004u);
            EXPECT_EQ(Utf8Of(error.GetMessage()), "Incorrect URI component has been specified.");
            EXPECT_EQ(Param16(error, "string"), c.path);
        }
    }
}

struct FailCase {
    const char* input;
    uint32_t code;
    const char* message;
    const char* parameter;  // null: only checked to be present
};

// Goes with a single unexpected symbol, which the error then carries as its parameter. The more
// general message below goes with scanner failures and ports out of range.
const char* const IncorrectSymbol = "URI is invalid: Incorrect symbol encountered.";
const char* const Invalid = "URI is invalid.";

// The large ports are chosen for their wrapped values: in 32 bits 4294967296 would become 0, and
// 4294967295 would become -1, which stands for no port. 65536 is the first number past 16 bits,
// and the longest one does not fit 64 bits either.
const FailCase FailCases[] = {
    {"", 0x260001, "URI is empty.", "<none>"},
    {"ab://1.2.3.4x/", 0x260002, IncorrectSymbol, "x"},
    {"ab://1.2.3.4.5", 0x260002, IncorrectSymbol, "."},
    {"ab://host:80x", 0x260002, IncorrectSymbol, "x"},
    {"file:/a#b#c", 0x260002, IncorrectSymbol, "#"},
    {"ab:/x y[", 0x260002, IncorrectSymbol, "["},
    {"ab://[::1]/", 0x260002, Invalid, nullptr},
    {"ab://[1]/", 0x260002, Invalid, nullptr},
    {"ab:/a%zz", 0x260002, Invalid, nullptr},
    {"ab:/a%", 0x260002, Invalid, nullptr},
    {"ab://h%zz/", 0x260002, Invalid, nullptr},
    // ports are 16-bit; larger numbers are refused instead of wrapping around
    {"ab://h:65536/", 0x260002, Invalid, "65536"},
    {"ab://h:4294967296/", 0x260002, Invalid, "4294967296"},
    {"ab://h:4294967295/", 0x260002, Invalid, "4294967295"},
    {"ab://h:99999999999999999999999/", 0x260002, Invalid, "99999999999999999999999"},
    // a decoded component must be UTF-8
    {"ab:/%C0%80", 0x260003, "Cannot convert the string while parsing URI.", nullptr},
};

TEST(Uri, RefusesBadTextsWithTheirErrors) {
    for (const FailCase& c : FailCases) {
        SCOPED_TRACE(c.input);
        // The constructor parses at once, so a bad text never yields a value.
        const Error error = Raised([&] { Common::Uri uri(Wide(c.input)); });
        EXPECT_EQ(error.GetCode(), c.code);
        EXPECT_EQ(Utf8Of(error.GetMessage()), c.message);
        // Failed conversions carry the text as a narrow parameter, the others as UTF-16. Where the
        // table has null, the text comes from the scanner, so it is enough that one of the two
        // kinds is present.
        if (c.parameter)
            EXPECT_EQ(c.code == 0x260003 ? ParamNarrow(error, "string") : Param16(error, "string"),
                      c.parameter);
        else
            EXPECT_NE(Param16(error, "string") + ParamNarrow(error, "string"), "<none><none>");
        if (c.code != 0x260003) {
            EXPECT_EQ(ParameterList(error), "string,$module");
        }
    }
}

TEST(Uri, ScannerMessageNamesTheUnexpectedCharacter) {
    // The escape breaks at the first "z", and the message has to point there.
    const Error error = Raised([] { Common::Uri uri(u"ab:/a%zz"); });
    EXPECT_NE(Param16(error, "string").find("z"), std::string::npos) << Param16(error, "string");
}

TEST(Uri, ChangedValuesAreValidatedWhenComposed) {
    Common::Uri uri(u"ab://host/x");
    // The setter takes the decoded form and stores it as given; the escape for the space appears
    // when composing.
    uri.SetPath(u"/a b");
    EXPECT_EQ(Utf8Of(uri.ToString()), "ab://host/a%20b");
    EXPECT_EQ(Utf8Of(uri.GetPath()), "/a b");

    // An empty scheme composes to an empty text, which does not parse; the value stays
    // changed, so composing again fails again.
    uri.SetScheme(u"");
    EXPECT_EQ(Raised([&] { uri.ToString(); }).GetCode(), 0x260001u);
    EXPECT_EQ(Raised([&] { uri.ToString(); }).GetCode(), 0x260001u);
    // A valid scheme repairs the value, and the path changed earlier is still in place.
    uri.SetScheme(u"ab");
    EXPECT_EQ(Utf8Of(uri.ToString()), "ab://host/a%20b");

    // A scheme that is none is composed verbatim; the validating parse reads the result as a
    // relative file path and accepts it.
    Common::Uri odd(u"ab:/x");
    odd.SetScheme(u"a_b");
    EXPECT_EQ(Utf8Of(odd.ToString()), "a_b:/x");
    EXPECT_EQ(Utf8Of(odd.GetScheme()), "a_b");

    // An unchanged value composes without a second parse.
    Common::Uri local(u"/tmp/x");
    local.SetPath(u"//x");
    // With no host, a path starting with two slashes would read back as the host "x", so composing
    // refuses it.
    EXPECT_EQ(Raised([&] { local.ToString(); }).GetCode(), 0x260004u);
}

TEST(UriParser, ScannerReadsTheGrammarDirectly) {
    // Scans one text from the start, with results cleared first. The returned parser outlives its
    // input stream, so callers may read only the results stored in it.
    auto scan = [](const std::string& text) {
        std::istringstream in(text);
        auto parser = std::make_unique<URIParser>(in);
        parser->ResetResults();
        parser->mURI(false);
        return parser;
    };
    // The scanner itself accepts an underscore in a scheme and lowers the letters. The URI class
    // takes such a text for a file path instead.
    auto parser = scan("my_SCHEME:x");
    EXPECT_EQ(Utf8Of(parser->Scheme), "my_scheme");
    EXPECT_EQ(Utf8Of(parser->Path), "x");
    // One letter is too short for a scheme here. These are the raw scanner exceptions, which the
    // URI class reports as 0x260002.
    EXPECT_THROW(scan("a:/x"), antlr::NoViableAltForCharException);
    EXPECT_THROW(scan("ab://[1]/"), antlr::MismatchedCharException);
    EXPECT_THROW(scan("ab:/a%zz"), antlr::NoViableAltForCharException);

    std::istringstream in("ab://h/p");
    URIParser stream(in);
    stream.ResetResults();
    antlr::RefToken token = stream.nextToken();
    EXPECT_EQ(token->getType(), URIParserTokenTypes::URI);
    // The token's text leaves out the "//h" part.
    EXPECT_EQ(token->getText(), "ab:/p");
    // The first token took the whole input, so nothing but the end remains.
    EXPECT_EQ(stream.nextToken()->getType(), antlr::Token::EOF_TYPE);
}

// Random mutations of valid and invalid texts: the parser must answer with a value or a
// Common::Error, never crash or let anything else out; and a value that composes must read
// back to the same text.
TEST(Uri, RandomMutationsOnlyRaiseCommonErrors) {
    const std::vector<std::string> seeds = {
        "ab://user:pw@Host:8080/p/q?x=1#f", "/tmp/a b#1", "\\\\srv\\share", "smb://s/a b",
        "file:////x", "ab://1.2.3.4/", "ab://[]/", "c:\\x", "ab:/%41%zz", "nfs://h:1/%",
    };
    // The bytes at the end are pieces of UTF-8 sequences and one byte that never occurs in UTF-8,
    // so mutated texts can be malformed.
    const std::string alphabet = "/\\:@%?#[].0123456789aAzZ_-+~ !$&'()*,;=|\"<>^`{}\x80\xC3\xA9\xFF";
    // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
    std::mt19937 random(20261212);
    for (int round = 0; round < 10000; ++round) {
        std::string text = seeds[random() % seeds.size()];
        // One to four edits, each an insertion, a removal or an overwrite.
        for (int edits = 1 + random() % 4; edits > 0; --edits) {
            // The position may equal the length. That is valid for an insertion at the end, while
            // the other two edits skip it, as there is no character there.
            const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0: text.insert(at, 1, c); break;
            case 1: if (at < text.size()) text.erase(at, 1); break;
            default: if (at < text.size()) text[at] = c; break;
            }
        }
        String wide;
        Common::Utf8ToUtf16(wide, text.data(), text.size());
        try {
            Common::Uri uri(wide);
            String composed;
            try {
                composed = uri.ToString();
            } catch (const Error& error) {
                // A value that parsed may still refuse to compose, but only with this code. The
                // round then ends, as there is no text to read back.
                ASSERT_EQ(error.GetCode(), 0x260004u) << text;
                continue;
            }
            // Parsing an empty text raises an error, so it cannot be read back.
            if (composed.empty()) continue;
            Common::Uri again(composed);
            // Compares the composed texts and not the inputs, because composing normalises: the
            // first pass may lower a host or drop a password, but the second must change nothing.
            ASSERT_EQ(Utf8Of(again.ToString()), Utf8Of(composed)) << text;
        } catch (const Error& error) {
            // The module is the upper part of the code: 0x260004 belongs to 0x26.
            ASSERT_EQ(Common::GetErrorModule(error.GetCode()), 0x26u) << text;
        } catch (...) {
            FAIL() << "unexpected exception for " << text;
        }
    }
}

// ---- "arl" URIs ----

TEST(ArlUri, MakesAndAppends) {
    // The name is coded, so "#" becomes "%23" and cannot start a fragment.
    EXPECT_EQ(Utf8Of(Core::MakeArlUri(u"objects")), "arl:/objects");
    EXPECT_EQ(Utf8Of(Core::MakeArlUri(u"a b#c")), "arl:/a%20b%23c");
    // An empty base starts a new "arl" URI.
    EXPECT_EQ(Utf8Of(Core::AppendToArlUri(u"", u"x")), "arl:/x");
    // Exactly one slash joins the parts, whether or not the base already ends with one.
    EXPECT_EQ(Utf8Of(Core::AppendToArlUri(u"arl:/a/", u"b")), "arl:/a/b");
    EXPECT_EQ(Utf8Of(Core::AppendToArlUri(u"arl:/a", u"b")), "arl:/a/b");
    // Escapes already in the base are not coded a second time: "%20" stays and does not become
    // "%2520".
    EXPECT_EQ(Utf8Of(Core::AppendToArlUri(Core::MakeArlUri(u"a b"), u"c d")), "arl:/a%20b/c%20d");
    EXPECT_EQ(Utf8Of(Core::AppendToArlUri(u"arl:", u"b")), "arl:/b");
    // The appended part is plain text, so a lone "%" is coded and not read as a broken escape.
    // Code 0 means that nothing was thrown.
    EXPECT_EQ(Raised([] { Core::AppendToArlUri(u"arl:/a", u"%"); }).GetCode(), 0u);
}

}  // namespace
