// Randomized answers to the encryption step, written by an in-process raw peer over a socket
// pair (sometimes one byte at a time): nothing may crash or read outside its buffer, and every
// attempt ends within its bound, which covers a whole answer however it trickles in.
#include "network/connect_wait.h"
#include "network/encryption_negotiation.h"
#include "network/interruptible_socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace {

TEST(ConnectProtocolFuzz, RandomAnswers) {
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(200));
    std::mt19937 random(7621);
    for (int round = 0; round < 100; ++round) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // The answers: plausible frames of types 2 and 4 with random lengths and bytes.
        std::vector<uint8_t> bytes;
        const int frames = int(random() % 3) + 1;
        for (int f = 0; f < frames; ++f) {
            const uint16_t payload = uint16_t(random() % 5);
            const uint32_t total = 4 + (random() % 4 == 0 ? random() % 12 : payload);
            const uint16_t type = uint16_t(random() % 3 == 0 ? random() % 6 : (f ? 2 : 4));
            for (int i = 0; i < 4; ++i)
                bytes.push_back(uint8_t(total >> (8 * i)));
            bytes.push_back(uint8_t(type));
            bytes.push_back(uint8_t(type >> 8));
            bytes.push_back(uint8_t(payload));
            bytes.push_back(uint8_t(payload >> 8));
            for (uint32_t i = 4; i < total; ++i)
                bytes.push_back(uint8_t(random()));
        }
        const bool trickle = random() % 8 == 0;
        const bool silentAfter = random() % 16 == 0;
        std::thread writer([&, descriptor = pair[1]] {
            uint8_t sink[512];
            if (trickle) {
                for (uint8_t byte : bytes) {
                    if (::send(descriptor, &byte, 1, MSG_NOSIGNAL) != 1)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            } else {
                (void)::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
            if (!silentAfter)
                ::shutdown(descriptor, SHUT_WR);
            while (::recv(descriptor, sink, sizeof(sink), 0) > 0) {
            }
        });
        const auto start = std::chrono::steady_clock::now();
        {
            std::unique_ptr<Network::StreamSocket> stream =
                Network::CreateInterruptibleSocket(pair[0]);
            Network::ConnectWaitWatch watch;
            watch.Watch(pair[0]);
            Connection connection(std::move(stream));
            EncryptionPolicy policy;
            policy.ClientEncryption = random() % 3;
            policy.ClientCertificateAuthentication = random() % 3;
            uint8_t authOnly = 0;
            Network::EncryptionStep step;
            step.Flags = uint32_t(random()) & 0x24;
            step.Policy = &policy;
            step.AuthOnlyTls = &authOnly;
            step.Watch = &watch;
            Network::SSLClient* tls = nullptr;
            (void)Network::ProcessSsl(step, connection, tls);
            EXPECT_LE(policy.ServerEncryption, 2u);
            EXPECT_LE(policy.ServerCertificateAuthentication, 2u);
        }
        // Every exchange is bounded: a policy answer, a query answer, a handshake.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
            << round;
        writer.join();
        ::close(pair[1]);
    }
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(0));
}

}  // namespace
