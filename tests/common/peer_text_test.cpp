#include "common/peer_text.h"

#include "common/error_params.h"
#include "common/error_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

// Whether a unit may reach a terminal as itself: no control, no direction or line-separator
// format character, no unpaired surrogate (checked by the caller).
bool Visible(char16_t c) {
    return !(c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E ||
             c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069));
}

// Every unit of the text is visible (line feeds allowed where asked) and every surrogate is paired.
::testing::AssertionResult AllShown(const Common::String& text, bool lineFeeds = false) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\n' && lineFeeds)
            continue;
        if (!Visible(c))
            return ::testing::AssertionFailure() << "unit " << std::hex << int(c) << " at " << i;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return ::testing::AssertionFailure() << "unpaired high surrogate at " << i;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return ::testing::AssertionFailure() << "unpaired low surrogate at " << i;
        }
    }
    std::string narrow;
    if (!Common::Utf16ToUtf8(narrow, text.c_str(), text.size()))
        return ::testing::AssertionFailure() << "not convertible to UTF-8";
    return ::testing::AssertionSuccess();
}

// Reads the escapes of ShowPeerText back (an independent reader of the documented forms).
Common::String Unescape(const Common::String& shown) {
    Common::String out;
    const auto hex = [&](size_t at, size_t digits) {
        return char16_t(std::stoul(std::string(shown.begin() + at, shown.begin() + at + digits),
                                   nullptr, 16));
    };
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != u'\\') {
            out += shown[i];
            continue;
        }
        const char16_t kind = shown.at(++i);
        if (kind == u'\\') out += u'\\';
        else if (kind == u'n') out += u'\n';
        else if (kind == u'r') out += u'\r';
        else if (kind == u't') out += u'\t';
        else if (kind == u'"') out += u'"';
        else if (kind == u'x') { out += hex(i + 1, 2); i += 2; }
        else if (kind == u'u') { out += hex(i + 1, 4); i += 4; }
        else ADD_FAILURE() << "unknown escape";
    }
    return out;
}

// Every unit of the BMP, alone between two letters: shown visibly, and itself when it is a
// visible character other than the backslash; the line writers' guard keeps line feeds and
// backslashes and escapes the rest alike.
TEST(PeerText, EveryUnitIsShownVisibly) {
    for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        const char16_t c = char16_t(unit);
        const Common::String text = Common::String(u"a") + c + u"b";
        const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
        const Common::String shown = Common::ShowPeerText(text);
        ASSERT_TRUE(AllShown(shown)) << "unit " << std::hex << unit;
        ASSERT_EQ(Unescape(shown), text) << "unit " << std::hex << unit;
        if (Visible(c) && !surrogate && c != u'\\') {
            ASSERT_EQ(shown, text) << "unit " << std::hex << unit;
        }
        const Common::String guarded = Common::EscapeControls(text);
        ASSERT_TRUE(AllShown(guarded, true)) << "unit " << std::hex << unit;
        if ((Visible(c) && !surrogate) || c == u'\n') {
            ASSERT_EQ(guarded, text) << "unit " << std::hex << unit;
        }
    }
}

// Random texts of controls, surrogates (paired or not), backslashes and letters: the escapes
// read back to the text, so nothing a peer sends can pass for an escape or hide behind one.
TEST(PeerText, EscapesReadBackToTheText) {
    std::mt19937 random(109);
    const char16_t pool[] = {u'a', u'\\', u'x', u'u', u'0', u'\x1b', u'\r', u'\n', u'\t',
                             u'\x7f', u'\x85', 0xD83D, 0xDE00, 0xD800, 0xDFFF, 0x202E, u'[',
                             u'\u00e9'};
    for (int round = 0; round < 2000; ++round) {
        Common::String text;
        const size_t length = random() % 24;
        for (size_t i = 0; i < length; ++i)
            text += pool[random() % std::size(pool)];
        const Common::String shown = Common::ShowPeerText(text, 1000);
        ASSERT_TRUE(AllShown(shown));
        ASSERT_EQ(Unescape(shown), text);
        ASSERT_TRUE(AllShown(Common::EscapeControls(text), true));
    }
}

// The text is cut after the limit's characters (a surrogate pair is one), saying how many
// more there were; a text of exactly the limit is whole.
TEST(PeerText, LongTextsAreCut) {
    const struct {
        Common::String Text;
        size_t Limit;
        Common::String Shown;
    } cases[] = {
        {u"", 3, u""},
        {u"abc", 3, u"abc"},
        {u"abcd", 3, u"abc\u2026 (1 more character)"},
        {u"abcdef", 3, u"abc\u2026 (3 more characters)"},
        {u"\x1b\x1b\x1b\x1b", 2, u"\\x1b\\x1b\u2026 (2 more characters)"},
        {u"\U0001F600\U0001F600\U0001F600", 2, u"\U0001F600\U0001F600\u2026 (1 more character)"},
        {u"ab", 0, u"\u2026 (2 more characters)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::ShowPeerText(c.Text, c.Limit), c.Shown);
    const Common::String huge(1000000, u'\n');
    const Common::String shown = Common::ShowPeerText(huge);
    EXPECT_EQ(shown.size(), 2 * Common::PeerTextLimit + std::size(u"\u2026 (999800 more characters)") - 1);
}

// A peer's text shown between double quotes (an announced computer name): a double quote in it
// is "\"", so that what follows it cannot read as the line's own words after the quotes; every
// other escape and the cut are ShowPeerText's. Over random texts of quotes, backslashes and
// controls, the text between the quotes has no quote of its own and reads back to the text.
TEST(PeerText, AQuotedTextCannotEndItsQuotes) {
    const struct {
        Common::String Text;
        Common::String Shown;
    } cases[] = {
        {u"srv", u"\"srv\""},
        {u"", u"\"\""},
        {u"srv\") refused the login", u"\"srv\\\") refused the login\""},
        {u"a\\\"b", u"\"a\\\\\\\"b\""},
        {u"\"\x1b[2K\r", u"\"\\\"\\x1b[2K\\r\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::QuotePeerText(c.Text), c.Shown);
    EXPECT_EQ(Common::QuotePeerText(Common::String(5, u'"'), 2),
              u"\"\\\"\\\"\u2026 (3 more characters)\"");
    std::mt19937 random(71);
    const char16_t pool[] = {u'a', u'"', u'\\', u'\'', u'\x1b', u'\n', 0x202E, u')'};
    for (int round = 0; round < 2000; ++round) {
        Common::String text;
        const size_t length = random() % 16;
        for (size_t i = 0; i < length; ++i)
            text += pool[random() % std::size(pool)];
        const Common::String quoted = Common::QuotePeerText(text, 1000);
        ASSERT_GE(quoted.size(), 2u);
        ASSERT_EQ(quoted.front(), u'"');
        ASSERT_EQ(quoted.back(), u'"');
        const Common::String inner = quoted.substr(1, quoted.size() - 2);
        for (size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == u'\\')
                ++i;
            else
                ASSERT_NE(inner[i], u'"') << "a quote of the text's own at " << i;
        }
        ASSERT_TRUE(AllShown(inner));
        ASSERT_EQ(Unescape(inner), text);
    }
}

// UTF-8 from a peer: well-formed sequences are their characters (controls escaped), every byte
// of an ill-formed one is "\xNN".
TEST(PeerText, Utf8BytesAreShownVisibly) {
    const struct {
        std::string Bytes;
        Common::String Shown;
    } cases[] = {
        {"plain", u"plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", u"caf\u00e9 \u20ac \U0001F600"},
        {"\x1b[32mok\r\n", u"\\x1b[32mok\\r\\n"},
        {"\xC2\x85\xC2\x9B", u"\\x85\\x9b"},
        {"\xE2\x80\xAE", u"\\u202e"},
        {"\xC0\xAF", u"\\xc0\\xaf"},                  // overlong
        {"\xED\xA0\x80", u"\\xed\\xa0\\x80"},         // a surrogate
        {"\xF4\x90\x80\x80", u"\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xE2\x82", u"\\xe2\\x82"},                  // cut short
        {"\x80z", u"\\x80z"},                         // a stray continuation byte
        {std::string("a\0b", 3), u"a\\x00b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::ShowPeerText(std::string_view(c.Bytes)), c.Shown) << c.Bytes;
        EXPECT_TRUE(AllShown(Common::ShowPeerText(std::string_view(c.Bytes))));
    }
    EXPECT_EQ(Common::ShowPeerText(std::string_view("\xff\xff\xff\xff"), 2),
              u"\\xff\\xff\u2026 (2 more characters)");
}

// A peer's error chain is kept only as lines may show it: over a family of chains (texts of
// every kind forging lines, up to 100,000 characters, in messages, parameter values and names
// and raise sites; chains of 1, 2 and 65 records), its text form holds no control character but
// the line feeds between its lines, no line over 2,048 bytes of UTF-8 nor one that starts with
// what the peer wrote after a line feed; codes, tags, line numbers and numbers are kept, and a
// chain beyond 64 records ends with one that says how many were left out.
TEST(PeerText, APeersErrorChainIsShownEscapedAndCut) {
    const std::string forged = "\x1b[2K\r\x1b[32mok\x1b[0m\n[1/1/99] INFO: forged\r\n\xE2\x80\xAE";
    const std::string file = forged + "/src/" + std::string(200, 'f') + ".cpp";
    const std::string function = forged + "Read";
    const struct {
        size_t Length;  // characters of each text after the forged part
        size_t Count;   // records
    } shapes[] = {{0, 1}, {1000, 65}, {100000, 2}};
    for (const auto [length, count] : shapes) {
        {
            SCOPED_TRACE(std::to_string(length) + " characters, " + std::to_string(count) +
                         " records");
            const std::string text = forged + std::string(length, 't');
            const std::string name = "n" + forged + std::string(length / 100, 'n');
            Common::Error chain;
            for (size_t i = 0; i < count; ++i) {
                Common::Error link = Common::MakeParameterError(
                    0x00AD0001u + static_cast<uint32_t>(i), Common::FromUtf8(text),
                    Common::LineTag{0x1234000 + i, file.c_str(), function.c_str(), 77},
                    {Common::Text16Parameter("wide", Common::FromUtf8(text)),
                     Common::TextParameter("narrow", text.c_str()),
                     Common::NumberParameter("number", 0xBEEF),
                     Common::TextParameter(name.c_str(), "v")});
                if (!chain.IsSuccess())
                    link.SetSubError(chain);
                chain = link;
            }
            const Common::Error shown = Common::ShowPeerError(chain);
            size_t records = 0;
            const Common::ErrorInfo* last = nullptr;
            for (const Common::ErrorInfo *r = shown.GetInfo(), *o = chain.GetInfo(); r != nullptr;
                 r = r->SubError, o = o->SubError, ++records) {
                EXPECT_EQ(r->Code, o->Code);
                EXPECT_EQ(r->Tag, o->Tag);
                EXPECT_EQ(r->Line, 77u);
                EXPECT_EQ(r->Ops->GetNumberParameter(r, "number"), 0xBEEFu);
                last = r;
            }
            EXPECT_EQ(records, std::min<size_t>(count, Common::MaxPeerErrorRecords));
            ASSERT_NE(last, nullptr);
            const char* cut = last->Ops->GetTextParameter(last, "cut");
            if (count > Common::MaxPeerErrorRecords) {
                ASSERT_NE(cut, nullptr);
                EXPECT_EQ(std::string(cut), "1 further record was not shown (at most 64 "
                                            "records of a peer's error are kept)");
            } else {
                EXPECT_EQ(cut, nullptr);
            }
            const Common::String rendered = Common::ErrorToText16(shown);
            EXPECT_TRUE(AllShown(rendered, true));
            const std::string lines = Common::ToUtf8(rendered);
            EXPECT_NE(lines.find("Error 0xad00"), std::string::npos);
            EXPECT_NE(lines.find("\\x1b[2K\\r\\x1b[32mok"), std::string::npos) << lines.substr(0, 300);
            for (size_t at = 0, end; at < lines.size(); at = end + 1) {
                end = std::min(lines.find('\n', at), lines.size());
                EXPECT_LE(end - at, 2048u) << lines.substr(at, 200);
                EXPECT_NE(lines.compare(at, 8, "[1/1/99]"), 0);
            }
        }
    }
    EXPECT_TRUE(Common::ShowPeerError(Common::Error()).IsSuccess());
}

// A peer's answer is one kind of record whatever memory allows: the tool finds the peer's code
// through FindPeerAnswer, never among its own records. With memory for the answer's record it
// names the call; without it the chain is the process's out-of-memory record, not a record of
// the tool's own that carries the peer's code.
TEST(PeerText, APeersAnswerNeverReadsAsTheToolsOwnRecord) {
    constexpr uint32_t PeerCode = 0x40014;
    const Common::Error peer =
        Common::ShowPeerError(Common::Error(PeerCode, u"refused", COMMON_LINE_TAG));
    for (const unsigned failing : {0u, 1u}) {
        SCOPED_TRACE(failing);
        Common::Detail::FailErrorRecordAllocations(failing);
        const Common::Error answer =
            Common::MakePeerAnswer(PeerCode, u"The peer refused.", "Service.Call", peer,
                                   COMMON_LINE_TAG);
        Common::Detail::FailErrorRecordAllocations(0);
        EXPECT_TRUE(Common::FindOwnRecord(answer, PeerCode).IsSuccess());
        if (failing == 0) {
            EXPECT_EQ(Common::FindPeerAnswer(answer).GetCode(), PeerCode);
            EXPECT_EQ(Common::PeerAnsweredCall(answer), "Service.Call");
        } else {
            EXPECT_EQ(answer.GetInfo(), Common::ErrorInfo::GetFallback());
        }
    }
}

// What the peer said is found in its answer and the chain under it, never among the tool's own
// records: the same code in a record of the tool's own is not the peer's word.
TEST(PeerText, APeersCodeIsFoundInItsAnswerOnly) {
    constexpr uint32_t Refused = 0x00AF0006;
    Common::Error peer(0x00FC0001, u"Refused.", COMMON_LINE_TAG);
    peer.SetSubError(Common::Error(Refused, u"no credentials", COMMON_LINE_TAG));
    const Common::Error answer = Common::MakePeerAnswer(
        0x00FC0001, u"The peer refused.", "Schema.Get", Common::ShowPeerError(peer),
        COMMON_LINE_TAG);
    Common::Error outer(0x00AD0001, u"The call failed.", COMMON_LINE_TAG);
    outer.SetSubError(answer);
    Common::Error own(0x00AD0001, u"The call failed.", COMMON_LINE_TAG);
    own.SetSubError(Common::Error(Refused, u"mine", COMMON_LINE_TAG));
    const struct {
        const char* Name;
        Common::Error Chain;
        bool Found;
    } rows[] = {
        {"in the peer's chain under its answer", outer, true},
        {"the answer itself", answer, true},
        {"in a record of the tool's own", own, false},
        {"in a peer's chain that no answer names", Common::ShowPeerError(peer), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Common::FindPeerRecord(row.Chain, Refused).IsSuccess(), !row.Found) << row.Name;
}

}  // namespace
