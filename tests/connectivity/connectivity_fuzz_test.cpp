// Randomized damage to the bytes the connectivity layer reads from a peer: request and reply
// messages and parameters maps. Nothing may crash, read outside its buffer (AddressSanitizer
// watches the exact-size copies) or throw anything but Common::Error. Fixed seed and counts.
#include "connectivity/message.h"
#include "connectivity/parameters_map.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the bytes in a heap block of exactly their count. A vector that Mutate has shortened keeps
// its old capacity, so a read past its end could still land in allocated memory; here even one
// byte too far leaves the block.
class ExactPacket final : public Connectivity::Packet {
public:
    // An empty input gives a null pointer and size 0. The copy then covers an empty range and
    // never writes through the null.
    explicit ExactPacket(const Bytes& bytes)
        : Data(bytes.empty() ? nullptr : new uint8_t[bytes.size()]), Size(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), Data.get());
    }
    size_t GetSize() const override { return Size; }
    const void* GetData() const override { return Data.get(); }

private:
    std::unique_ptr<uint8_t[]> Data;
    size_t Size;
};

// Works on its own copy, so the seed bytes stay whole for the next round. One to four edits stack
// up, each acting on the result of the one before.
Bytes Mutate(Bytes bytes, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        switch (random() % 4) {
        case 0:
            if (!bytes.empty())
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
            break;
        case 1:
            // The new length lies between 0 and size - 1, so this edit always shortens. It can
            // leave nothing, which is why the edits that index or divide by the size test it
            // first.
            if (!bytes.empty())
                bytes.resize(random() % bytes.size());
            break;
        case 2:
            // The + 1 allows insertion at the very end and keeps the divisor above zero when the
            // bytes are empty.
            bytes.insert(bytes.begin() + static_cast<long>(random() % (bytes.size() + 1)),
                         static_cast<uint8_t>(random()));
            break;
        default:
            // Roughly one time in three the byte becomes 0xFF, which turns a length into a huge
            // one; otherwise it is random.
            if (bytes.size() >= 8)  // a length field
                bytes[random() % 8] = static_cast<uint8_t>(random() % 3 == 0 ? 0xFF : random());
            break;
        }
    }
    return bytes;
}

// Copying touches every byte the packet claims to hold. The loop below calls this and drops the
// result just to make those reads happen.
Bytes Seed(const Connectivity::Packet& packet) {
    const auto* data = static_cast<const uint8_t*>(packet.GetData());
    return Bytes(data, data + packet.GetSize());
}

TEST(ConnectivityFuzzTest, DamagedMessagesAndMapsAreRefusedSafely) {
    TestSupport::ExpectAssertions();  // unreadable XML packets are reported as they load
    std::mt19937 random(20261212);
    auto factory = Communication::CreateMessageFactory();
    std::vector<char> mapBytes;
    Core::SerializeParametersMap({{"JobID", u"{1}"}, {"a", u"b"}}, mapBytes);
    const Bytes map(mapBytes.begin(), mapBytes.end());
    auto request = factory->CreateRequestMessage({274, 3, 1}, map.data(), map.size());
    const Bytes requestBytes = Seed(request->GetPacket(2));
    const Common::Error failure(0x00AD0001, u"Failure.", COMMON_LINE_TAG);
    auto reply = factory->CreateReplyMessage(failure, map.data(), map.size());
    const Bytes replyBytes = Seed(reply->GetPacket());

    for (int i = 0; i < 1500; ++i) {
        // A Common::Error ends only the current round, skipping its remaining steps. An exception
        // of another type escapes the loop and fails the test.
        try {
            const Bytes damagedRequest = Mutate(requestBytes, random);
            auto restored = factory->CreateRequestMessage();
            // The seed bytes are always in the version 2 layout, so about half the rounds read
            // them as version 1 and take part of the longer header for body.
            const uint8_t version = static_cast<uint8_t>(1 + random() % 2);
            // The temporary packet is destroyed once this condition has been evaluated, so the
            // reads below must not depend on its memory.
            if (restored->RestoreMessage(ExactPacket(damagedRequest), version).IsSuccess()) {
                // Asks for the version that was not restored, so a damaged message also goes
                // through header conversion.
                Seed(restored->GetPacket(version == 1 ? 2 : 1));
                Seed(restored->GetBody());
            }
            const Bytes damagedReply = Mutate(replyBytes, random);
            auto restoredReply = factory->CreateReplyMessage();
            if (restoredReply->RestoreMessage(ExactPacket(damagedReply)).IsSuccess()) {
                restoredReply->GetError();
                Seed(restoredReply->GetBody());
            }
            const Bytes damagedMap = Mutate(map, random);
            const ExactPacket exact(damagedMap);
            const char* data = static_cast<const char*>(exact.GetData());
            uint64_t size = exact.GetSize();
            Core::ParametersMap read;
            Core::ReadParametersMap(data, size, read);
            // A count driven below zero would wrap to a huge unsigned value and fail here.
            EXPECT_LE(size, damagedMap.size());
        } catch (const Common::Error&) {
        }
    }
}

}  // namespace
