/*
 * Packs bytes three at a time into four alphabet characters, highest bits first, and writes one or
 * two left-over bytes as a shorter group.
 */
#include "common/base64.h"

namespace Common::Base64 {

char* EncodeText(char* out, const uint8_t* begin, const uint8_t* end, const char* alphabet,
                 bool pad) {
    auto put = [&](unsigned index) { *out++ = alphabet[index & 0x3F]; };
    const uint8_t* p = begin;
    for (; end - p >= 3; p += 3) {
        put(p[0] >> 2);
        put(((p[0] & 3) << 4) | (p[1] >> 4));
        put(((p[1] & 0x0F) << 2) | (p[2] >> 6));
        put(p[2] & 0x3F);
    }
    if (end - p == 1) {
        put(p[0] >> 2);
        // The low two bits lead the second digit and zeros fill it: 0x4D gives 19, then 16.
        put((p[0] & 3) << 4);
        if (pad) {
            *out++ = '=';
            *out++ = '=';
        }
    } else if (end - p == 2) {
        put(p[0] >> 2);
        put(((p[0] & 3) << 4) | (p[1] >> 4));
        put((p[1] & 0x0F) << 2);
        if (pad)
            *out++ = '=';
    }
    return out;
}

}  // namespace Common::Base64
