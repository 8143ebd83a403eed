#pragma once
// The encryption step of a connect: from the local encryption policy, the computer's announced
// flags and its answers (messages 2 and 4 of the connect protocol) it decides whether the
// connection runs TLS, with which certificate settings, and whether TLS stays for the data or
// protects only the connect handshake. Also the connect protocol's message framing and the
// certificate check of that TLS client (PolicyBasedCallback).
#include "common/error.h"
#include "common/string.h"
#include "network/discovery/browser_config.h"
#include "network/session/connection.h"
#include "network/tls/ssl_socket.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Network {

class ConnectWaitWatch;

// Computer flags used by the connect.
inline constexpr uint32_t ComputerSupportsEncryption = 0x04;
inline constexpr uint32_t ComputerPolicyExchange = 0x20;
inline constexpr uint32_t ComputerLocalPipe = 0x40;

// The refusals of the encryption step.
inline constexpr uint32_t EncryptionRefused = 0x30412;
inline constexpr uint32_t ServerRefusedConnection = 0x30001;

// Sends one connect-protocol message {16-bit type, 16-bit payload length, payload}.
bool SendConnectMessage(Connection& connection, uint16_t type, const void* payload, size_t size);

// An answer of the connect protocol that did not come within the bound of one exchange: "<peer>
// gave no answer to <exchange> within <N> s." (ServerRefusedConnection, N the bound in whole
// seconds rounded up).
Common::Error NoConnectAnswer(const Common::String& peer, const Common::String& exchange);

// Reads one answer under the watch's bound (when given); false when it is missing or the bound
// expired.
bool ReadBoundedReply(Connection& connection, ConnectWaitWatch* watch, uint16_t& type,
                      ReplyBuffer& reply);

// The certificate check of the connect's TLS client: the policy's certificate authentication
// and self-signed trust, the computer's host name, then the caller's extra checks.
class PolicyBasedCallback : public CheckCertificateCallback {
public:
    PolicyBasedCallback(const EncryptionPolicy& policy, const Common::String& hostName,
                        uint16_t protocolId);
    void AddCheck(CheckCertificateCallback* check) { ExtraChecks.push_back(check); }
    bool Check(const CertificateObject& certificate, CertificateCheckInfo& info) override;
    bool CheckAllCertificates() override { return true; }

private:
    bool RunExtraChecks(const CertificateObject& certificate, CertificateCheckInfo& info);

    EncryptionPolicy Policy;
    std::vector<CheckCertificateCallback*> ExtraChecks;
    CheckCertificateAgainstHostname HostnameCheck;
    Common::String HostName;
    uint16_t ProtocolId;
};

// What the encryption step reads of the identifier; Policy's server values are overwritten
// when the computer answers message 4, AuthOnlyTls is written only when TLS starts.
struct EncryptionStep {
    uint32_t Flags = 0;
    EncryptionPolicy* Policy = nullptr;
    uint8_t* AuthOnlyTls = nullptr;
    Common::String HostName;
    uint16_t ProtocolId = 0xFFFF;
    bool HasCertificate = false;
    std::shared_ptr<CertificateObject> Certificate;
    CheckCertificateCallback* ExtraCheck = nullptr;
    ConnectWaitWatch* Watch = nullptr;  // bounds every wait; may be null
    // The connect sends credentials (an authentication message) after this step. Then an
    // unanswered or malformed encryption query, which leaves the stream plain, is refused
    // unless the policy's own ClientEncryption value (0 or 1) allows it.
    bool SendsCredentials = false;
    Common::String PeerName;  // "host:port", named by that refusal
};

// On success the connection holds its stream or the new TLS client over it (also returned
// through tls). Errors: 0x30412 refusals (among them "The client requires encryption." when
// credentials would follow on a stream left plain by a missing or malformed answer), the TLS
// client's own error (the stream is then gone), 0x30001 when an answer did not come within the
// wait bound.
Common::Error ProcessSsl(const EncryptionStep& step, Connection& connection, SSLClient*& tls);

}  // namespace Network
