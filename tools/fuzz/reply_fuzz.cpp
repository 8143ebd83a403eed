// A libFuzzer target for reading one reply as a remote call reads it: the reply message (body
// length, error length, body, error part), its error part read back and rendered as the verbose
// log renders it, its body loaded by the XML packet deserializer (text or binary XML) and a
// result read from it as an error chain. The heap bytes live while the reply is read are
// counted by the replaced global operator new and delete below, and the run aborts when their
// peak exceeds what one reply may make the tool hold: three times its size plus a constant, by
// default 8 MiB. The reply itself is held by the caller, as the received packet is, and is not
// counted; the count is of capacity, not of pages touched: the value tree reserves room for
// texts as long as the reply at once, pages that a reply without long texts never touches, so
// for such a reply the count is one size above what is resident. The resident growth is what
// bench/reply_memory_bench measures against 3 x S + 8 MiB with the packet included.
//
// Input: the reply message as it arrives. The first byte chooses how the body is read: bit 0
// whether a result is read as an error chain, bit 1 whether the body is read as a list of
// items; the rest is the message.
//
// Environment: MERROWICK_FUZZ_CONSTANT (bytes, default 8 MiB) sets the constant, so that a
// short run can look for shapes whose memory grows faster than the bound with a smaller one;
// MERROWICK_FUZZ_REPORT prints each input's peak and CPU time per MB (run on files to measure).
#include "common/error_text.h"
#include "connectivity/message.h"
#include "serialize/xml_packet_deserializer.h"

#include <malloc.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<bool> Counting{false};
std::atomic<int64_t> Live{0};
std::atomic<int64_t> Peak{0};

void Taken(void* block) {
    if (block == nullptr || !Counting.load(std::memory_order_relaxed))
        return;
    const int64_t now =
        Live.fetch_add(static_cast<int64_t>(malloc_usable_size(block))) +
        static_cast<int64_t>(malloc_usable_size(block));
    int64_t peak = Peak.load(std::memory_order_relaxed);
    while (now > peak && !Peak.compare_exchange_weak(peak, now)) {
    }
}

void Given(void* block) {
    if (block != nullptr && Counting.load(std::memory_order_relaxed))
        Live.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)));
}

void* Allocate(size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    Taken(block);
    return block;
}

void* AllocateAligned(size_t size, std::align_val_t alignment) {
    const size_t align = static_cast<size_t>(alignment);
    void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (block == nullptr)
        throw std::bad_alloc();
    Taken(block);
    return block;
}

void Release(void* block) {
    Given(block);
    std::free(block);
}

// MERROWICK_FUZZ_REPORT set: each input's peak and CPU time are printed (to measure shapes).
bool Report() {
    static const bool report = std::getenv("MERROWICK_FUZZ_REPORT") != nullptr;
    return report;
}

uint64_t Constant() {
    const char* text = std::getenv("MERROWICK_FUZZ_CONSTANT");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : (8u << 20);
}

// Reads the reply as a call's reply handler does; every failure is a refusal, never a crash.
void ReadReply(const uint8_t* data, size_t size, uint8_t mode) {
    auto factory = Communication::CreateMessageFactory();
    auto reply = factory->CreateReplyMessage();
    Communication::PacketImpl packet(data, size);
    const Common::Error restored = reply->LendMessage(packet);
    if (!restored.IsSuccess()) {
        (void)Common::ErrorToText16(restored);
        return;
    }
    const Common::Error error = reply->GetError();
    if (!error.IsSuccess())
        (void)Common::ErrorToText16(error);
    const Connectivity::Packet& body = reply->GetBody();
    try {
        auto reader = Serialization::CreateXMLPacketDeserializer(body.GetData(), body.GetSize(), 0);
        const Serialization::MetaInfo element("reply");
        reader->StartReadMetaInfo(element);
        if (mode & 1) {
            Common::Error result;
            reader->Read(Serialization::MetaInfo("result"), result);
            (void)Common::ErrorToText16(result);
        }
        if (mode & 2) {
            std::vector<uint8_t> bytes;
            reader->Read(Serialization::MetaInfo("value"), bytes);
            Common::String text;
            reader->Read(Serialization::MetaInfo("text"), text);
        }
        reader->FinishReadMetaInfo(element);
    } catch (const Common::Error& refused) {
        (void)Common::ErrorToText16(refused);
    }
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, size_t) noexcept { Release(block); }
void operator delete[](void* block, size_t) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const uint64_t constant = Constant();
    static int64_t widest = INT64_MIN;  // the most the peak went beyond three times the size
    const uint8_t mode = data[0];
    // The reply in a block of its own size, as the packet that carries it.
    std::vector<uint8_t> message(data + 1, data + size);
    const std::clock_t started = std::clock();
    Live = 0;
    Peak = 0;
    Counting = true;
    ReadReply(message.data(), message.size(), mode);
    Counting = false;
    const uint64_t peak = static_cast<uint64_t>(Peak.load() > 0 ? Peak.load() : 0);
    const uint64_t bound = 3 * static_cast<uint64_t>(message.size()) + constant;
    // What the peak took beyond three times the size: the part of the constant the input used.
    const int64_t beyond =
        static_cast<int64_t>(peak) - 3 * static_cast<int64_t>(message.size());
    if (beyond > widest) {
        widest = beyond;
        std::fprintf(stderr, "widest so far: %lld bytes beyond three times the size (peak %llu bytes, "
                     "%.2f x the %zu bytes)\n", static_cast<long long>(beyond),
                     static_cast<unsigned long long>(peak),
                     message.empty() ? 0.0 : static_cast<double>(peak) /
                                                 static_cast<double>(message.size()),
                     message.size());
    }
    if (Report()) {
        const double cpu = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
        std::printf("%zu bytes: peak %llu bytes (%.2f x), %.4f s CPU per MB\n", message.size(),
                    static_cast<unsigned long long>(peak),
                    message.empty() ? 0.0 : static_cast<double>(peak) /
                                                static_cast<double>(message.size()),
                    message.empty() ? 0.0 : cpu / (static_cast<double>(message.size()) / 1e6));
    }
    if (peak > bound) {
        std::fprintf(stderr,
                     "reading a reply of %zu bytes held %llu bytes at its peak, over the bound "
                     "of %llu\n",
                     message.size(), static_cast<unsigned long long>(peak),
                     static_cast<unsigned long long>(bound));
        std::abort();
    }
    return 0;
}
