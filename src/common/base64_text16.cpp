/*
 * Encodes bytes as UTF-16 base64 and decodes UTF-16 or narrow text through one template, so both
 * decoders keep the same rules. Encoding gathers three bytes into a 24-bit group and cuts it into
 * four digits. Decoding looks each character up in the caller's table and collects digits until
 * four give three bytes, while a padding state decides what may still follow.
 */
#include "common/base64_text16.h"
#include "common/base64.h"

#include <type_traits>

namespace Common::Base64 {

const char StandardAlphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char16_t* EncodeText16(char16_t* out, const uint8_t* first, const uint8_t* last,
                       const char* alphabet, bool pad) {
    // Masks the value itself, so the shifted group can be passed with its higher bits in place.
    // The cast through unsigned char keeps an alphabet byte of 0x80 or more from being
    // sign-extended.
    auto digit = [alphabet](uint32_t value) {
        return static_cast<char16_t>(static_cast<unsigned char>(alphabet[value & 63]));
    };
    for (; last - first >= 3; first += 3) {
        const uint32_t group = uint32_t(first[0]) << 16 | uint32_t(first[1]) << 8 | first[2];
        *out++ = digit(group >> 18);
        *out++ = digit(group >> 12);
        *out++ = digit(group >> 6);
        *out++ = digit(group);
    }
    if (last - first == 1) {
        const uint32_t group = uint32_t(first[0]) << 16;
        *out++ = digit(group >> 18);
        *out++ = digit(group >> 12);
        if (pad) {
            *out++ = u'=';
            *out++ = u'=';
        }
    } else if (last - first == 2) {
        const uint32_t group = uint32_t(first[0]) << 16 | uint32_t(first[1]) << 8;
        *out++ = digit(group >> 18);
        *out++ = digit(group >> 12);
        *out++ = digit(group >> 6);
        if (pad)
            *out++ = u'=';
    }
    return out;
}

namespace {

// The decoder over UTF-16 units or narrow characters (taken as unsigned bytes).
template <typename Unit>
uint8_t* DecodeUnits(uint8_t* out, const Unit* first, const Unit* last, const uint8_t table[128],
                     bool strict) {
    uint32_t group = 0;  // the values of the current group, 6 bits each
    int values = 0;      // how many values the current group holds
    // 0: reading values; 1: one padding character after 2 values, a second one may follow
    // (must, when strict); 2: padding complete, only skipped characters may follow.
    int padding = 0;
    for (; first != last; ++first) {
        // A negative char becomes 128 or more here, so the next test rejects it before it can
        // index past the table's 128 entries.
        const auto unit = static_cast<std::make_unsigned_t<Unit>>(*first);
        if (unit > 127)
            return nullptr;
        const uint8_t value = table[unit];
        if (value == Skipped)
            continue;
        if (padding == 1 && value == Padding) {
            padding = 2;
            continue;
        }
        // Once padding has begun, a digit or a surplus padding character fails.
        if (padding != 0)
            return nullptr;
        if (value == Padding) {
            // Bits short of a whole byte are dropped: TWE= collects 19, 22 and 4, and the shifts
            // by 10 and 2 give 77 and 97.
            if (values == 2) {
                *out++ = static_cast<uint8_t>(group >> 4);
                padding = 1;
            } else if (values == 3) {
                *out++ = static_cast<uint8_t>(group >> 10);
                *out++ = static_cast<uint8_t>(group >> 2);
                padding = 2;
            } else {
                return nullptr;
            }
            continue;
        }
        if (value > 63)
            return nullptr;
        group = group << 6 | value;
        if (++values == 4) {
            *out++ = static_cast<uint8_t>(group >> 16);
            *out++ = static_cast<uint8_t>(group >> 8);
            *out++ = static_cast<uint8_t>(group);
            group = 0;
            values = 0;
        }
    }
    // The group's one byte is already written, so lenient decoding just ends here.
    if (padding == 1)
        return strict ? nullptr : out;
    if (padding == 2 || values == 0)
        return out;
    // A lone value carries only 6 bits, less than a byte, so it fails even when not strict.
    if (strict || values == 1)
        return nullptr;
    if (values == 2) {
        *out++ = static_cast<uint8_t>(group >> 4);
    } else {
        *out++ = static_cast<uint8_t>(group >> 10);
        *out++ = static_cast<uint8_t>(group >> 2);
    }
    return out;
}

}  // namespace

uint8_t* DecodeText16(uint8_t* out, const char16_t* first, const char16_t* last,
                      const uint8_t table[128], bool strict) {
    return DecodeUnits(out, first, last, table, strict);
}

uint8_t* DecodeText(uint8_t* out, const char* first, const char* last, const uint8_t table[128],
                    bool strict) {
    return DecodeUnits(out, first, last, table, strict);
}

}  // namespace Common::Base64
