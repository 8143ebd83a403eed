// The network configuration policy read from a registry under a temporary root, and the policy
// words of the connect protocol.
#include "network/discovery/browser_config.h"

#include "common/trace.h"
#include "support/registry_fixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

// Checks how ComputerBrowserConfig::Load turns registry values into ports, multicast groups and an
// EncryptionPolicy, and how one half of such a policy is packed into a word and unpacked again.
// The fixture tests write text or number values below a registry root chosen through an
// environment variable, call Load, and compare the outcome with literal expectations. A rejected
// value shows up as the default staying in place, sometimes with one traced warning. The bit tests
// at the end use no registry at all.
constexpr const char16_t* AgentPolicyKey = u"SOFTWARE\\Policies\\Corvane\\Agent";
constexpr const char16_t* ClientPolicyKey = u"SOFTWARE\\Policies\\Corvane\\Encryption\\Client";
constexpr const char16_t* ServerPolicyKey = u"SOFTWARE\\Policies\\Corvane\\Encryption\\Server";
constexpr const char16_t* EncryptionPolicyKey = u"SOFTWARE\\Policies\\Corvane\\Encryption";

class BrowserConfigTest : public TestSupport::RegistryTest {
protected:
    // A fresh, empty registry below its own directory.
    void FreshRoot(int number) {
        // The number has to be new within the test: an existing directory would be reused with the
        // values written to it earlier. The call must also come before the values are written,
        // since it selects the root they go to.
        const std::string path = Dir.Path() + "/r" + std::to_string(number);
        ::mkdir(path.c_str(), 0700);
        ::setenv("CORVANE_REGISTRY_ROOT", path.c_str(), 1);
    }
};

// Flattens the policy so that one comparison covers all seven numbers, and an override that spills
// into a neighbouring field fails too. In {1, 0, 0, 1, 1, 1, 0} the first three are the client
// half, the next three the server half, and the last the cipher preference. ClientEncryptionSet is
// not included and needs its own check.
std::vector<uint32_t> Fields(const EncryptionPolicy& p) {
    return {p.ClientEncryption,  p.ClientCertificateAuthentication, p.TrustSelfSigned,
            p.ServerEncryption,  p.ServerCertificateAuthentication, p.ServerTrustSelfSigned,
            p.EncryptionCipherPreference};
}

TEST_F(BrowserConfigTest, DefaultsWithoutKeys) {
    ComputerBrowserConfig config;
    // The port and the group are filled in beforehand to show that Load resets what the object
    // held: the port becomes 9876 and the group list ends up empty.
    config.ServerTCPPort = 1;
    config.MulticastGroups.push_back({});
    ComputerBrowserConfig::Load(config, false);
    EXPECT_EQ(config.ServerUDPPort, 0u);
    EXPECT_EQ(config.ClientUDPPort, 0u);
    EXPECT_EQ(config.ServerTCPPort, 9876u);
    EXPECT_TRUE(config.MulticastGroups.empty());
    EXPECT_EQ(config.AgentName, "CorvaneAgent");
    EXPECT_EQ(config.PipeName, "CorvaneAgent");
    EXPECT_EQ(Fields(config.Policy), (std::vector<uint32_t>{1, 0, 0, 1, 1, 1, 0}));
    EXPECT_FALSE(config.Policy.ClientEncryptionSet);  // no plain credentials by default

    // Loading again into the same object with true yields exactly two groups, IPv4 first and then
    // IPv6.
    ComputerBrowserConfig::Load(config, true);
    ASSERT_EQ(config.MulticastGroups.size(), 2u);
    EXPECT_EQ(config.MulticastGroups[0].Address.Family(), AF_INET);
    EXPECT_EQ(config.MulticastGroups[1].Address.Family(), AF_INET6);
    EXPECT_EQ(config.MulticastGroups[0].MulticastTtl, 32u);
}

// Each row writes its values over an empty registry and checks the ports, the policy and the
// warning traced (or none).
TEST_F(BrowserConfigTest, RegistryOverrides) {
    struct Row {
        const char16_t* Path;
        const char16_t* Name;
        const char16_t* Text;  // null: a 32-bit number value instead of text
        std::vector<uint32_t> Ports;   // server TCP, server UDP, client UDP
        std::vector<uint32_t> Policy;
        const char* Warning;
    };
    const std::vector<uint32_t> defaults = {1, 0, 0, 1, 1, 1, 0};
    // The text rows pin the parsing rules: " 12x" gives 12, so leading space is skipped and
    // reading stops at the first non-digit. The TCP port falls back to 9876 for 65536 and -1,
    // while the UDP port keeps -1 as 0xFFFFFFFF. TrustSelfSigned turns 5 into 1 without a warning,
    // whereas an out-of-range mode warns and keeps the default. A number value where text is
    // expected is ignored silently.
    const Row rows[] = {
        {AgentPolicyKey, u"ServerTCPPort", u"65535", {65535, 0, 0}, defaults, nullptr},
        {AgentPolicyKey, u"ServerTCPPort", u"65536", {9876, 0, 0}, defaults, nullptr},
        {AgentPolicyKey, u"ServerTCPPort", u"-1", {9876, 0, 0}, defaults, nullptr},
        {AgentPolicyKey, u"ServerTCPPort", u" 12x", {12, 0, 0}, defaults, nullptr},
        {AgentPolicyKey, u"ServerTCPPort", nullptr, {9876, 0, 0}, defaults, nullptr},
        {AgentPolicyKey, u"ServerUDPPort", u"-1", {9876, 0xFFFFFFFF, 0}, defaults, nullptr},
        {ClientPolicyKey, u"ClientEncryption", u"2", {9876, 0, 0}, {2, 0, 0, 1, 1, 1, 0}, nullptr},
        {ClientPolicyKey, u"ClientEncryption", u"1", {9876, 0, 0}, defaults, nullptr},
        {ClientPolicyKey, u"ClientEncryption", u"3", {9876, 0, 0}, defaults,
         "Registry key 'EncryptionConfig' has an incorrect value. The default value is used."},
        {ClientPolicyKey, u"ClientEncryption", nullptr, {9876, 0, 0}, defaults, nullptr},
        {ClientPolicyKey, u"CertificateAuthentication", u"7", {9876, 0, 0}, defaults,
         "Registry key 'AgentAuthMode' has an incorrect value. The default value is used."},
        {ClientPolicyKey, u"TrustSelfSigned", u"5", {9876, 0, 0}, {1, 0, 1, 1, 1, 1, 0}, nullptr},
        {ServerPolicyKey, u"ServerEncryption", u"0", {9876, 0, 0}, {1, 0, 0, 0, 1, 1, 0}, nullptr},
        {ServerPolicyKey, u"CertificateAuthentication", u"2", {9876, 0, 0}, {1, 0, 0, 1, 2, 1, 0},
         nullptr},
        {EncryptionPolicyKey, u"EncryptionCipherPreference", u"1", {9876, 0, 0}, {1, 0, 0, 1, 1, 1, 1},
         nullptr},
        {EncryptionPolicyKey, u"EncryptionCipherPreference", u"2", {9876, 0, 0}, defaults,
         "Registry key 'EncryptionCipherPreference' has an incorrect value. The default value is "
         "used."},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(number);
        FreshRoot(number++);
        if (row.Text)
            SetText(row.Path, row.Name, row.Text);
        else
            Set(row.Path, row.Name, Common::RegistryValue(uint32_t(2)));
        // Created for each row before Load, so the count of exactly one warning, or none, concerns
        // this row alone.
        Common::TraceCapture traces;
        ComputerBrowserConfig config;
        ComputerBrowserConfig::Load(config, false);
        EXPECT_EQ((std::vector<uint32_t>{config.ServerTCPPort, config.ServerUDPPort,
                                         config.ClientUDPPort}),
                  row.Ports);
        EXPECT_EQ(Fields(config.Policy), row.Policy);
        // Only a "ClientEncryption" value that was taken counts as the administrator's own.
        const bool own = Common::String(row.Name) == u"ClientEncryption" && row.Text &&
                         !row.Warning;
        EXPECT_EQ(config.Policy.ClientEncryptionSet, own);
        if (row.Warning) {
            EXPECT_TRUE(traces.Contains(row.Warning));
            const auto kept = traces.GetTraces();
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].Level, 3);
            EXPECT_EQ(kept[0].Code, 0x30002u);
        } else {
            EXPECT_TRUE(traces.GetTraces().empty());
        }
    }
}

// A client port equal to the server's 5000 becomes 0, as does the out-of-range 70000, while 5001
// and -1 are kept. The cases share one registry, each overwriting the client value and leaving the
// server port in place.
TEST_F(BrowserConfigTest, ClientUdpPortAgainstServerPort) {
    SetText(AgentPolicyKey, u"ServerUDPPort", u"5000");
    const std::pair<const char16_t*, uint32_t> cases[] = {
        {u"5000", 0}, {u"0", 0}, {u"5001", 5001}, {u"-1", 0xFFFFFFFF}, {u"70000", 0}};
    for (const auto& [text, expected] : cases) {
        SetText(AgentPolicyKey, u"ClientUDPPort", text);
        ComputerBrowserConfig config;
        ComputerBrowserConfig::Load(config, false);
        EXPECT_EQ(config.ServerUDPPort, 5000u);
        EXPECT_EQ(config.ClientUDPPort, expected);
    }
}

TEST(PolicyBits, EncodeAndDecode) {
    // Encryption sits in the low two bits, certificate authentication is shifted left by five, and
    // 0x0010 marks the authentication as present. The default client half {1, 0, 0} thus gives
    // 0x0001 | 0x0010. For {2, 2, 1} the parts are 0x0002, 0x0040 and 0x0010; the remaining 0x000C
    // comes from TrustSelfSigned and the true argument.
    EXPECT_EQ(EncodePolicyBits(EncryptionPolicy().ClientHalf(), false), 0x0011);
    EXPECT_EQ(EncodePolicyBits({2, 2, 1}, true), 0x005E);
    EXPECT_EQ(EncodePolicyBits({0, 1, 0}, false), 0x0030);

    // Starts with nonzero authentication and trust, so that a field left alone can be told from
    // one cleared. With both low bits set, encryption decodes to 2, not 3.
    EncryptionPolicyHalf half{0, 1, 1};
    DecodePolicyBits(0x0002 | 0x0001, half);  // without 0x0010 the authentication stays
    EXPECT_EQ(half.Encryption, 2u);
    EXPECT_EQ(half.TrustSelfSigned, 0u);
    EXPECT_EQ(half.CertificateAuthentication, 1u);
    DecodePolicyBits(0x005E, half);
    EXPECT_EQ(half.Encryption, 2u);
    EXPECT_EQ(half.TrustSelfSigned, 1u);
    EXPECT_EQ(half.CertificateAuthentication, 2u);
    // With 0x0010 present, zero authentication bits do overwrite the earlier 2, unlike in the
    // first decode.
    DecodePolicyBits(0x0010, half);
    EXPECT_EQ(half.Encryption, 0u);
    EXPECT_EQ(half.CertificateAuthentication, 0u);
}

}  // namespace
