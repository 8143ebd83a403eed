#pragma once
// The network configuration policy: discovery ports, multicast groups, the agent's name (also
// the name of its local pipe) and the encryption policy that decides whether connects use TLS
// and how certificates are checked. Built-in defaults, overridden by policy values under
// HKEY_LOCAL_MACHINE "SOFTWARE\Policies\Corvane" of the emulated registry. Loading never fails:
// a missing or unreadable value keeps its default. A configuration is a plain value.
#include "network/session/session.h"
#include "network/socket/socket_address.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One half (client or server) of the encryption policy, as it is exchanged with a peer.
struct EncryptionPolicyHalf {
    uint32_t Encryption = 0;                 // 0 disabled, 1 enabled, 2 required
    uint32_t CertificateAuthentication = 0;  // 0 disabled, 1 when possible, 2 required
    uint32_t TrustSelfSigned = 0;            // 0 or 1
};

struct EncryptionPolicy {
    uint32_t ClientEncryption = 1;
    uint32_t ClientCertificateAuthentication = 0;
    uint32_t TrustSelfSigned = 0;
    uint32_t ServerEncryption = 1;
    uint32_t ServerCertificateAuthentication = 1;
    uint32_t ServerTrustSelfSigned = 1;
    uint32_t EncryptionCipherPreference = 0;  // 0: 128-bit AES suites first; 1: 256-bit first
    // ClientEncryption was set by the administrator ("ClientEncryption" in the registry), not
    // left at its default: only then may a connect fall back to sending credentials in plain.
    bool ClientEncryptionSet = false;

    EncryptionPolicyHalf ClientHalf() const;
    EncryptionPolicyHalf ServerHalf() const;
    void SetClientHalf(const EncryptionPolicyHalf& half);
    void SetServerHalf(const EncryptionPolicyHalf& half);
};

struct MulticastGroup {
    SocketAddress Address;
    uint32_t MulticastTtl = 32;
};

struct ComputerBrowserConfig {
    uint32_t ServerUDPPort = 0;
    uint32_t ClientUDPPort = 0;
    uint32_t ServerTCPPort = 9876;
    std::vector<MulticastGroup> MulticastGroups;
    std::string AgentName = "CorvaneAgent";
    EncryptionPolicy Policy;
    Network::SessionCheckerSettings Checker;  // never set by Load
    std::string PipeName = "CorvaneAgent";

    // Defaults, then the registry's overrides; with withMulticastGroups the two built-in
    // groups that resolve ("239.255.219.45", "FF05::fAA5:741E", TTL 32).
    static void Load(ComputerBrowserConfig& configuration, bool withMulticastGroups);
};

// The policy's defaults with the registry's overrides; out-of-range numbers keep the default
// and are traced at level 3 (module 0x0003, code 0x30002).
EncryptionPolicy ReadEncryptionPolicy();

// The 16-bit policy word of message 4 of the connect protocol.
inline constexpr uint16_t PolicyEncryptionEnabled = 0x0001;
inline constexpr uint16_t PolicyEncryptionRequired = 0x0002;
inline constexpr uint16_t PolicyTrustSelfSigned = 0x0004;
inline constexpr uint16_t PolicyHasCertificate = 0x0008;
inline constexpr uint16_t PolicyAuthenticationPresent = 0x0010;
inline constexpr uint16_t PolicyAuthenticationPossible = 0x0020;
inline constexpr uint16_t PolicyAuthenticationRequired = 0x0040;

uint16_t EncodePolicyBits(const EncryptionPolicyHalf& half, bool hasProtocolCertificate);
void DecodePolicyBits(uint16_t word, EncryptionPolicyHalf& half);
