// The stored text forms of registry values and their parsing.
#include "support/temp_dir.h"
#include "xml/registry/registry_value_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using Common::RegistryValue;
using Common::String;

namespace {

TEST(RegistryValueText, TextFormsOfEveryType) {
    using Common::Registry::RegistryTypeName;
    using Common::Registry::RegistryValueText;
    struct Case {
        RegistryValue Value;
        const char16_t* Type;
        const char16_t* Text;
    };
    // List items are joined by line feeds. The four bytes show the base64 alphabet and padding: FB
    // FF 00 becomes "+/8A" and the single 61 left over becomes "YQ==". A typed binary puts its
    // type before the semicolon as eight capital hexadecimal digits, padded with zeros.
    const Case cases[] = {
        {String(u"a \"b\" c"), u"TString", u"a \"b\" c"},
        {std::vector<String>{u"x", u""}, u"TMultiString", u"x\n"},
        {std::vector<String>{u"x", u"y"}, u"TMultiString", u"x\ny"},
        {uint32_t{4294967295u}, u"Tdword", u"4294967295"},
        {uint64_t{18446744073709551615ull}, u"Tqword", u"18446744073709551615"},
        {std::vector<uint8_t>{}, u"TBinaryValue", u""},
        {std::vector<uint8_t>{0xFB, 0xFF, 0x00, 0x61}, u"TBinaryValue", u"+/8AYQ=="},
        {Common::RegistryTypedBinary{0x1A, {}}, u"TTypedBinaryValue", u"0000001A;"},
        {Common::RegistryTypedBinary{0xDEADBEEF, {1, 2, 3}}, u"TTypedBinaryValue",
         u"DEADBEEF;AQID"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegistryTypeName(c.Value), c.Type);
        EXPECT_EQ(RegistryValueText(c.Value), c.Text);
        RegistryValue back;
        ASSERT_EQ(Common::Registry::ParseRegistryValue(c.Type, c.Text, back).GetCode(), 0u);
        // The one form that does not come back unchanged: a final line feed is read as the end of
        // "x", so the empty last item is lost.
        if (String(c.Text) == u"x\n")
            EXPECT_TRUE(back == RegistryValue(std::vector<String>{u"x"}));
        else
            EXPECT_TRUE(back == c.Value);
    }
}

TEST(RegistryValueText, BinaryFormAgreesWithBase64Command) {
    // Since 7 is odd, the first 256 steps already yield each byte value once. 301 is 3 * 100 + 1,
    // so the last group holds one byte and needs padding.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 301; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 7 + 3));
    TestSupport::TempDir dir;
    {
        // The scope closes the stream, so that the command finds all the bytes in the file.
        std::ofstream out(dir.File("bytes"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
    // The option -w0 turns off line breaks, which the stored form does not have.
    ASSERT_EQ(std::system(("base64 -w0 " + dir.File("bytes") + " > " + dir.File("b64")).c_str()),
              0);
    const std::string expected = TestSupport::TempDir::Read(dir.File("b64"));
    EXPECT_EQ(Common::ToUtf8(Common::Registry::RegistryValueText(bytes)), expected);
}

TEST(RegistryValueText, ParsingRefusals) {
    struct Case {
        const char16_t* Type;
        const char16_t* Text;
        uint32_t Code;
    };
    // Numbers allow no trailing characters, no sign and nothing above the range: 4294967296 is one
    // more than 32 bits hold. Base64 must be padded and end at its padding, the type prefix has
    // exactly eight hexadecimal digits, and type names are case-sensitive.
    const Case cases[] = {
        {u"Tdword", u"42 ", Common::ErrorRegistryReadValue},
        {u"Tdword", u"-1", Common::ErrorRegistryReadValue},
        {u"Tdword", u"4294967296", Common::ErrorRegistryReadValue},
        {u"Tdword", u"", Common::ErrorRegistryReadValue},
        {u"Tqword", u"1x", Common::ErrorRegistryReadValue},
        {u"TBinaryValue", u"AQI", Common::ErrorRegistryReadValue},
        {u"TBinaryValue", u"AQ==AQ==", Common::ErrorRegistryReadValue},
        {u"TTypedBinaryValue", u"1A;", Common::ErrorRegistryReadValue},
        {u"TTypedBinaryValue", u"0000001AX;", Common::ErrorRegistryReadValue},
        {u"TTypedBinaryValue", u"0000001G;", Common::ErrorRegistryReadValue},
        {u"tdword", u"1", Common::ErrorRegistryValueType},
        {u"", u"1", Common::ErrorRegistryValueType},
    };
    for (const Case& c : cases) {
        // Preset so that a refused parse can be seen to leave the output as it was.
        RegistryValue value = String(u"kept");
        EXPECT_EQ(Common::Registry::ParseRegistryValue(c.Type, c.Text, value).GetCode(), c.Code)
            << Common::ToUtf8(c.Type) << " " << Common::ToUtf8(c.Text);
        EXPECT_TRUE(value == RegistryValue(String(u"kept")));
    }
    RegistryValue value;
    // A space before the number is accepted, unlike the one after it among the refusals above.
    EXPECT_EQ(Common::Registry::ParseRegistryValue(u"Tdword", u" 42", value).GetCode(), 0u);
    EXPECT_TRUE(value == RegistryValue(uint32_t{42}));
    // Empty text is a list of one empty string, not an empty list.
    EXPECT_EQ(Common::Registry::ParseRegistryValue(u"TMultiString", u"", value).GetCode(), 0u);
    EXPECT_TRUE(value == RegistryValue(std::vector<String>{u""}));
    // The text between the first and the last quote is taken, so inner quotes stay; with a single
    // quote there is no pair and the text is returned whole.
    EXPECT_EQ(Common::Registry::UnquoteRegistryText(u"x\"a\"b\"y"), u"a\"b");
    EXPECT_EQ(Common::Registry::UnquoteRegistryText(u"\"42"), u"\"42");
}

}  // namespace
