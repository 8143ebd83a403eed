#pragma once
// TLS streams over any connected Network::StreamSocket (the inner socket). OpenSSL never sees a
// descriptor: its records pass through the program's own "stream_socket" BIO, which stages the
// bytes the inner socket delivered and the bytes to send. A reader and a writer thread may use
// one TLS socket at once: OpenSSL is only entered under the socket's lock, and no thread holds
// that lock while it waits for the inner socket (see docs/ARCHITECTURE.md).
#include "common/error.h"
#include "common/string.h"
#include "network/tls/certificate.h"
#include "network/socket/stream_socket.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Network {

enum CertificatePolicy : int32_t {
    NoCertificates = 0,
    ClientCertificate = 1,
    ServerCertificate = 2,
    BothCertificates = 3,
};

enum CipherMode : int32_t {
    DefaultCiphers = 0,
    AnonymousDH = 1,
    CertificateAES = 2,
    EphemeralDHRSA = 3,
};

struct CertificateCheckInfo {
    Common::String HostName;  // empty from the TLS socket; host-name checks fill it
    int32_t Context = 0;
    int32_t Error = -1;  // OpenSSL's verification error, -1 when the certificate verified
    int32_t Depth = 0;
    int32_t Status = 0;  // 1 Passed, 3 ChainFailed, 4 HostNameMismatch
};

enum : int32_t { CheckPassed = 1, CheckChainFailed = 3, CheckHostNameMismatch = 4 };

class CheckCertificateCallback {
public:
    virtual ~CheckCertificateCallback() = default;
    // True accepts the certificate.
    virtual bool Check(const CertificateObject& certificate, CertificateCheckInfo& info) = 0;
    // True: Check is called for certificates OpenSSL verified as well.
    virtual bool CheckAllCertificates() { return false; }
};

// Accepts a certificate naming info.HostName: an alternative DNS name or the common name, equal
// ignoring ASCII case, or "*.<suffix>" standing for exactly one leading label.
class CheckCertificateAgainstHostname : public CheckCertificateCallback {
public:
    bool Check(const CertificateObject& certificate, CertificateCheckInfo& info) override;
};

struct SSLSettings {
    int32_t CertificatePolicy = NoCertificates;
    std::shared_ptr<CheckCertificateCallback> CheckCallback;
    Common::String CertificateLocation;
    std::shared_ptr<CertificateObject> Certificate;  // wins over CertificateLocation
    int32_t CipherMode = DefaultCiphers;
    int32_t CipherPreference = 0;  // 0: the 128-bit suite first
    std::string ServerName;        // empty: no SNI
};

class SSLSocket : public virtual StreamSocket {
public:
    // role 0 client, 1 server, other: either. Takes the session (may be null). Throws.
    SSLSocket(const SSLSettings& settings, std::unique_ptr<StreamSocket> inner, int16_t role,
              SSL_SESSION* resumeSession);
    ~SSLSocket() override;

    bool SetNoDelay(bool enable) override;
    bool SetKeepAlive() override;
    bool Send(const void* data1, size_t size1, const void* data2, size_t size2, const void* data3,
              size_t size3) override;
    size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2,
                   bool partial) override;
    bool Interrupt() override;
    // Frees the OpenSSL connection and context; no close notification is sent.
    void Shutdown() override;
    // Writes the detach record; throws 0x30002 when the session cannot be encoded.
    void Detach(std::vector<uint8_t>& description,
                std::unique_ptr<SocketDescriptor>& descriptor) override;
    Socket* GetSocket() override;
    uint8_t GetKind() override;

    struct State;

protected:
    void Init(bool useOwnCertificate, bool verifyPeer);
    void Connect(const std::string& serverName);
    void Release();
    void Reinitialize();

    std::unique_ptr<State> S;
};

class SSLClient : public virtual StreamSocket {
public:
    // Release, then a new handshake over the same inner socket.
    virtual void Reconnect() = 0;
};

// The TLS client over inner (taken over in every case); throws Common::Error when the
// settings are refused or the handshake fails.
std::unique_ptr<SSLClient> CreateSSLClient(const SSLSettings& settings,
                                           std::unique_ptr<StreamSocket> inner);

void InitializeOpenSsl();

bool UsesOwnCertificate(int32_t policy, int16_t role);
bool VerifiesPeer(int32_t policy, int16_t role);
bool IsCertificatePolicySatisfied(int32_t policy, bool ownCertificate, int16_t role);
// The cipher list a mode sets; null when it leaves OpenSSL's list.
const char* CipherListFor(int32_t mode, int32_t preference);
// Whether a mode installs the temporary-DH callback.
bool InstallsDHKey(int32_t mode);

// The temporary-DH callback: one DH object per process (1024-bit prime, generator 2), made on
// the first call; null when generation fails.
DH* DHKey(SSL* ssl, int isExport, int keyLength);
void InstallDHKey(SSL* ssl);

namespace Detail {
// The client's server-name check: SSL_TLSEXT_ERR_OK, or fatal with *alert set.
int CheckServerName(SSL* ssl, const std::string& requested, int* alert);
}  // namespace Detail

}  // namespace Network
