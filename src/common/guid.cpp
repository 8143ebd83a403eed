#include "common/guid.h"

#include "common/assertion.h"
#include "common/random.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace Common {
namespace {

constexpr const char* GuidFormat = "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X";
constexpr int GuidFields = 11;
constexpr size_t GuidTextSize = 37;  // 36 characters and the NUL

// New GUIDs take their bytes from a per-thread store of kernel random bytes, fetched for
// StoredGuids GUIDs at a time: the bytes are the kernel generator's own, fetched with fewer
// calls, and each is handed out once (and wiped). A forked child must never hand out bytes its
// parent may hand out too, so fork advances a generation and a store filled under an earlier
// one is filled anew.
constexpr size_t StoredGuids = 32;
std::atomic<uint64_t> g_forkGeneration{0};

void AfterForkInChild() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomStore {
    uint8_t Bytes[StoredGuids * sizeof(Guid)];
    size_t Next = sizeof Bytes;
    uint64_t Generation = 0;
};
thread_local RandomStore t_randomStore;

void TakeGuidBytes(Guid& guid) {
    // Registered before any store is filled, so no fork can copy a filled store unnoticed.
    // Without the hook every GUID asks the kernel.
    static const bool hooked = pthread_atfork(nullptr, nullptr, &AfterForkInChild) == 0;
    if (!hooked) {
        GetRandomBytes(&guid, sizeof guid, false);
        return;
    }
    RandomStore& store = t_randomStore;
    const uint64_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    if (store.Next == sizeof store.Bytes || store.Generation != generation) {
        GetRandomBytes(store.Bytes, sizeof store.Bytes, false);
        store.Next = 0;
        store.Generation = generation;
    }
    std::memcpy(&guid, store.Bytes + store.Next, sizeof guid);
    std::memset(store.Bytes + store.Next, 0, sizeof guid);
    store.Next += sizeof guid;
}

}  // namespace

bool GenerateGuid(Guid& out, int kind) {
    if (kind != 0) {
        COMMON_ASSERT(false);
        return false;
    }
    Guid guid;
    TakeGuidBytes(guid);
    // Version 4 (random) in the top nibble of Data3, the variant bits 10 at the top of Data4[0].
    guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
    guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
    out = guid;
    return true;
}

char* GuidToChars(char* buffer, const Guid& guid) {
    if (!buffer)
        return nullptr;
    std::snprintf(buffer, GuidTextSize, GuidFormat, guid.Data1, guid.Data2, guid.Data3,
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return buffer;
}

std::string GuidToText(const Guid& guid) {
    char buffer[GuidTextSize];
    return GuidToChars(buffer, guid);
}

bool TextToGuid(Guid& out, const char* t) {
    if (!COMMON_ASSERT(t))
        return false;
    unsigned int data1 = 0;
    unsigned short data2 = 0;
    unsigned short data3 = 0;
    unsigned int bytes[8] = {};
    if (std::sscanf(t, GuidFormat, &data1, &data2, &data3, &bytes[0], &bytes[1], &bytes[2],
                    &bytes[3], &bytes[4], &bytes[5], &bytes[6], &bytes[7]) != GuidFields)
        return false;
    out.Data1 = data1;
    out.Data2 = data2;
    out.Data3 = data3;
    for (size_t i = 0; i < 8; ++i)
        out.Data4[i] = static_cast<uint8_t>(bytes[i]);
    return true;
}

bool CharsToGuid(const char* text, size_t length, Guid& out) {
    char piece[64];
    size_t n = 0;
    if (text) {
        const size_t limit = std::min(length, sizeof piece - 1);
        while (n < limit && text[n])
            ++n;
        std::copy(text, text + n, piece);
    }
    piece[n] = '\0';
    return TextToGuid(out, piece);
}

bool Text16ToGuid(const String& text, Guid& out) {
    std::string narrow;
    for (char16_t unit : text) {
        if (unit == 0)
            break;
        narrow.push_back(static_cast<char>(unit & 0xFF));
    }
    return TextToGuid(out, narrow.c_str());
}

bool GuidFromText16(Guid& out, const String& text) {
    return TextToGuid(out, ToUtf8(text.c_str()).c_str());
}

}  // namespace Common
