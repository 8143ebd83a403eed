#pragma once
// Shared pieces of the TLS tests: the test certificates (PEM files beside this header, made by
// tls/make_certificates.sh), `openssl s_server` children, loopback TCP streams, a stream that
// ends after a given number of received bytes, and certificates built in memory.
#include "network/tls/certificate.h"
#include "network/socket/stream_socket.h"
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace TlsTest {

inline std::string Pem(const std::string& name) {
    return std::string(MERROWICK_TLS_TEST_DIR) + "/" + name;
}

inline std::unique_ptr<Network::StreamSocket> ConnectLoopback(uint16_t port) {
    SocketAddress address = SocketAddress::MakeAnyIPv4(port);
    reinterpret_cast<sockaddr_in*>(address.Storage)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto socket = std::make_unique<TCPSocket>(address, 5000);
    EXPECT_GE(socket->SocketHandle, 0);
    return socket;
}

// `openssl s_server -accept 127.0.0.1:0 -naccept 1` with the extra arguments; Port is 0 when it
// did not start.
struct SServer {
    explicit SServer(std::vector<std::string> extra) {
        std::vector<std::string> arguments = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                              "-naccept", "1"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        Child = TestSupport::RunningChild::Start("/usr/bin/openssl", arguments);
        while (Child) {
            const auto line = Child->ReadLine();
            if (!line)
                break;
            unsigned port = 0;
            if (std::sscanf(line->c_str(), "ACCEPT 127.0.0.1:%u", &port) == 1) {
                Port = static_cast<uint16_t>(port);
                break;
            }
        }
    }
    // Reads the server's output until a line equal to text; false when none comes.
    bool Received(const std::string& text) {
        while (const auto line = Child->ReadLine())
            if (*line == text)
                return true;
        return false;
    }
    std::unique_ptr<TestSupport::RunningChild> Child;
    uint16_t Port = 0;
};

// Passes everything through to the inner stream, but its receiving side ends (answers 0) once
// Limit bytes have been delivered.
class CuttingStream : public Network::StreamSocket {
public:
    CuttingStream(std::unique_ptr<Network::StreamSocket> inner, size_t limit)
        : Inner(std::move(inner)), Limit(limit) {}
    bool SetNoDelay(bool enable) override { return Inner->SetNoDelay(enable); }
    bool SetKeepAlive() override { return Inner->SetKeepAlive(); }
    bool Send(const void* a, size_t an, const void* b, size_t bn, const void* c,
              size_t cn) override {
        return Inner->Send(a, an, b, bn, c, cn);
    }
    size_t Receive(void* buffer1, size_t size1, void*, size_t, bool partial) override {
        if (Delivered >= Limit)
            return 0;
        const size_t got =
            Inner->Receive(buffer1, std::min(size1, Limit - Delivered), nullptr, 0, partial);
        Captured.insert(Captured.end(), static_cast<uint8_t*>(buffer1),
                        static_cast<uint8_t*>(buffer1) + got);
        Delivered += got;
        return got;
    }
    bool Interrupt() override { return Inner->Interrupt(); }
    void Shutdown() override { Inner->Shutdown(); }
    void Detach(std::vector<uint8_t>& description,
                std::unique_ptr<Network::SocketDescriptor>& descriptor) override {
        Inner->Detach(description, descriptor);
    }
    Socket* GetSocket() override { return Inner->GetSocket(); }
    uint8_t GetKind() override { return Inner->GetKind(); }

    std::unique_ptr<Network::StreamSocket> Inner;
    size_t Limit;
    size_t Delivered = 0;
    std::vector<uint8_t> Captured;
};

inline EVP_PKEY* LoadKey(const std::string& file) {
    FILE* in = std::fopen(file.c_str(), "r");
    EVP_PKEY* key = in ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    if (in)
        std::fclose(in);
    return key;
}

inline X509* LoadX509(const std::string& file) {
    FILE* in = std::fopen(file.c_str(), "r");
    X509* certificate = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
    if (in)
        std::fclose(in);
    return certificate;
}

// A certificate with the common name (none when empty) and DNS alternative names (raw bytes,
// NULs allowed), signed with the localhost test key; no key generation.
inline std::unique_ptr<Network::CertificateObject> MakeCertificate(
    const std::string& commonName, const std::vector<std::string>& dnsNames) {
    EVP_PKEY* key = LoadKey(Pem("localhost.pem"));
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
    if (!commonName.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    if (!dnsNames.empty()) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        for (const std::string& dns : dnsNames) {
            GENERAL_NAME* entry = GENERAL_NAME_new();
            ASN1_IA5STRING* text = ASN1_IA5STRING_new();
            ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()));
            GENERAL_NAME_set0_value(entry, GEN_DNS, text);
            sk_GENERAL_NAME_push(names, entry);
        }
        X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
    }
    X509_sign(certificate, key, EVP_sha256());
    auto object = Network::CreateCertificateObject(certificate, nullptr, 0, {}, nullptr);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return object;
}

}  // namespace TlsTest
