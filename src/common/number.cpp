/*
 * Converts text to numbers and numbers to text. The parsers bring their input into a terminated
 * char string, through Piece for counted text and Narrow for 16-bit text, and then share
 * ReadUnsigned, ReadSigned or ReadDouble. Integer results are cast to the target width afterwards.
 * No error is reported: integers without digits read as 0, while an unreadable double leaves the
 * output as it was.
 */
#include "common/number.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Common {
namespace {

// strtoull skips leading white space, stops at the first character that is no digit and returns
// the largest 64-bit value on overflow. It also accepts a minus sign and negates modulo 2^64, so
// "-1" gives 2^64 - 1.
uint64_t ReadUnsigned(const char* text) { return text ? std::strtoull(text, nullptr, 10) : 0; }
// Overflow stops at the smallest or largest int64_t.
int64_t ReadSigned(const char* text) { return text ? std::strtoll(text, nullptr, 10) : 0; }

// Goes through a local value so that out changes only when a number was read.
void ReadDouble(const char* text, double& out) {
    double value = 0;
    if (text && std::sscanf(text, "%lf", &value) == 1)
        out = value;
}

// A counted piece copied into a terminated buffer: at most 63 characters, ending early at a NUL.
class Piece {
public:
    // The limit is tested before text[n] is read, so nothing beyond length is touched. Of 100
    // characters 63 are kept, and the NUL goes into Buffer[63]. A null text becomes the empty
    // text.
    Piece(const char* text, size_t length) {
        size_t n = 0;
        if (text) {
            const size_t limit = std::min(length, sizeof Buffer - 1);
            while (n < limit && text[n])
                ++n;
            std::copy(text, text + n, Buffer);
        }
        Buffer[n] = '\0';
    }
    const char* Text() const { return Buffer; }

private:
    char Buffer[64];
};

// The text up to its first 0 unit, each unit cut to its low byte.
std::string Narrow(const String& text) {
    // For example, the unit 0x0131 is cut to 0x31 and reads as the digit 1.
    std::string out;
    for (char16_t unit : text) {
        if (unit == 0)
            break;
        out.push_back(static_cast<char>(unit & 0xFF));
    }
    return out;
}

}  // namespace

void TextToBool(const char* text, bool& out) { out = ReadUnsigned(text) != 0; }
void TextToUInt32(const char* text, uint32_t& out) {
    out = static_cast<uint32_t>(ReadUnsigned(text));
}
void TextToUInt64(const char* text, uint64_t& out) { out = ReadUnsigned(text); }
void TextToInt32(const char* text, int32_t& out) { out = static_cast<int32_t>(ReadSigned(text)); }
void TextToInt64(const char* text, int64_t& out) { out = ReadSigned(text); }
void TextToDouble(const char* text, double& out) { ReadDouble(text, out); }

// The temporary Piece lives until the end of the full statement, so the pointer from Text() stays
// valid during the call; the other counted parsers rely on the same rule.
void CharsToBool(const char* text, size_t length, bool& out) {
    TextToBool(Piece(text, length).Text(), out);
}
// The cast keeps the low 8 bits: "300" gives 300 - 256 = 44.
void CharsToUInt8(const char* text, size_t length, uint8_t& out) {
    out = static_cast<uint8_t>(ReadUnsigned(Piece(text, length).Text()));
}
void CharsToUInt16(const char* text, size_t length, uint16_t& out) {
    out = static_cast<uint16_t>(ReadUnsigned(Piece(text, length).Text()));
}
void CharsToUInt32(const char* text, size_t length, uint32_t& out) {
    out = static_cast<uint32_t>(ReadUnsigned(Piece(text, length).Text()));
}
void CharsToUInt64(const char* text, size_t length, uint64_t& out) {
    out = ReadUnsigned(Piece(text, length).Text());
}
void CharsToInt8(const char* text, size_t length, int8_t& out) {
    out = static_cast<int8_t>(ReadSigned(Piece(text, length).Text()));
}
void CharsToInt16(const char* text, size_t length, int16_t& out) {
    out = static_cast<int16_t>(ReadSigned(Piece(text, length).Text()));
}
void CharsToInt32(const char* text, size_t length, int32_t& out) {
    out = static_cast<int32_t>(ReadSigned(Piece(text, length).Text()));
}
void CharsToInt64(const char* text, size_t length, int64_t& out) {
    out = ReadSigned(Piece(text, length).Text());
}
void CharsToDouble(const char* text, size_t length, double& out) {
    ReadDouble(Piece(text, length).Text(), out);
}

// The narrowed string is not limited to 63 characters, unlike the counted parsers.
void Text16ToBool(const String& text, bool& out) { TextToBool(Narrow(text).c_str(), out); }
void Text16ToUInt8(const String& text, uint8_t& out) {
    out = static_cast<uint8_t>(ReadUnsigned(Narrow(text).c_str()));
}
void Text16ToUInt16(const String& text, uint16_t& out) {
    out = static_cast<uint16_t>(ReadUnsigned(Narrow(text).c_str()));
}
void Text16ToUInt32(const String& text, uint32_t& out) {
    out = static_cast<uint32_t>(ReadUnsigned(Narrow(text).c_str()));
}
void Text16ToUInt64(const String& text, uint64_t& out) {
    out = ReadUnsigned(Narrow(text).c_str());
}
void Text16ToInt8(const String& text, int8_t& out) {
    out = static_cast<int8_t>(ReadSigned(Narrow(text).c_str()));
}
void Text16ToInt16(const String& text, int16_t& out) {
    out = static_cast<int16_t>(ReadSigned(Narrow(text).c_str()));
}
void Text16ToInt32(const String& text, int32_t& out) {
    out = static_cast<int32_t>(ReadSigned(Narrow(text).c_str()));
}
void Text16ToInt64(const String& text, int64_t& out) { out = ReadSigned(Narrow(text).c_str()); }
void Text16ToDouble(const String& text, double& out) { ReadDouble(Narrow(text).c_str(), out); }

// start and length count characters of the narrowed text: "12345" with start 1 and length 3 gives
// 234. A start at or past the end gives 0, and testing it first keeps narrow.size() - start from
// wrapping around. The counted parser then applies its limit of 63 characters.
void Text16ToUInt32At(const String& text, size_t start, size_t length, uint32_t& out) {
    const std::string narrow = Narrow(text);
    if (start >= narrow.size()) {
        CharsToUInt32("", 0, out);
        return;
    }
    CharsToUInt32(narrow.data() + start, std::min(length, narrow.size() - start), out);
}

// The largest value has 20 digits, so 32 bytes are enough.
std::string UInt64ToText(uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
    return buffer;
}

String UInt64ToText16(uint64_t value) {
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
    // The digits are ASCII, so widening each char gives the matching 16-bit unit.
    return String(buffer, buffer + length);
}

// Prefers 16 significant digits and takes 17, which identify any double, only when the shorter
// text does not read back as the same value: 0.1 stays "0.1", but 0.1 + 0.2 would print as "0.3"
// and becomes "0.30000000000000004". Infinities and NaN skip the check; a NaN never equals itself.
std::string DoubleToText(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.16g", value);
    if (std::isfinite(value) && std::strtod(buffer, nullptr) != value)
        std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Lower-case digits without padding: 255 gives "0xff" and 0 gives "0x0".
std::string UInt64ToHexText(uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
    return buffer;
}

}  // namespace Common
