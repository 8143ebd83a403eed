// Seeded randomized inputs for the location parser, the common-name extraction with the
// host-name match, ConvertTime and the extension readers over mutated DER certificates: nothing
// may crash or read outside its buffer (the sanitizer passes watch the reads).
#include "network/tls/certificate.h"
#include "network/tls/ssl_socket.h"
#include "tls_test_helpers.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <random>

namespace {

std::string RandomText(std::mt19937& random, const std::string& alphabet, size_t maxLength) {
    std::string text(std::uniform_int_distribution<size_t>(0, maxLength)(random), ' ');
    for (char& c : text)
        c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
    return text;
}

TEST(CertificateFuzzTest, LocationParser) {
    std::mt19937 random(75001);
    for (int i = 0; i < 3000; ++i) {
        const Common::String text = Common::FromUtf8(RandomText(random, "ab:/?#.\\", 16));
        try {
            auto uri = Network::CreateUri(text.c_str());
            EXPECT_EQ(uri->GetText(), text);
            EXPECT_LE(uri->GetPath().size() + uri->GetQuery().size() + uri->GetFragment().size(),
                      text.size());
            uri->RemoveFragment();
            EXPECT_TRUE(uri->GetFragment().empty());
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x30406u);
        }
    }
}

TEST(CertificateFuzzTest, CommonNameAndHostNameMatch) {
    std::mt19937 random(75002);
    Network::CheckCertificateAgainstHostname check;
    const std::string alphabet = "aB.*,/=CN";
    for (int i = 0; i < 2000; ++i) {
        const std::string subject = RandomText(random, alphabet, 24);
        Common::String name;
        if (Network::ExtractCommonName(Common::FromUtf8(subject), name)) {
            EXPECT_NE(subject.find("CN="), std::string::npos);
            EXPECT_LE(name.size(), subject.size());
        }
        if (i % 40 != 0)
            continue;  // a certificate costs a signature: one in forty
        auto certificate = TlsTest::MakeCertificate(
            RandomText(random, "ab.*", 6), {RandomText(random, "ab.*", 6)});
        Network::CertificateCheckInfo info;
        info.HostName = Common::FromUtf8("x" + RandomText(random, "ab.", 8));
        if (!check.Check(*certificate, info)) {
            EXPECT_EQ(info.Status, Network::CheckHostNameMismatch);
        }
    }
}

TEST(CertificateFuzzTest, ConvertTime) {
    std::mt19937 random(75003);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = RandomText(random, "0123456789Z+-.", 18);
        ASN1_STRING* time = ASN1_STRING_type_new(i % 2 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME);
        ASN1_STRING_set(time, text.data(), static_cast<int>(text.size()));
        try {
            Network::ConvertTime(time);
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x30002u);
        }
        ASN1_STRING_free(time);
    }
}

X509* WithExtension(X509* base, const std::string& content) {
    X509* certificate = X509_dup(base);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(content.data()),
                          static_cast<int>(content.size()));
    X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, NID_netscape_comment, 0,
                                                             value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    EVP_PKEY* key = TlsTest::LoadKey(TlsTest::Pem("localhost.pem"));
    X509_sign(certificate, key, EVP_sha256());  // encodes the changed certificate afresh
    EVP_PKEY_free(key);
    return certificate;
}

TEST(CertificateFuzzTest, ExtensionsOfMutatedCertificates) {
    X509* base = TlsTest::LoadX509(TlsTest::Pem("localhost.pem"));
    ASSERT_NE(base, nullptr);
    // Contents under two bytes have no value; a value runs to its content's end without a NUL.
    struct Case {
        std::string Content;
        bool Listed;
        std::string Value;
    };
    const Case cases[] = {{"", false, ""}, {"\x16", false, ""}, {std::string("\x16\x03" "abc", 5), true, "abc"},
                          {std::string("\x16\x04" "ab\0c", 6), true, "ab"}};
    for (const Case& c : cases) {
        X509* certificate = WithExtension(base, c.Content);
        auto object = Network::CreateCertificateObject(certificate, nullptr, 0, {}, nullptr);
        std::vector<std::pair<std::string, std::string>> list;
        EXPECT_TRUE(object->GetExtensions(list));
        bool listed = false;
        for (const auto& [name, value] : list) {
            if (name == "nsComment") {
                listed = true;
                EXPECT_EQ(value, c.Value);
            }
        }
        EXPECT_EQ(listed, c.Listed);
        X509_free(certificate);
    }
    X509* sample = WithExtension(base, "\x16\x05hello");
    unsigned char* encoded = nullptr;
    const int length = i2d_X509(sample, &encoded);
    ASSERT_GT(length, 0);
    const std::vector<uint8_t> der(encoded, encoded + length);
    OPENSSL_free(encoded);
    X509_free(sample);
    X509_free(base);
    std::mt19937 random(75004);
    int parsed = 0;
    for (int i = 0; i < 400; ++i) {
        std::vector<uint8_t> mutated = der;
        const int flips = std::uniform_int_distribution<int>(1, 4)(random);
        for (int f = 0; f < flips; ++f)
            mutated[std::uniform_int_distribution<size_t>(0, mutated.size() - 1)(random)] =
                static_cast<uint8_t>(random());
        // An exact-size copy, so a read past the end is caught.
        auto exact = std::make_unique<uint8_t[]>(mutated.size());
        std::memcpy(exact.get(), mutated.data(), mutated.size());
        const unsigned char* cursor = exact.get();
        X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(mutated.size()));
        ERR_clear_error();
        if (!certificate)
            continue;
        ++parsed;
        auto object = Network::CreateCertificateObject(certificate, nullptr, 0, {}, nullptr);
        std::vector<std::pair<std::string, std::string>> list;
        object->GetExtensions(list);
        object->GetSubjectAltNames();
        object->GetSubject();
        object->GetDisplayName();
        object->GetKeyBits();
        try {
            int64_t notBefore, notAfter;
            object->GetValidity(notBefore, notAfter);
        } catch (const Common::Error&) {
        }
        X509_free(certificate);
        ERR_clear_error();
    }
    EXPECT_GT(parsed, 50);
}

}  // namespace
