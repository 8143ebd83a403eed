// Seeded random input for the parsers that read what a peer sends: the connect framing and the
// control data of a received object message. Fixed seeds and case counts.
#include "network/session/connection.h"
#include "network/socket/interruptible_socket.h"
#include "network/socket/pipe.h"

#include "network_test_helpers.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/socket.h>

namespace {

// Random byte streams, often shaped like replies (small lengths), read until the reader fails.
TEST(NetworkFuzz, ReadConnectReplyOnRandomStreams) {
    std::mt19937 random(20261212);
    for (int round = 0; round < 200; ++round) {
        std::string wire;
        const int messages = static_cast<int>(random() % 4);
        for (int m = 0; m < messages; ++m) {
            const uint32_t payload = random() % 40;
            const uint32_t length = random() % 3 == 0 ? random() : 4 + payload + random() % 3;
            for (int i = 0; i < 4; ++i)
                wire.push_back(static_cast<char>(length >> (8 * i)));
            wire.push_back(static_cast<char>(random()));
            wire.push_back(static_cast<char>(random()));
            wire.push_back(static_cast<char>(payload));
            wire.push_back(static_cast<char>(random() % 4 == 0 ? random() : 0));
            const uint32_t body = random() % 50;
            for (uint32_t i = 0; i < body; ++i)
                wire.push_back(static_cast<char>(random()));
        }
        auto [ours, theirs] = NetworkTest::UnixPair();
        ASSERT_TRUE(NetworkTest::WriteAll(theirs, wire));
        close(theirs);
        Connection connection(Network::CreateInterruptibleSocket(ours));
        ReplyBuffer reply;
        uint16_t type = 0;
        int replies = 0;
        while (ReadConnectReply(&connection, type, reply)) {
            ASSERT_LE(reply.Length, reply.Capacity);
            ASSERT_LT(++replies, 100);
        }
        EXPECT_EQ(reply.Status, ReplyBuffer::ReadFailure);
        EXPECT_EQ(reply.Length, 0u);
    }
}

// Random control data: headers with any length, level and type. The walk reads only inside
// the control space (the sanitizers would report otherwise) and copies only an exact match.
TEST(NetworkFuzz, ControlDataWalk) {
    std::mt19937 random(71);
    int copied = 0;
    for (int round = 0; round < 2000; ++round) {
        const size_t space = random() % 97;
        // Exactly the control space, so any read past it is a heap overflow.
        std::unique_ptr<uint8_t[]> storage(new uint8_t[space ? space : 1]);
        uint8_t* control = storage.get();
        for (size_t i = 0; i < space; ++i)
            control[i] = static_cast<uint8_t>(random());
        // Often a plausible header sequence.
        for (size_t offset = 0; offset + sizeof(cmsghdr) <= space && random() % 2;
             offset += CMSG_ALIGN(static_cast<size_t>(random() % 40))) {
            cmsghdr header;
            header.cmsg_len = random() % 8 == 0 ? random() : CMSG_LEN(random() % 16);
            header.cmsg_level = random() % 2 ? SOL_SOCKET : static_cast<int>(random());
            header.cmsg_type = random() % 2 ? SCM_RIGHTS : SCM_CREDENTIALS;
            std::memcpy(control + offset, &header, sizeof(header));
        }
        msghdr message{};
        message.msg_control = space ? control : nullptr;
        message.msg_controllen = space;
        uint8_t object[12];
        std::memset(object, 0xEE, sizeof(object));
        const size_t size = random() % 2 ? 4 : 12;
        const int type = random() % 2 ? SCM_RIGHTS : SCM_CREDENTIALS;
        if (Network::Detail::TakeControlObject(message, type, object, size)) {
            ++copied;
        } else {
            for (uint8_t byte : object)
                ASSERT_EQ(byte, 0xEE);
        }
    }
    EXPECT_GT(copied, 0);
}

}  // namespace
