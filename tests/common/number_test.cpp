// Decimal text to numbers in the three input forms, and the two 64-bit formatters.
#include "common/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

using Common::String;

// Every integer parser of every input form, over one text.
struct AllForms {
    // The index is the input form: 0 for zero-terminated text, 1 for characters with a count, 2
    // for a 16-bit string.
    uint64_t U64[3];
    int64_t I64[3];
    uint32_t U32[3];
    int32_t I32[3];
    // In the two-element arrays index 0 is the counted form and index 1 the 16-bit string.
    uint16_t U16[2];
    int16_t I16[2];
    uint8_t U8[2];
    int8_t I8[2];
    bool B[3];
};

// Runs one text through all the parsers and gathers the results by form. The record starts zeroed,
// so a 0 in it does not tell whether the parser wrote it or left it; tests that care start from
// another value.
AllForms ParseAll(const std::string& text) {
    AllForms f{};
    // Each char becomes one 16-bit unit without decoding, which is right for the ASCII texts used
    // here.
    const String wide(text.begin(), text.end());
    const char* c = text.c_str();
    const size_t n = text.size();
    Common::TextToUInt64(c, f.U64[0]);
    Common::CharsToUInt64(c, n, f.U64[1]);
    Common::Text16ToUInt64(wide, f.U64[2]);
    Common::TextToInt64(c, f.I64[0]);
    Common::CharsToInt64(c, n, f.I64[1]);
    Common::Text16ToInt64(wide, f.I64[2]);
    Common::TextToUInt32(c, f.U32[0]);
    Common::CharsToUInt32(c, n, f.U32[1]);
    Common::Text16ToUInt32(wide, f.U32[2]);
    Common::TextToInt32(c, f.I32[0]);
    Common::CharsToInt32(c, n, f.I32[1]);
    Common::Text16ToInt32(wide, f.I32[2]);
    Common::CharsToUInt16(c, n, f.U16[0]);
    Common::Text16ToUInt16(wide, f.U16[1]);
    Common::CharsToInt16(c, n, f.I16[0]);
    Common::Text16ToInt16(wide, f.I16[1]);
    Common::CharsToUInt8(c, n, f.U8[0]);
    Common::Text16ToUInt8(wide, f.U8[1]);
    Common::CharsToInt8(c, n, f.I8[0]);
    Common::Text16ToInt8(wide, f.I8[1]);
    Common::TextToBool(c, f.B[0]);
    Common::CharsToBool(c, n, f.B[1]);
    Common::Text16ToBool(wide, f.B[2]);
    return f;
}

// Expects the same results from all three input forms.
void ExpectForms(const std::string& text, uint64_t u64, int64_t i64, bool b) {
    const AllForms f = ParseAll(text);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.U64[i], u64) << "'" << text << "' form " << i;
        EXPECT_EQ(f.I64[i], i64) << "'" << text << "' form " << i;
        // Narrower results are expected to be the 64-bit result cut down, not clamped to their own
        // range. When the signed read saturates at its maximum, the 32-bit value is therefore -1.
        EXPECT_EQ(f.U32[i], static_cast<uint32_t>(u64)) << "'" << text << "' form " << i;
        EXPECT_EQ(f.I32[i], static_cast<int32_t>(i64)) << "'" << text << "' form " << i;
        EXPECT_EQ(f.B[i], b) << "'" << text << "' form " << i;
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(f.U16[i], static_cast<uint16_t>(u64)) << "'" << text << "'";
        EXPECT_EQ(f.I16[i], static_cast<int16_t>(i64)) << "'" << text << "'";
        EXPECT_EQ(f.U8[i], static_cast<uint8_t>(u64)) << "'" << text << "'";
        EXPECT_EQ(f.I8[i], static_cast<int8_t>(i64)) << "'" << text << "'";
    }
}

TEST(Numbers, DecimalTextInEveryForm) {
    constexpr uint64_t UMax = std::numeric_limits<uint64_t>::max();
    constexpr int64_t IMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t IMin = std::numeric_limits<int64_t>::min();
    ExpectForms(" 42abc", 42, 42, true);
    ExpectForms("abc", 0, 0, false);
    ExpectForms("", 0, 0, false);
    ExpectForms("0", 0, 0, false);
    ExpectForms("+7", 7, 7, true);
    ExpectForms("0x10", 0, 0, false);  // base 10 only
    // Wide values are cut to the target width without checks.
    ExpectForms("300", 300, 300, true);
    // 70000 is 0x11170, so 16 bits keep 0x1170 = 4464 and 8 bits keep 0x70 = 112.
    ExpectForms("70000", 70000, 70000, true);
    // A minus sign is accepted by the unsigned parsers too and wraps modulo 2^64, so "-1" gives
    // the maximum.
    ExpectForms("-1", UMax, -1, true);
    // 2^64 - 200 is the maximum minus 199.
    ExpectForms("-200", UMax - 199, -200, true);
    // Out of range: the 64-bit read saturates.
    ExpectForms("99999999999999999999", UMax, IMax, true);
    // The unsigned read stays at its maximum here: a magnitude out of range saturates and is not
    // negated afterwards.
    ExpectForms("-99999999999999999999", UMax, IMin, true);
    // 2^64 - 1 still fits the unsigned type, so only the signed result saturates.
    ExpectForms("18446744073709551615", UMax, IMax, true);
    // 2^63 is the first value above the signed maximum.
    ExpectForms("9223372036854775808", 9223372036854775808ull, IMax, true);
}

TEST(Numbers, SpotChecksOfTruncation) {
    uint8_t u8 = 1;
    Common::CharsToUInt8("300", 3, u8);
    // 300 - 256 = 44.
    EXPECT_EQ(u8, 44);
    int8_t i8 = 1;
    Common::CharsToInt8("200", 3, i8);
    // 200 does not fit a signed byte; 200 - 256 = -56.
    EXPECT_EQ(i8, -56);
    uint64_t u64 = 0;
    Common::TextToUInt64("-1", u64);
    EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
}

TEST(Numbers, CountedPiecesReadAtMost63Characters) {
    uint64_t value = 1;
    // Only the counted part is read, even within a longer text.
    Common::CharsToUInt64("12345", 3, value);
    EXPECT_EQ(value, 123u);
    Common::CharsToUInt64("12345", 0, value);
    EXPECT_EQ(value, 0u);
    // The literal is split because "\045" would be read as one octal escape. The count of 5
    // includes the zero character, and the number ends there.
    Common::CharsToUInt64("12\0" "45", 5, value);
    EXPECT_EQ(value, 12u);
    // 63 spaces push the digits out of the piece; 62 leave one digit in it.
    Common::CharsToUInt64((std::string(63, ' ') + "7").c_str(), 64, value);
    EXPECT_EQ(value, 0u);
    Common::CharsToUInt64((std::string(62, ' ') + "78").c_str(), 64, value);
    EXPECT_EQ(value, 7u);
    // 100 digits: the first 63 (all nines here) saturate; with leading zeros the 63rd digit is
    // the last one read.
    Common::CharsToUInt64(std::string(100, '9').c_str(), 100, value);
    EXPECT_EQ(value, std::numeric_limits<uint64_t>::max());
    // 62 zeros and the 5 fill the 63 characters; reading one more would give 56.
    const std::string zeros = std::string(62, '0') + "5" + std::string(37, '6');
    Common::CharsToUInt64(zeros.c_str(), zeros.size(), value);
    EXPECT_EQ(value, 5u);
    // A null pointer gives 0 whatever the count, and the 5 left from the check above shows that
    // the 0 is really written.
    Common::CharsToUInt64(nullptr, 10, value);
    EXPECT_EQ(value, 0u);
}

TEST(Numbers, Text16IsNarrowedBytewise) {
    uint32_t value = 1;
    // U+0131 narrows to 0x31, "1": only the low byte counts.
    Common::Text16ToUInt32(u"\u0131\u0132", value);
    EXPECT_EQ(value, 12u);
    // Arabic-Indic digits narrow to "ab", which holds no number.
    Common::Text16ToUInt32(u"\u0661\u0662", value);
    EXPECT_EQ(value, 0u);
    // The explicit length keeps the embedded zero in the string, so the parser itself has to stop
    // there.
    Common::Text16ToUInt32(String(u"12\0" "34", 5), value);
    EXPECT_EQ(value, 12u);
    // The arguments after the text are a start position and a count: from index 2, three units are
    // "123".
    Common::Text16ToUInt32At(u"ab1234cd", 2, 3, value);
    EXPECT_EQ(value, 123u);
    // A count beyond the end is clipped: the piece is "34cd", which reads as 34.
    Common::Text16ToUInt32At(u"ab1234cd", 4, 100, value);
    EXPECT_EQ(value, 34u);
    // A start beyond the end counts as an empty piece and writes 0 over the earlier 34.
    Common::Text16ToUInt32At(u"ab12", 9, 3, value);
    EXPECT_EQ(value, 0u);
}

// Unlike the integer parsers, which write 0, the double parsers leave the output alone when the
// text holds no number. The same variable runs through the whole test, so each check of an
// unchanged value depends on the step before it.
TEST(Numbers, Doubles) {
    double value = 2.5;
    Common::TextToDouble("abc", value);
    EXPECT_EQ(value, 2.5);
    Common::TextToDouble("", value);
    EXPECT_EQ(value, 2.5);
    Common::TextToDouble(nullptr, value);
    EXPECT_EQ(value, 2.5);
    Common::TextToDouble("1e3", value);
    EXPECT_EQ(value, 1000.0);
    Common::TextToDouble("  -0.25xyz", value);
    EXPECT_EQ(value, -0.25);
    // Only "3.7" lies within the count.
    Common::CharsToDouble("3.75", 3, value);
    EXPECT_EQ(value, 3.7);
    Common::Text16ToDouble(u"x1", value);
    EXPECT_EQ(value, 3.7);
    Common::Text16ToDouble(u"6.5", value);
    EXPECT_EQ(value, 6.5);
}

TEST(Numbers, Formatting) {
    EXPECT_EQ(Common::UInt64ToText(0), "0");
    EXPECT_EQ(Common::UInt64ToText(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(Common::UInt64ToHexText(255), "0xff");
    EXPECT_EQ(Common::UInt64ToHexText(0), "0x0");
    EXPECT_EQ(Common::UInt64ToHexText(std::numeric_limits<uint64_t>::max()), "0xffffffffffffffff");
}

// Sixteen digits where they read back, seventeen where they do not; every finite double comes
// back from its text unchanged.
TEST(Numbers, DoubleToTextReadsBackTheSameDouble) {
    // Rounded to sixteen digits, 0.1 + 0.2 would read back as 0.3, so it needs the seventeenth;
    // one third already reads back from sixteen. Comparing text also covers the sign of -0.0 and
    // NaN, which number equality cannot check.
    const struct {
        double Value;
        const char* Text;
    } cases[] = {
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e20, "1e+20"},
        {-2.5e-300, "-2.5e-300"},
        {0.0, "0"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "4.940656458412465e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::DoubleToText(c.Value), c.Text) << c.Text;

    // A fixed start makes each run try the same values. It must not be zero, as the shifts and
    // XORs below would then yield zero forever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double value;
        // Taking the bits as a double reaches all magnitudes and both signs, where converting the
        // integer would give only large positive values.
        std::memcpy(&value, &state, sizeof value);
        // Random bits can form infinities and NaN; a NaN would fail the comparison below, as it is
        // unequal even to itself.
        if (!std::isfinite(value))
            continue;
        const std::string text = Common::DoubleToText(value);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        // The longest form has a sign, 17 digits, a point and a five-character exponent such as
        // "e-308": 1 + 17 + 1 + 5 = 24.
        ASSERT_LE(text.size(), 24u);
    }
}

}  // namespace
