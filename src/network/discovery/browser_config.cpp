/*
 * Fills a ComputerBrowserConfig from built-in defaults and then from registry values, and packs
 * one half of the encryption policy into a 16-bit word or unpacks it again. Load resets the fields
 * first and applies an override once its value has been read and has passed its check, so the
 * order of the reads matters where one port is compared with another. ReadEncryptionPolicy opens
 * the root once and then reads the client, server and common keys independently, so one absent key
 * does not hide the others. The half accessors translate between the flat policy and the form that
 * EncodePolicyBits and DecodePolicyBits work on.
 */
#include "network/discovery/browser_config.h"

#include "common/assertion.h"
#include "common/string.h"
#include "common/trace.h"
#include "xml/registry/registry_helpers.h"

#include <sys/socket.h>

#include <cstdlib>
#include <sstream>

namespace {

constexpr const char16_t* AgentKey = u"SOFTWARE\\Policies\\Corvane\\Agent";
constexpr const char16_t* ClientKey = u"SOFTWARE\\Policies\\Corvane\\Encryption\\Client";
constexpr const char16_t* ServerKey = u"SOFTWARE\\Policies\\Corvane\\Encryption\\Server";
constexpr const char16_t* EncryptionKey = u"SOFTWARE\\Policies\\Corvane\\Encryption";

// The low byte of each code unit.
std::string Narrow(const Common::String& text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t unit : text)
        out.push_back(static_cast<char>(unit & 0xFF));
    return out;
}

// True means that the value was read, not that it was numeric: atoi turns text without a leading
// number into 0. On a failed read number is left untouched.
bool ReadAgentNumber(const char16_t* name, int& number) {
    Common::String text;
    if (!RegistryReadValue(Common::HiveLocalMachine, AgentKey, name, text, false).IsSuccess())
        return false;
    number = std::atoi(Narrow(text).c_str());
    return true;
}

// Stricter than ReadAgentNumber: text that does not start with a number, or whose number does not
// fit 32 bits, counts as unreadable. Trailing text is ignored, so "2x" gives 2.
bool ReadPolicyNumber(Common::RegKey& key, const char16_t* name, uint32_t& number) {
    Common::String text;
    if (!RegistryReadValue(key, name, text, false).IsSuccess())
        return false;
    std::istringstream stream(Narrow(text));
    uint32_t parsed = 0;
    stream >> parsed;
    if (stream.fail())
        return false;
    number = parsed;
    return true;
}

void TraceIncorrect(const char* valueName) {
    Common::TraceMessage(3, 0x0003, 0x30002,
                         Common::FromUtf8(std::string("Registry key '") + valueName +
                                          "' has an incorrect value. The default value is used."));
}

// The check shared by the settings with the values 0, 1 and 2. A 3 is traced, leaves field at its
// default and returns false; traceName goes into the message and nowhere else.
bool SetRangedValue(uint32_t number, uint32_t& field, const char* traceName) {
    if (number <= 2) {
        field = number;
        return true;
    }
    TraceIncorrect(traceName);
    return false;
}

// Null stands for a key that could not be opened, which lets the callers test and use the key in
// one if.
std::unique_ptr<Common::RegKey> OpenPolicyKey(Common::RegKey& root, const char16_t* path) {
    std::unique_ptr<Common::RegKey> key;
    if (!root.OpenSubkey(path, key).IsSuccess())
        key.reset();
    return key;
}

}  // namespace

// The client's trust flag is the one without a prefix. The braces fill EncryptionPolicyHalf by
// position, so their order must follow its fields.
EncryptionPolicyHalf EncryptionPolicy::ClientHalf() const {
    return {ClientEncryption, ClientCertificateAuthentication, TrustSelfSigned};
}

EncryptionPolicyHalf EncryptionPolicy::ServerHalf() const {
    return {ServerEncryption, ServerCertificateAuthentication, ServerTrustSelfSigned};
}

// ClientEncryptionSet is left alone, so a half stored here does not count as a choice made in the
// registry.
void EncryptionPolicy::SetClientHalf(const EncryptionPolicyHalf& half) {
    ClientEncryption = half.Encryption;
    ClientCertificateAuthentication = half.CertificateAuthentication;
    TrustSelfSigned = half.TrustSelfSigned;
}

void EncryptionPolicy::SetServerHalf(const EncryptionPolicyHalf& half) {
    ServerEncryption = half.Encryption;
    ServerCertificateAuthentication = half.CertificateAuthentication;
    ServerTrustSelfSigned = half.TrustSelfSigned;
}

EncryptionPolicy ReadEncryptionPolicy() {
    EncryptionPolicy policy;
    std::unique_ptr<Common::RegKey> root;
    if (!OpenRegistry(root, Common::HiveLocalMachine, false).IsSuccess() || !root)
        return policy;
    uint32_t number = 0;
    if (auto client = OpenPolicyKey(*root, ClientKey)) {
        // The flag records that an accepted value was read, even one equal to the default: a 1 in
        // the registry sets it, a missing value or a 5 does not.
        if (ReadPolicyNumber(*client, u"ClientEncryption", number))
            policy.ClientEncryptionSet =
                SetRangedValue(number, policy.ClientEncryption, "EncryptionConfig");
        if (ReadPolicyNumber(*client, u"CertificateAuthentication", number))
            SetRangedValue(number, policy.ClientCertificateAuthentication, "AgentAuthMode");
        // Any non-zero number counts as 1, so nothing is out of range here and nothing is traced.
        if (ReadPolicyNumber(*client, u"TrustSelfSigned", number))
            policy.TrustSelfSigned = number != 0 ? 1 : 0;
    }
    if (auto server = OpenPolicyKey(*root, ServerKey)) {
        if (ReadPolicyNumber(*server, u"ServerEncryption", number))
            SetRangedValue(number, policy.ServerEncryption, "EncryptionConfig");
        if (ReadPolicyNumber(*server, u"CertificateAuthentication", number))
            SetRangedValue(number, policy.ServerCertificateAuthentication, "AgentAuthMode");
    }
    if (auto encryption = OpenPolicyKey(*root, EncryptionKey)) {
        if (ReadPolicyNumber(*encryption, u"EncryptionCipherPreference", number)) {
            if (static_cast<int32_t>(number) > 1)
                TraceIncorrect("EncryptionCipherPreference");
            else
                policy.EncryptionCipherPreference = number;
        }
    }
    return policy;
}

// May be called on a configuration already in use: ports, groups, policy and names are reset
// before the registry is read.
void ComputerBrowserConfig::Load(ComputerBrowserConfig& configuration, bool withMulticastGroups) {
    configuration.ServerUDPPort = 0;
    configuration.ClientUDPPort = 0;
    configuration.ServerTCPPort = 9876;
    configuration.MulticastGroups.clear();
    if (withMulticastGroups) {
        const std::pair<const char*, int> groups[] = {{"239.255.219.45", AF_INET},
                                                      {"FF05::fAA5:741E", AF_INET6}};
        for (const auto& [host, family] : groups) {
            MulticastGroup group;
            Network::ResolveAddress(group.Address, host, family);
            // A length of 0 marks a host that did not resolve, and such a group is left out.
            if (group.Address.Length != 0)
                configuration.MulticastGroups.push_back(group);
        }
    }
    configuration.Policy = EncryptionPolicy();
    configuration.AgentName = "CorvaneAgent";
    configuration.PipeName = configuration.AgentName;

    int number = 0;
    // The cast covers negative numbers too: -1 becomes 4294967295 and fails the comparison, so
    // 9876 stays.
    if (ReadAgentNumber(u"ServerTCPPort", number) && static_cast<uint32_t>(number) < 65536)
        configuration.ServerTCPPort = static_cast<uint32_t>(number);
    // Here -1 is accepted and stored as 0xFFFFFFFF. This read has to precede the client port's,
    // which is compared with its result.
    if (ReadAgentNumber(u"ServerUDPPort", number) && number >= -1 && number <= 65535)
        configuration.ServerUDPPort = static_cast<uint32_t>(number);
    if (ReadAgentNumber(u"ClientUDPPort", number)) {
        // The stored 0xFFFFFFFF makes ComputerBrowserPrivateData leave its discovery socket
        // unbound.
        if (number == -1)
            configuration.ClientUDPPort = 0xFFFFFFFFu;
        else if (number >= 0 && number <= 65535 &&
                 (static_cast<uint32_t>(number) != configuration.ServerUDPPort || number == 0))
            configuration.ClientUDPPort = static_cast<uint32_t>(number);
    }
    configuration.Policy = ReadEncryptionPolicy();
}

// Encryption 1, trust 1, certificate authentication 2 and a certificate give 0x0001 | 0x0004 |
// 0x0040 | 0x0008, and with the presence bit 0x0010 the word is 0x005D.
uint16_t EncodePolicyBits(const EncryptionPolicyHalf& half, bool hasProtocolCertificate) {
    uint16_t bits = 0;
    // Enabled and required are exclusive bits, so the cases set one and clear the other. A number
    // above 2 is reported and sets neither.
    switch (half.Encryption) {
    case 0: bits &= ~0x0003; break;
    case 1: bits = (bits & ~0x0002) | 0x0001; break;
    case 2: bits = (bits & ~0x0001) | 0x0002; break;
    default: Common::ReportAssertion("!\"Invalid option!\"", __FILE__, __LINE__); break;
    }
    if (half.TrustSelfSigned)
        bits |= PolicyTrustSelfSigned;
    // Set for all policies, so that DecodePolicyBits takes over the certificate setting even when
    // it is 0.
    bits |= PolicyAuthenticationPresent;
    switch (half.CertificateAuthentication) {
    case 0: bits &= ~0x0060; break;
    case 1: bits = (bits & ~0x0040) | 0x0020; break;
    case 2: bits = (bits & ~0x0020) | 0x0040; break;
    default: Common::ReportAssertion("!\"Invalid option!\"", __FILE__, __LINE__); break;
    }
    if (hasProtocolCertificate)
        bits |= PolicyHasCertificate;
    return bits;
}

// The "required" bit wins when both bits of a pair are set: 0x0003 gives Encryption 2. Without the
// presence bit CertificateAuthentication keeps what the caller put there, so half has to be
// initialised before the call.
void DecodePolicyBits(uint16_t word, EncryptionPolicyHalf& half) {
    half.Encryption = (word & 0x0002) ? 2 : (word & 0x0001) ? 1 : 0;
    half.TrustSelfSigned = (word & PolicyTrustSelfSigned) ? 1 : 0;
    if (word & PolicyAuthenticationPresent)
        half.CertificateAuthentication = (word & 0x0040) ? 2 : (word & 0x0020) ? 1 : 0;
}
