// One reader and one writer thread on one TLS socket at once, against the loopback peer's echo.
#include "network/tls/ssl_socket.h"
#include "support/loopback_peer/tls_layer.h"
#include "tls_test_helpers.h"

#include <random>
#include <thread>

namespace {

TEST(SslSocketMtTest, ReaderAndWriterMoveFourMebibytesEachWayAtOnce) {
    LoopbackPeer::TlsPeer peer({LoopbackPeer::TlsMode::Certificate13,
                                TlsTest::Pem("localhost.pem"), LoopbackPeer::TlsBehaviour::Echo});
    auto client = Network::CreateSSLClient({}, TlsTest::ConnectLoopback(peer.Port()));
    constexpr size_t Total = 4u << 20;
    std::vector<uint8_t> sent(Total);
    std::mt19937 random(4242);
    for (uint8_t& byte : sent)
        byte = static_cast<uint8_t>(random());
    std::vector<uint8_t> received(Total);
    bool writerOk = true;
    size_t readTotal = 0;
    std::thread writer([&] {
        std::mt19937 sizes(77);
        for (size_t done = 0; done < Total && writerOk;) {
            const size_t piece = std::min(Total - done,
                                          std::uniform_int_distribution<size_t>(1, 100000)(sizes));
            const size_t half = piece / 2;
            writerOk = client->Send(sent.data() + done, half, sent.data() + done + half,
                                    piece - half, nullptr, 0);
            done += piece;
        }
    });
    std::thread reader([&] {
        while (readTotal < Total) {
            const size_t got = client->Receive(received.data() + readTotal,
                                               std::min<size_t>(Total - readTotal, 70000),
                                               nullptr, 0, true);
            if (got == 0)
                break;
            readTotal += got;
        }
    });
    writer.join();
    reader.join();
    EXPECT_TRUE(writerOk);
    ASSERT_EQ(readTotal, Total);
    EXPECT_TRUE(received == sent);
    client.reset();
    EXPECT_TRUE(peer.Wait());
    EXPECT_EQ(peer.EchoedBytes(), Total);
}

// A reader blocked while the peer closes gets 0; a later Send answers false.
TEST(SslSocketMtTest, PeerClosingEndsABlockedReader) {
    LoopbackPeer::TlsPeer peer({LoopbackPeer::TlsMode::Certificate13,
                                TlsTest::Pem("localhost.pem"),
                                LoopbackPeer::TlsBehaviour::CloseAfterHandshake});
    auto client = Network::CreateSSLClient({}, TlsTest::ConnectLoopback(peer.Port()));
    size_t got = 1;
    char buffer[16];
    std::thread reader([&] { got = client->Receive(buffer, sizeof(buffer), nullptr, 0, true); });
    reader.join();
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(client->Send("more", 4, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(peer.Wait());
}

}  // namespace
