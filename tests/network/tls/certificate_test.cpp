// Certificates, keys and locations, checked against the `openssl` command as referee.
#include "common/error_params.h"
#include "network/tls/certificate.h"
#include "network/tls/ssl_error.h"
#include "network/tls/ssl_socket.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "tls_test_helpers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <ctime>
#include <unistd.h>

namespace {

using TlsTest::Pem;

std::unique_ptr<Network::CertificateObject> Find(const std::string& location) {
    return Network::FindCertificate(*Network::CreateUri(Common::FromUtf8(location).c_str()));
}

std::string Referee(const std::string& arguments) {
    int status = -1;
    std::string out = TestSupport::RunCommand("openssl " + arguments + " 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << arguments;
    return out;
}

int64_t RefereeTime(const std::string& line) {  // "notBefore=Dec 12 20:31:00 2026 GMT"
    std::tm parts{};
    const char* end = strptime(line.substr(line.find('=') + 1).c_str(), "%b %d %H:%M:%S %Y", &parts);
    EXPECT_NE(end, nullptr) << line;
    return static_cast<int64_t>(timegm(&parts)) * 1000;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char HexDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : bytes) {
        text.push_back(HexDigits[byte >> 4]);
        text.push_back(HexDigits[byte & 15]);
    }
    return text;
}

TEST(CertificateTest, AgreesWithTheOpensslCommand) {
    const std::string file = Pem("localhost.pem");
    auto certificate = Find(file);
    ASSERT_TRUE(certificate);
    EXPECT_TRUE(certificate->HasPrivateKey());
    EXPECT_TRUE(certificate->IsSelfSigned());
    EXPECT_EQ(certificate->GetKeyBits(), 2048u);
    std::vector<uint8_t> thumbprint;
    EXPECT_TRUE(certificate->GetThumbprint(thumbprint));
    std::string fingerprint = Referee("x509 -noout -fingerprint -sha1 -in " + file);
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'), fingerprint.end());
    fingerprint.erase(fingerprint.find_last_not_of("\n") + 1);
    EXPECT_EQ(Hex(thumbprint), fingerprint);
    std::vector<uint8_t> der;
    certificate->GetCertificate(der, 0);
    const std::string refereeDer = Referee("x509 -outform DER -in " + file);
    EXPECT_EQ(std::string(der.begin(), der.end()), refereeDer);
    // Validity in UTC whatever the local zone.
    const std::string start = Referee("x509 -noout -startdate -in " + file);
    const std::string end = Referee("x509 -noout -enddate -in " + file);
    const char* saved = getenv("TZ");
    const std::string savedZone = saved ? saved : "";
    for (const char* zone : {"UTC", "America/New_York"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        int64_t notBefore = 0, notAfter = 0;
        certificate->GetValidity(notBefore, notAfter);
        EXPECT_EQ(notBefore, RefereeTime(start));
        EXPECT_EQ(notAfter, RefereeTime(end));
    }
    if (saved)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(Common::ToUtf8(certificate->GetDisplayName()), "localhost");
    EXPECT_EQ(Common::ToUtf8(certificate->GetSubject()), "/CN=localhost/O=Merrowick Test");
    EXPECT_EQ(certificate->GetSubject(), certificate->GetIssuer());
    // PEM output holds the certificate and its key, and reads back.
    std::vector<uint8_t> pem;
    certificate->GetCertificate(pem, 1);
    const std::string text(pem.begin(), pem.end());
    EXPECT_NE(text.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_NE(text.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    auto key = certificate->GetPrivateKey();
    EXPECT_EQ(key->GetKeyType(), 1);
    std::vector<uint8_t> keyDer;
    EXPECT_TRUE(key->GetKey(keyDer));
    EXPECT_GT(keyDer.size(), 1000u);
    EXPECT_THROW(certificate->GetCertificate(pem, 2), Common::Error);
    std::vector<std::pair<std::string, std::string>> extensions;
    EXPECT_TRUE(certificate->GetExtensions(extensions));
    bool sawNames = false;
    for (const auto& [name, value] : extensions)
        sawNames |= name == "subjectAltName" && value.find("localhost") != std::string::npos;
    EXPECT_TRUE(sawNames);
    // A clone keeps the key and the location, not the status or chain.
    auto clone = certificate->Clone();
    EXPECT_TRUE(clone->HasPrivateKey());
    EXPECT_EQ(clone->Path(), certificate->Path());
    EXPECT_FALSE(clone->GetChain()->IsValid());
}

TEST(CertificateTest, ThumbprintFragmentsAndEncryptedKeys) {
    auto certificate = Find(Pem("localhost.pem"));
    ASSERT_TRUE(certificate);
    const std::string path = Common::ToUtf8(certificate->Path());
    ASSERT_EQ(path.substr(0, 8), "file:///");
    const std::string thumbprint = path.substr(path.find('#') + 1);
    ASSERT_EQ(thumbprint.size(), 40u);
    std::string lower = thumbprint;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    struct Case {
        std::string Location;
        bool Found;
    };
    const Case cases[] = {
        {path, true},
        {path + "EXTRA", true},
        {path.substr(0, path.find('#') + 1) + lower, false},
        {path.substr(0, path.size() - 1), false},
        {Pem("localhost.pem"), true},
        {Pem("missing.pem"), false},
        {Pem("make_certificates.sh"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Location);
        EXPECT_EQ(static_cast<bool>(Find(c.Location)), c.Found);
    }
    auto encrypted = Find(Pem("encrypted.pem"));
    ASSERT_TRUE(encrypted);
    EXPECT_FALSE(encrypted->HasPrivateKey());
    try {
        encrypted->GetPrivateKey();
        ADD_FAILURE();
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x303F0u);
    }
}

TEST(CertificateTest, DirectoryWalkVisitsEachDirectoryOnce) {
    TestSupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(Pem("localhost.pem").c_str(), dir.File("a.pem").c_str()), 0);
    ASSERT_EQ(symlink(Pem("other.pem").c_str(), dir.File("sub/b.pem").c_str()), 0);
    dir.Write("sub/notes.txt", "not a certificate\n");
    // A link back up: following it would walk the same directories for ever.
    ASSERT_EQ(symlink("..", dir.File("sub/loop").c_str()), 0);
    for (const std::string& location :
         std::vector<std::string>{dir.Path(), dir.Path() + "/", "file:///" + dir.Path()}) {
        SCOPED_TRACE(location);
        const auto uri = Network::CreateUri(Common::FromUtf8(location).c_str());
        std::vector<std::string> names;
        for (auto found = Network::EnumCertificatesForFileScheme(uri.get()); found->IsValid();
             found->MoveNext())
            names.push_back(Common::ToUtf8(found->Current()->GetDisplayName()));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"localhost", "other.example"}));
    }
    EXPECT_THROW(Network::EnumCertificatesForFileScheme(nullptr), Common::Error);
    EXPECT_THROW(Network::EnumCertificatesForFileScheme(
                     Network::CreateUri(u"http://host/a.pem").get()),
                 Common::Error);
}

TEST(CertificateTest, HostNameMatches) {
    struct Case {
        const char* Name;
        std::string CommonName;
        std::vector<std::string> DnsNames;
        const char* Host;
        bool Accepted;
    };
    const Case cases[] = {
        {"exact", "", {"server.example.com"}, "server.example.com", true},
        {"case-blind", "", {"Server.EXAMPLE.com"}, "server.example.COM", true},
        {"common name", "server.example.com", {}, "server.example.com", true},
        {"other name", "", {"server.example.com"}, "client.example.com", false},
        {"wildcard, one label", "", {"*.example.com"}, "server.example.com", true},
        {"wildcard, two labels", "", {"*.example.com"}, "a.server.example.com", false},
        {"wildcard, the suffix itself", "", {"*.example.com"}, "example.com", false},
        {"wildcard, dotless host", "", {"*.intranet"}, "intranet", true},
        {"one-character names", "x", {"y"}, "x", false},
        {"no names", "", {}, "server", false},
        {"NUL drops all alternatives", "", {"good.example", std::string("bad\0.x", 6)},
         "good.example", false},
        {"NUL, common name counts", "cn.example", {std::string("bad\0.x", 6)}, "cn.example",
         true},
    };
    Network::CheckCertificateAgainstHostname check;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto certificate = TlsTest::MakeCertificate(c.CommonName, c.DnsNames);
        Network::CertificateCheckInfo info;
        info.HostName = Common::FromUtf8(c.Host);
        EXPECT_EQ(check.Check(*certificate, info), c.Accepted);
        if (!c.Accepted) {
            EXPECT_EQ(info.Status, Network::CheckHostNameMismatch);
        }
    }
}

TEST(CertificateTest, ConvertTimeReadsBothFormsInUtc) {
    struct Case {
        int Type;
        const char* Text;
        int64_t Expected;  // -1: fails
    };
    const Case cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999000},
        {V_ASN1_UTCTIME, "500101000000Z", -631152000000},
        {V_ASN1_UTCTIME, "7301010000Z", 94694400000},
        {V_ASN1_GENERALIZEDTIME, "20240229120000Z", 1709208000000},
        {V_ASN1_GENERALIZEDTIME, "202402291200Z", 1709208000000},
        {V_ASN1_GENERALIZEDTIME, "21000301000000Z", 4107542400000},
        {V_ASN1_GENERALIZEDTIME, "20241301000000Z", -1},
        {V_ASN1_UTCTIME, "49123123", -1},
        {V_ASN1_UTCTIME, "4912312a59Z", -1},
        {V_ASN1_OCTET_STRING, "491231235959Z", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        ASN1_STRING* time = ASN1_STRING_type_new(c.Type);
        ASN1_STRING_set(time, c.Text, -1);
        if (c.Expected == -1) {
            EXPECT_THROW(Network::ConvertTime(time), Common::Error);
        } else {
            EXPECT_EQ(Network::ConvertTime(time), c.Expected);
        }
        ASN1_STRING_free(time);
    }
}

TEST(CertificateTest, LocationsParse) {
    struct Case {
        const char16_t* Text;
        const char16_t *Scheme, *Host, *Path, *Query, *Fragment;
    };
    const Case cases[] = {
        {u"/etc/certs/a.pem", u"file", u"", u"/etc/certs/a.pem", u"", u""},
        {u"certs/a.pem", u"file", u"", u"certs/a.pem", u"", u""},
        {u"c:\\certs\\a.pem", u"file", u"", u"c:\\certs\\a.pem", u"", u""},
        {u"file:///", u"file", u"", u"", u"", u""},
        {u"file:///etc/a.pem#ABCD", u"file", u"", u"etc/a.pem", u"", u"ABCD"},
        {u"ftp://host", u"ftp", u"host", u"", u"", u""},
        {u"http://host/p/q?x=1#frag", u"http", u"host", u"p/q", u"x=1", u"frag"},
        {u"http://host/p?x#y?z", u"http", u"host", u"p", u"x", u"y?z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Common::ToUtf8(c.Text));
        auto uri = Network::CreateUri(c.Text);
        EXPECT_EQ(uri->GetScheme(), c.Scheme);
        EXPECT_EQ(uri->GetHost(), c.Host);
        EXPECT_EQ(uri->GetPath(), c.Path);
        EXPECT_EQ(uri->GetQuery(), c.Query);
        EXPECT_EQ(uri->GetFragment(), c.Fragment);
        EXPECT_EQ(uri->GetText(), c.Text);
        auto clone = uri->Clone();
        clone->RemoveFragment();
        EXPECT_EQ(clone->GetFragment(), u"");
        EXPECT_EQ(clone->GetText().find(u'#'), Common::String::npos);
    }
    for (const char16_t* bad : {u"xy:z", u"http:/host", u"file:"}) {
        try {
            Network::CreateUri(bad);
            ADD_FAILURE() << Common::ToUtf8(bad);
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x30406u);
            EXPECT_EQ(error.GetMessage(), bad);
        }
    }
}

TEST(CertificateTest, OpensslErrorsBecomeCausesOldestFirst) {
    Network::InitializeOpenSsl();
    const Common::Error plain(0x30412, u"outer", COMMON_LINE_TAG);
    EXPECT_TRUE(Network::RaiseSslError(plain).GetSubError().IsSuccess());
    EXPECT_TRUE(Network::GetSslErrors("nothing").IsSuccess());
    ERR_raise_data(ERR_LIB_SSL, SSL_R_BAD_LENGTH, "first %d", 1);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    Common::Error error = Network::RaiseSslError(plain);
    EXPECT_EQ(ERR_peek_error(), 0u);
    const Common::Error first = error.GetSubError();
    const Common::Error second = first.GetSubError();
    ASSERT_EQ(first.GetCode(), 0x30411u);
    ASSERT_EQ(second.GetCode(), 0x30411u);
    EXPECT_TRUE(second.GetSubError().IsSuccess());
    const auto number = [](const Common::Error& e, const char* name) {
        return e.GetInfo()->Ops->GetNumberParameter(e.GetInfo(), name);
    };
    const auto text = [](const Common::Error& e, const char* name) {
        return std::string(e.GetInfo()->Ops->GetTextParameter(e.GetInfo(), name));
    };
    EXPECT_EQ(ERR_GET_REASON(number(first, "SSLErrorCode")), SSL_R_BAD_LENGTH);
    EXPECT_EQ(ERR_GET_REASON(number(second, "SSLErrorCode")), X509_R_CERT_ALREADY_IN_HASH_TABLE);
    EXPECT_EQ(text(first, "Data"), "first 1");
    EXPECT_EQ(text(second, "Data"), "");
    EXPECT_NE(text(first, "ErrorString").find("bad length"), std::string::npos);
    EXPECT_EQ(Common::ToUtf8(first.GetMessage()), "bad length");
    EXPECT_GT(number(first, "Line"), 0u);
    const char* list = first.GetInfo()->Ops->GetParameterList(first.GetInfo());
    EXPECT_STREQ(list, "SSLErrorCode,ErrorString,File,Line,Data,$module");
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    const Common::Error listed = Network::GetSslErrors("Failed");
    EXPECT_EQ(listed.GetCode(), 0x30411u);
    EXPECT_EQ(Common::ToUtf8(listed.GetMessage()).substr(0, 14), "Failed: \nerror");
}

TEST(CertificateTest, DefaultAuthenticationGivesCredentialsOnce) {
    Network::ClientAuthProvider& provider = Network::GetDefaultClientAuthProvider();
    EXPECT_EQ(provider.GetMethods(), 64);
    Network::ClientAuthHandler* handler = provider.CreateHandler(0, nullptr, u"ab", u"c");
    ASSERT_EQ(handler->GetMaxTokenSize(), 10u);
    uint8_t buffer[16];
    unsigned size = 9;
    EXPECT_EQ(handler->Step(nullptr, 0, buffer, size), 2);  // too small
    size = sizeof(buffer);
    EXPECT_EQ(handler->Step(nullptr, 0, buffer, size), 0);
    EXPECT_EQ(size, 10u);
    const char16_t expected[] = {u'a', u'b', 0, u'c', 0};
    EXPECT_EQ(std::memcmp(buffer, expected, 10), 0);
    EXPECT_EQ(handler->Step(nullptr, 0, buffer, size), 2);
    handler->Release();
    Network::ClientAuthHandler* other = provider.CreateHandler(64, nullptr, u"u", u"p");
    EXPECT_EQ(other->GetMaxTokenSize(), 0u);
    EXPECT_EQ(other->Step(nullptr, 0, buffer, size), 0);
    other->Release();
}

}  // namespace
