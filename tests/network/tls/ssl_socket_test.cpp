// The TLS client against `openssl s_server` and against the loopback peer's TLS layer.
#include "common/error_params.h"
#include "common/trace.h"
#include "support/loopback_peer/tls_layer.h"
#include "network/tls/ssl_socket.h"
#include "network/socket/network_test_helpers.h"
#include "support/assertion_guard.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "tls_test_helpers.h"

#include <openssl/dh.h>
#include <openssl/pem.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace {

using Network::SSLSettings;
using TlsTest::Pem;

class FixedAnswer : public Network::CheckCertificateCallback {
public:
    explicit FixedAnswer(bool answer) : Answer(answer) {}
    bool Check(const Network::CertificateObject&, Network::CertificateCheckInfo& info) override {
        ++Calls;
        LastStatus = info.Status;
        return Answer;
    }
    bool Answer;
    int Calls = 0;
    int LastStatus = 0;
};

std::string Utf8Text(const Common::Error& error) { return Common::ToUtf8(error.GetMessage()); }

TEST(SslSocketTest, CipherModesAndPoliciesAgainstOpensslServer) {
    const std::vector<std::string> tls13 = {"-tls1_3", "-cert", Pem("localhost.pem")};
    const std::vector<std::string> anonymous = {"-tls1_2", "-nocert", "-cipher",
                                                "ADH-AES128-SHA:ADH-AES256-SHA:@SECLEVEL=0"};
    const std::vector<std::string> dheRsa = {"-tls1_2", "-cert", Pem("localhost.pem"), "-cipher",
                                             "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA"};
    struct Case {
        const char* Name;
        int32_t Mode, Policy, Preference;
        std::vector<std::string> Server;
        int Callback;  // -1 none, 0 rejects, 1 accepts
        bool Connects;
        const char* Cipher;  // negotiated suite, or null
    };
    const Case cases[] = {
        {"default list, TLS 1.3", 0, 0, 0, tls13, -1, true, "TLS_AES_256_GCM_SHA384"},
        {"anonymous DH, TLS 1.2", 1, 0, 0, anonymous, -1, true, "ADH-AES128-SHA"},
        {"anonymous DH, 256 first", 1, 0, 1, anonymous, -1, true, "ADH-AES256-SHA"},
        {"anonymous DH list, TLS 1.3", 1, 0, 0, tls13, -1, true, nullptr},
        {"AES, self-signed accepted", 2, 2, 0, tls13, 1, true, nullptr},
        {"AES, self-signed rejected", 2, 2, 0, tls13, 0, false, nullptr},
        {"AES, self-signed, no callback", 2, 2, 0, tls13, -1, false, nullptr},
        {"DHE-RSA, 256 first", 3, 0, 1, dheRsa, -1, true, "DHE-RSA-AES256-SHA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TlsTest::SServer server(c.Server);
        ASSERT_NE(server.Port, 0);
        SSLSettings settings;
        settings.CipherMode = c.Mode;
        settings.CertificatePolicy = c.Policy;
        settings.CipherPreference = c.Preference;
        auto callback = c.Callback < 0 ? nullptr : std::make_shared<FixedAnswer>(c.Callback == 1);
        settings.CheckCallback = callback;
        Common::TraceCapture traces;
        try {
            auto client = Network::CreateSSLClient(settings, TlsTest::ConnectLoopback(server.Port));
            EXPECT_TRUE(c.Connects);
            EXPECT_TRUE(client->Send("ping\n", 5, nullptr, 0, nullptr, 0));
            EXPECT_TRUE(server.Received("ping"));
            if (c.Cipher) {
                EXPECT_TRUE(
                    traces.Contains((std::string("SSL connection using ") + c.Cipher).c_str()));
            }
        } catch (const Common::Error& error) {
            EXPECT_FALSE(c.Connects) << Utf8Text(error);
            EXPECT_EQ(error.GetCode(), 0x30412u);
            EXPECT_EQ(Utf8Text(error), "SSL connection has failed.");
            EXPECT_EQ(error.GetInfo()->Ops->GetNumberParameter(error.GetInfo(), "SSLErrorCode"),
                      static_cast<uint64_t>(SSL_ERROR_SSL));
            EXPECT_EQ(error.GetSubError().GetCode(), 0x30411u);  // OpenSSL's reasons
            EXPECT_STREQ(error.GetInfo()->Ops->GetTextParameter(error.GetInfo(), "ServerName"),
                         "");
        }
        if (callback) {
            EXPECT_GE(callback->Calls, 1);
            EXPECT_EQ(callback->LastStatus, Network::CheckChainFailed);
        }
        // Modes 0, 1 and 3 install the temporary-DH callback; a non-zero preference puts the
        // 256-bit suite first.
        EXPECT_EQ(Network::InstallsDHKey(c.Mode), c.Mode != 2);
        if (const char* list = Network::CipherListFor(c.Mode, c.Preference)) {
            const std::string text = list;
            EXPECT_LT(text.find(c.Preference ? "256" : "128"),
                      text.find(c.Preference ? "128" : "256"));
        } else {
            EXPECT_EQ(c.Mode, 0);
        }
    }
    EXPECT_STREQ(Network::CipherListFor(1, 0), "ADH-AES128-SHA:ADH-AES256-SHA:@SECLEVEL=0");
    EXPECT_STREQ(Network::CipherListFor(2, 0), "AES128:AES256:!ADH:ALL");
    EXPECT_STREQ(Network::CipherListFor(3, 7), "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:ALL");
}

TEST(SslSocketTest, RefusedSettingsFailBeforeTheHandshake) {
    X509* certificate = TlsTest::LoadX509(Pem("localhost.pem"));
    EVP_PKEY* otherKey = TlsTest::LoadKey(Pem("other.pem"));
    std::shared_ptr<Network::CertificateObject> mismatched =
        Network::CreateCertificateObject(certificate, otherKey, 0, {}, nullptr);
    X509_free(certificate);
    EVP_PKEY_free(otherKey);
    TestSupport::TempDir empty;
    struct Case {
        int32_t Policy;
        std::shared_ptr<Network::CertificateObject> Certificate;
        std::string Location;
        uint32_t Code;
        const char* Message;
        bool HasPath;
    };
    const Case cases[] = {
        {1, mismatched, "", 0x303F3, "The required certificate policy is disabled.", false},
        {1, nullptr, "", 0x303F3, "The certificate policy is corrupted.", false},
        {3, nullptr, "", 0x303F3, "The certificate policy is corrupted.", false},
        {3, nullptr, empty.Path() + "/", 0x303F3, "The certificate cannot be found.", true},
        {3, nullptr, Pem("encrypted.pem"), 0x303F0, "", false},  // no readable key
        // OpenSSL 3 compares the key with the certificate when it is set.
        {3, mismatched, "", 0x3041C, "SSL: Failed to use the private key.", false},
        {3, nullptr, "xy:z", 0x30406, "xy:z", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        SSLSettings settings;
        settings.CertificatePolicy = c.Policy;
        settings.Certificate = c.Certificate;
        settings.CertificateLocation = Common::FromUtf8(c.Location);
        uint16_t port = 0;
        const int listener = NetworkTest::ListenLoopback(port);
        ASSERT_GE(listener, 0);
        try {
            Network::CreateSSLClient(settings, TlsTest::ConnectLoopback(port));
            ADD_FAILURE() << "accepted";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), c.Code);
            EXPECT_EQ(Utf8Text(error), c.Message);
            const char16_t* path =
                error.GetInfo()->Ops->GetText16Parameter(error.GetInfo(), "path");
            EXPECT_EQ(path != nullptr, c.HasPath);
            if (path) {
                EXPECT_EQ(Common::ToUtf8(path), c.Location);
            }
        }
        close(listener);
    }
}

TEST(SslSocketTest, ServerNameIsSentOnlyWhenGivenAndAnotherAnswerIsFatal) {
    for (const std::string name : {"", "localhost"}) {
        LoopbackPeer::TlsPeer peer({LoopbackPeer::TlsMode::Certificate13, Pem("localhost.pem"),
                                    LoopbackPeer::TlsBehaviour::CloseAfterHandshake});
        SSLSettings settings;
        settings.ServerName = name;
        auto client = Network::CreateSSLClient(settings, TlsTest::ConnectLoopback(peer.Port()));
        EXPECT_TRUE(peer.Wait());
        EXPECT_EQ(peer.ReceivedServerName(), name);
    }
    // The check itself: a connection whose server name differs from the requested one.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_tlsext_host_name(ssl, "other.example");
    int alert = 0;
    Common::TraceCapture traces;
    EXPECT_EQ(Network::Detail::CheckServerName(ssl, "localhost", &alert),
              SSL_TLSEXT_ERR_ALERT_FATAL);
    EXPECT_EQ(alert, 112);
    EXPECT_TRUE(traces.Contains(
        "Requested SNI localhost, but the server has replaced it with other.example"));
    EXPECT_EQ(Network::Detail::CheckServerName(ssl, "other.example", &alert), SSL_TLSEXT_ERR_OK);
    SSL_free(ssl);
    SSL_CTX_free(context);
}

TEST(SslSocketTest, DHKeyIsMadeOnceForTwoThreads) {
    DH* first = nullptr;
    DH* second = nullptr;
    std::thread a([&] { first = Network::DHKey(nullptr, 0, 512); });
    std::thread b([&] { second = Network::DHKey(nullptr, 1, 4096); });
    a.join();
    b.join();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(Network::DHKey(nullptr, 0, 0), first);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const BIGNUM* p = nullptr;
    const BIGNUM* g = nullptr;
    DH_get0_pqg(first, &p, nullptr, &g);
    EXPECT_EQ(BN_num_bits(p), 1024);
    EXPECT_TRUE(BN_is_word(g, 2));
    TestSupport::TempDir dir;
    const std::string file = dir.File("dh.pem");
    FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(PEM_write_DHparams(out, first), 1);
    std::fclose(out);
#pragma GCC diagnostic pop
    int status = -1;
    TestSupport::RunCommand("openssl dhparam -check -noout -in " + file + " 2>&1", &status);
    EXPECT_EQ(status, 0);
}

TEST(SslSocketTest, DataFlowsBothWaysAndAClosedPeerEndsTheStream) {
    {
        LoopbackPeer::TlsPeer peer({LoopbackPeer::TlsMode::Certificate13, Pem("localhost.pem"),
                                    LoopbackPeer::TlsBehaviour::Echo});
        auto client = Network::CreateSSLClient({}, TlsTest::ConnectLoopback(peer.Port()));
        EXPECT_TRUE(client->Send(nullptr, 0, nullptr, 0, nullptr, 0));
        EXPECT_TRUE(client->Send("abc", 3, "", 0, "defgh", 5));
        char head[2], tail[16];
        // Without partial both buffers fill; with it the read stops after what arrived.
        EXPECT_EQ(client->Receive(head, 2, tail, 6, false), 8u);
        EXPECT_EQ(std::string(head, 2) + std::string(tail, 6), "abcdefgh");
        EXPECT_TRUE(client->Send("xyz", 3, nullptr, 0, nullptr, 0));
        EXPECT_EQ(client->Receive(tail, sizeof(tail), nullptr, 0, true), 3u);
        // A partial read that fills the first buffer does not wait for the peer's next record
        // to put something into the second.
        EXPECT_TRUE(client->Send("pq", 2, nullptr, 0, nullptr, 0));
        EXPECT_TRUE(client->Send("rs", 2, nullptr, 0, nullptr, 0));
        EXPECT_EQ(client->Receive(head, 2, tail, 6, true), 2u);
        EXPECT_EQ(std::string(head, 2), "pq");
        EXPECT_EQ(client->Receive(tail, sizeof(tail), nullptr, 0, true), 2u);
        EXPECT_EQ(std::string(tail, 2), "rs");
        EXPECT_EQ(client->Receive(head, 0, tail, 0, false), 0u);
        client->Shutdown();
        EXPECT_FALSE(client->Send("x", 1, nullptr, 0, nullptr, 0));
        EXPECT_EQ(client->Receive(head, 1, nullptr, 0, false), 0u);
    }
    LoopbackPeer::TlsPeer peer({LoopbackPeer::TlsMode::Certificate13, Pem("localhost.pem"),
                                LoopbackPeer::TlsBehaviour::CloseAfterHandshake});
    auto client = Network::CreateSSLClient({}, TlsTest::ConnectLoopback(peer.Port()));
    Common::TraceCapture traces;
    char byte;
    EXPECT_EQ(client->Receive(&byte, 1, nullptr, 0, false), 0u);
    EXPECT_FALSE(client->Send("x", 1, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(traces.Contains("SSL Error: Premature close\n"));
}

TEST(SslSocketTest, ReconnectRunsANewHandshakeOnTheSameStream) {
    LoopbackPeer::TlsPeer peer({LoopbackPeer::TlsMode::AnonymousDH12, "",
                                LoopbackPeer::TlsBehaviour::HandshakeTwice});
    SSLSettings settings;
    settings.CipherMode = Network::AnonymousDH;
    auto client = Network::CreateSSLClient(settings, TlsTest::ConnectLoopback(peer.Port()));
    client->Reconnect();
    char echoed[5];
    ASSERT_TRUE(client->Send("again", 5, nullptr, 0, nullptr, 0));
    EXPECT_EQ(client->Receive(echoed, 5, nullptr, 0, false), 5u);
    EXPECT_EQ(std::string(echoed, 5), "again");
    client.reset();
    EXPECT_TRUE(peer.Wait());
}

TEST(SslSocketTest, DetachWritesTheRecordWithADecodableSession) {
    LoopbackPeer::TlsPeer peer({LoopbackPeer::TlsMode::Certificate13, Pem("localhost.pem"),
                                LoopbackPeer::TlsBehaviour::Echo});
    auto client = Network::CreateSSLClient({}, TlsTest::ConnectLoopback(peer.Port()));
    std::vector<uint8_t> record;
    std::unique_ptr<Network::SocketDescriptor> descriptor;
    client->Detach(record, descriptor);
    ASSERT_TRUE(descriptor && descriptor->IsValid());
    ASSERT_GE(record.size(), 28u);
    const auto read32 = [&](size_t at) {
        uint32_t value;
        std::memcpy(&value, record.data() + at, 4);
        return value;
    };
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(read32(1), 0u);   // role
    EXPECT_EQ(record[5], 0);    // policy
    EXPECT_EQ(record[6], 1);
    EXPECT_EQ(read32(7), 0u);   // cipher mode
    const uint32_t n = read32(11);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(read32(15 + n), 0u);      // no certificate
    EXPECT_EQ(read32(19 + n), 0u);      // no key
    EXPECT_EQ(record[23 + n], 0);       // the inner TCP socket's own record: its kind byte
    const size_t innerSize = record.size() - 28 - n;
    EXPECT_EQ(record[23 + n + innerSize], 2);
    EXPECT_EQ(read32(24 + n + innerSize), 0u);
    TestSupport::TempDir dir;
    std::ofstream(dir.File("session.der"), std::ios::binary)
        .write(reinterpret_cast<const char*>(record.data() + 15), n);
    int status = -1;
    TestSupport::RunCommand(
        "openssl sess_id -inform DER -noout -in " + dir.File("session.der") + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    close(descriptor->Release());
}

// The handshake fails cleanly when the raw stream ends at any record boundary of the server's
// flight or at sampled offsets inside it.
TEST(SslSocketTest, HandshakeCutShortFailsCleanly) {
    std::vector<uint8_t> flight;
    {
        LoopbackPeer::TlsPeer peer({LoopbackPeer::TlsMode::Certificate13, Pem("localhost.pem"),
                                    LoopbackPeer::TlsBehaviour::CloseAfterHandshake});
        auto cutter = std::make_unique<TlsTest::CuttingStream>(
            TlsTest::ConnectLoopback(peer.Port()), SIZE_MAX);
        TlsTest::CuttingStream* watch = cutter.get();
        auto client = Network::CreateSSLClient({}, std::move(cutter));
        flight = watch->Captured;
    }
    ASSERT_GT(flight.size(), 100u);
    // The records of the flight have the same lengths in every handshake with one certificate.
    std::set<size_t> cuts;
    for (size_t at = 0; at + 5 <= flight.size();) {
        cuts.insert(at);
        at += 5 + (static_cast<size_t>(flight[at + 3]) << 8 | flight[at + 4]);
    }
    EXPECT_GE(cuts.size(), 3u);
    std::mt19937 random(20261212);
    for (int i = 0; i < 20; ++i)
        cuts.insert(std::uniform_int_distribution<size_t>(0, flight.size() - 1)(random));
    for (const size_t cut : cuts) {
        SCOPED_TRACE(cut);
        LoopbackPeer::TlsPeer peer({LoopbackPeer::TlsMode::Certificate13, Pem("localhost.pem"),
                                    LoopbackPeer::TlsBehaviour::CloseAfterHandshake});
        try {
            Network::CreateSSLClient({}, std::make_unique<TlsTest::CuttingStream>(
                                             TlsTest::ConnectLoopback(peer.Port()), cut));
            ADD_FAILURE() << "handshake completed";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x30412u);
        }
    }
}

}  // namespace
