// Randomized answers of the connect protocol, written by an in-process raw peer (sometimes one
// byte at a time): to the encryption step alone over a socket pair, and to whole connects of a
// computer identifier over loopback TCP. Nothing may crash or read outside its buffer, and every
// attempt ends within its bound, which covers a whole answer however it trickles in.
#include "network/discovery/computer_identifier.h"
#include "network/socket/connect_wait.h"
#include "network/discovery/encryption_negotiation.h"
#include "network/socket/interruptible_socket.h"
#include "network/socket/network_test_helpers.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

// A provider whose handler asks for up to two more exchanges, sometimes fails, and reads the
// answer tokens it is given (so a token taken from outside an answer shows).
class FuzzProvider : public ClientAuthProvider {
    class Handler : public ClientAuthHandler {
    public:
        explicit Handler(uint32_t seed) : Random(seed) {}
        uint32_t GetMaxTokenSize() override { return 8; }
        uint32_t Step(const void* input, uint32_t inputSize, void* output,
                      uint32_t* size) override {
            uint8_t sum = 0;
            for (uint32_t i = 0; i < inputSize; ++i)
                sum = uint8_t(sum + static_cast<const uint8_t*>(input)[i]);
            const uint32_t length = std::min<uint32_t>(*size, Random() % 9);
            std::memset(output, sum, length);
            *size = length;
            const uint32_t choice = Random() % 8;
            return choice == 0 ? Failed : choice < 3 ? Continue : Done;
        }
        void Release() override { delete this; }

    private:
        std::mt19937 Random;
    };

public:
    explicit FuzzProvider(uint32_t seed) : Seed(seed) {}
    uint32_t GetMethods() override { return 0xFFFFFFFF; }
    ClientAuthHandler* CreateHandler(uint32_t, const Common::String&, const Common::String&,
                                     const Common::String&) override {
        return ++Created % 5 == 0 ? nullptr : new Handler(Seed + Created);
    }

private:
    uint32_t Seed;
    uint32_t Created = 0;
};

// One frame of the connect protocol with a declared payload length and a total length that may
// both lie about the payload that follows.
std::string RawFrame(uint32_t total, uint16_t type, uint16_t declared,
                     const std::string& payload) {
    std::string frame;
    for (int i = 0; i < 4; ++i)
        frame.push_back(char(total >> (8 * i)));
    frame += {char(type), char(type >> 8), char(declared), char(declared >> 8)};
    return frame + payload;
}

// Serves one connection: answers each message the client sends (mostly with an answer of the
// same type and random content, sometimes with another type, lengths that lie, a cut answer, or
// none), sometimes one byte at a time, and closes after a few answers.
void ServeRandomly(int connection, std::mt19937& random) {
    const auto drain = [&] {
        char sink[4096];
        pollfd readable{connection, POLLIN, 0};
        while (::poll(&readable, 1, 5000) == 1 && ::recv(connection, sink, sizeof(sink), 0) > 0) {
        }
    };
    const int answers = 1 + int(random() % 6);
    for (int answer = 0; answer < answers; ++answer) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 5000) != 1)
            break;
        const std::string header = NetworkTest::ReadExactly(connection, 8);
        if (header.size() < 8)
            break;
        uint32_t total = 0;
        std::memcpy(&total, header.data(), 4);
        uint16_t type = uint16_t(uint8_t(header[4]) | uint8_t(header[5]) << 8);
        if (total >= 4 && total <= 4096) {
            NetworkTest::ReadExactly(connection, total - 4);
        } else {
            type = uint16_t(random() % 5);  // not a connect message (a TLS hello): answer anyway
            char sink[4096];
            (void)::recv(connection, sink, sizeof(sink), MSG_DONTWAIT);
        }
        const uint32_t choice = random() % 20;
        if (choice == 0)
            break;  // closes
        if (choice == 1) {
            drain();  // silent until the client goes
            break;
        }
        std::string payload;
        if (type == 0 || type == 1) {
            static const uint8_t Statuses[] = {0, 0, 0, 1, 1, 2, 3, 4, 9};
            const uint16_t tokenLength = uint16_t(random() % 7);
            const uint16_t declared = random() % 6 == 0 ? uint16_t(random()) : tokenLength;
            payload = {char(Statuses[random() % 9]), char(declared), char(declared >> 8)};
            for (uint16_t i = 0; i < tokenLength; ++i)
                payload.push_back(char(random()));
        } else {
            payload.resize(random() % 4 == 0 ? random() % 5 : 2);
            for (char& byte : payload)
                byte = char(random());
        }
        const uint16_t answerType = choice < 4 ? uint16_t(random() % 6) : type;
        const uint16_t declared =
            choice == 4 ? uint16_t(random()) : uint16_t(payload.size());
        const uint32_t frameLength = choice == 5   ? uint32_t(random() % (1u << 20))
                                     : choice == 6 ? uint32_t(random() % 4)
                                                   : uint32_t(payload.size() + 4);
        std::string frame = RawFrame(frameLength, answerType, declared, payload);
        if (choice == 7)
            frame.resize(random() % frame.size());  // cut short; the rest never comes
        if (random() % 6 == 0) {
            for (char byte : frame) {
                if (::send(connection, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        } else {
            NetworkTest::WriteAll(connection, frame);
        }
        if (choice == 7) {
            drain();
            break;
        }
    }
    ::shutdown(connection, SHUT_RDWR);
    ::close(connection);
}

// Serves the connections of one connect attempt, one after another, until a byte arrives on
// ended.
void ServeAttempt(int listener, uint32_t seed, int ended) {
    std::mt19937 random(seed);
    for (;;) {
        pollfd waiting[2] = {{listener, POLLIN, 0}, {ended, POLLIN, 0}};
        if (::poll(waiting, 2, 5000) <= 0 || waiting[1].revents)
            return;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0)
            ServeRandomly(connection, random);
    }
}

TEST(ConnectProtocolFuzz, WholeConnectsAgainstRandomAnswers) {
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(100));
    uint16_t port = 0;
    const int listener = NetworkTest::ListenLoopback(port);
    ASSERT_GE(listener, 0);
    std::mt19937 random(5309);
    for (int round = 0; round < 40; ++round) {
        const uint32_t seed = uint32_t(random());
        const auto [ended, end] = NetworkTest::UnixPair();
        std::thread peer([listener, seed, ended = ended] { ServeAttempt(listener, seed, ended); });
        auto data = std::make_shared<ComputerIdentifierPrivateData>();
        data->Addresses = {NetworkTest::LoopbackAddress(port)};
        static const uint32_t FlagChoices[] = {0, 0x04, 0x20, 0x24, 0x34, 0x0C};
        data->Flags = FlagChoices[random() % 6];
        data->Services[33] = {1, 5, uint16_t(random() % 2)};
        data->Services[0x8001] = {1, 5, uint16_t(random() % 2)};
        data->GroupsEnabled = uint8_t(random() % 2);
        data->Policy.ClientEncryption = random() % 3;
        data->Policy.ClientCertificateAuthentication = random() % 3;
        data->HostName = u"localhost";
        const ProtocolRequest request{uint16_t(random() % 4 == 0 ? 0x8001 : 33), 1, 5};
        FuzzProvider provider(seed);
        const auto start = std::chrono::steady_clock::now();
        {
            ComputerIdentifier computer(data);
            std::unique_ptr<Network::StreamSocket> stream;
            uint16_t version = 0;
            const Common::Error error =
                computer.Connect(&request, version, &provider, stream, nullptr);
            EXPECT_EQ(error.IsSuccess(), stream != nullptr) << round;
            if (!error.IsSuccess()) {
                EXPECT_FALSE(error.GetMessage().empty()) << round;
            }
        }
        data.reset();
        // A policy answer, a query answer, a handshake and a few authentication answers, each
        // within its bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << round;
        NetworkTest::WriteAll(end, "x");
        peer.join();
        ::close(ended);
        ::close(end);
    }
    ::close(listener);
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(0));
}

}  // namespace
