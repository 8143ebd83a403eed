/*
 * Checks that file names, which are plain bytes, survive conversion to UTF-16 and back, and that
 * identifiers share their records. Bytes that are not valid UTF-8 travel as characters from U+F880
 * to U+F8FF, and the way back restores them. The identifier test compares record pointers to see
 * when two objects use the same record.
 */
#include "file/file_name.h"

#include "file/file_identifier.h"
#include "file_test_util.h"

#include <gtest/gtest.h>
#include <random>

using namespace FileTest;

namespace {

TEST(FileNameConverter, UndecodableBytesBecomePrivateUseEscapesAndBack) {
    // The ICU default code page of this process is UTF-8.
    const char name[] = {'f', '\xFF', 0};
    Common::String text = FileNameToText16(name);
    // The escape is 0xF800 plus the byte: 0xFF becomes 0xF8FF.
    EXPECT_EQ(text, (Common::String{u'f', 0xF8FF}));
    EXPECT_EQ(Text16ToFileName(text.c_str()), std::string("f\xFF"));
}

TEST(FileNameConverter, ConvertsValidText) {
    const struct {
        const char* Bytes;
        const char16_t* Text;
    } cases[] = {
        {"plain.txt", u"plain.txt"},
        {"", u""},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bytes);
        EXPECT_EQ(FileNameToText16(c.Bytes), Common::String(c.Text));
        EXPECT_EQ(Text16ToFileName(c.Text), std::string(c.Bytes));
    }
}

TEST(FileNameConverter, EveryByteStringSurvivesTheRoundTrip) {
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(20261212);
    const std::string samples[] = {
        "\xC3",                  // truncated sequence at the end
        "\xC3(",                 // lead byte followed by ASCII
        "\xED\xA0\x80",          // encoded surrogate
        "\xC0\xAF",              // overlong slash
        "\xF4\x90\x80\x80",      // beyond U+10FFFF
        "a\xE2\xEF\xA2\x80z",    // stray lead byte before an escape character
    };
    for (const std::string& bytes : samples) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(Text16ToFileName(FileNameToText16(bytes.c_str()).c_str()), bytes);
    }
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(1 + random() % 12, 'x');
        // Values run from 1 to 255; a zero byte would end the C string early and make the
        // comparison fail.
        for (char& b : bytes)
            b = static_cast<char>(1 + random() % 255);
        Common::String text = FileNameToText16(bytes.c_str());
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(Text16ToFileName(text.c_str()), bytes);
    }
}

// A name that really holds one of the escape characters must not come back as another name.
TEST(FileNameConverter, EncodedEscapeCharactersKeepTheirBytes) {
    const std::string apple = "\xEF\xA3\xBF.txt";  // U+F8FF written as UTF-8
    Common::String text = FileNameToText16(apple.c_str());
    // Valid UTF-8 is escaped byte by byte here: EF, A3, BF become F8EF, F8A3, F8BF. Decoded as
    // U+F8FF instead, the name would come back as the single byte 0xFF.
    EXPECT_EQ(text, (Common::String{0xF8EF, 0xF8A3, 0xF8BF, u'.', u't', u'x', u't'}));
    EXPECT_EQ(Text16ToFileName(text.c_str()), apple);
}

TEST(FileNameConverter, TextTheCodePageCannotHoldGivesNothing) {
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    // One unpaired surrogate empties the whole result; the letters around it are not returned as a
    // shortened name.
    EXPECT_EQ(Text16ToFileName(lone), "");
    EXPECT_EQ(Text16ToFileName(nullptr), "");
    EXPECT_EQ(FileNameToText16(nullptr), u"");
    // Escapes mixed with ordinary non-ASCII text.
    const char16_t mixed[] = {0x00E9, 0xF880, u'x', 0};
    // U+00E9 is encoded as C3 A9, while the escape 0xF880 gives back the single byte 0x80.
    EXPECT_EQ(Text16ToFileName(mixed), std::string("\xC3\xA9\x80x"));
}

TEST(FileIdentifier, SharesRecordsAndKeepsRawBytes) {
    the_identifier empty1(nullptr, nullptr, 0);
    the_identifier empty2(u"", nullptr, 0);
    // A null name and an empty name, both without raw bytes, lead to one common record.
    EXPECT_EQ(empty1.GetRecord(), empty2.GetRecord());
    EXPECT_EQ(empty1.GetRawName(), nullptr);
    EXPECT_EQ(Common::String(empty1.GetName()), u"");

    // The size counts the closing zero: one byte plus the terminator is 2. Raw bytes alone are
    // enough to need a separate record.
    the_identifier rawOnly(u"", "\xFF", 2);
    EXPECT_NE(rawOnly.GetRecord(), empty1.GetRecord());
    EXPECT_STREQ(rawOnly.GetRawName(), "\xFF");

    auto named = std::make_unique<the_identifier>(u"n\u00E9", "n\xC3\xA9", 4);
    auto clone = Own(named->Clone());
    auto* copy = dynamic_cast<the_identifier*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetRecord(), named->GetRecord());
    named.reset();  // the clone keeps the record alive
    EXPECT_EQ(Common::String(copy->GetName()), u"n\u00E9");
    EXPECT_STREQ(copy->GetRawName(), "n\xC3\xA9");
}

}  // namespace
