#pragma once
// Common::Guid identifies objects, packets, sessions and jobs: 16 bytes, Data1 (32-bit), Data2
// and Data3 (16-bit), stored little-endian, then the 8 bytes of Data4. Its text form is upper-case
// 8-4-4-4-12 hexadecimal without braces. New GUIDs are random (version 4): kernel random bytes,
// fetched a few GUIDs ahead per thread (never shared with a forked child). Plain values; all
// functions here are stateless apart from the random source and may run on any thread.
#include "common/string.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {

// Byte-order tag of GuidTemplate: the numeric fields are kept in little-endian order, which is
// the host's order on every platform this system runs on.
struct LittleEndian {};

template <typename ByteOrder>
struct GuidTemplate {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    // Equal when all 16 bytes are equal.
    friend bool operator==(const GuidTemplate& a, const GuidTemplate& b) {
        return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
               __builtin_memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
    }
    friend bool operator!=(const GuidTemplate& a, const GuidTemplate& b) { return !(a == b); }
    // Orders by Data1, Data2 and Data3 as numbers, then by the bytes of Data4 in turn.
    friend bool operator<(const GuidTemplate& a, const GuidTemplate& b) {
        if (a.Data1 != b.Data1)
            return a.Data1 < b.Data1;
        if (a.Data2 != b.Data2)
            return a.Data2 < b.Data2;
        if (a.Data3 != b.Data3)
            return a.Data3 < b.Data3;
        return __builtin_memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
    }
};

using Guid = GuidTemplate<LittleEndian>;
static_assert(sizeof(Guid) == 16 && offsetof(Guid, Data2) == 4 && offsetof(Guid, Data3) == 6 &&
                  offsetof(Guid, Data4) == 8,
              "GUID layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "GUID fields are kept little-endian");

// Kind 0: 16 random bytes made a version-4 GUID of the RFC 4122 variant; true. Any other kind is
// reported as an assertion and answers false.
bool GenerateGuid(Guid& out, int kind = 0);

// Writes the 36 characters of the text form and a NUL into a buffer of at least 37 bytes and
// returns it; a null buffer writes nothing and returns null.
char* GuidToChars(char* buffer, const Guid& guid);
std::string GuidToText(const Guid& guid);

// Parse the text form: field widths are maximums, letters of either case are accepted and text
// after the last field is ignored. When a field is missing the answer is false and the GUID is
// left as it was. A null text is reported as an assertion.
bool TextToGuid(Guid& out, const char* text);
// The first 63 characters of a counted piece (ending early at a NUL).
bool CharsToGuid(const char* text, size_t length, Guid& out);
// The text narrowed byte-wise, as the number parsers do.
bool Text16ToGuid(const String& text, Guid& out);
// The text converted to UTF-8.
bool GuidFromText16(Guid& out, const String& text);

}  // namespace Common
