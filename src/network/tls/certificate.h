#pragma once
// X.509 certificates and private keys over OpenSSL: Network::CertificateObject (one certificate,
// perhaps with its private key, its chain and the location it was read from), Network::KeyData
// (a private key as key type + DER) and iterators over certificates. Certificates are found at
// "file" locations: a PEM file (narrowed to one certificate by a "#<SHA-1 thumbprint>" fragment,
// 40 upper-case hex digits) or a directory searched with its sub-directories. Failures throw
// Common::Error (module 3).
#include "common/string.h"
#include "network/tls/ssl_error.h"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Network {

// A private key blob: 4 bytes key type (host order), then the key in DER.
class KeyData {
public:
    virtual bool GetKey(std::vector<uint8_t>& der) const = 0;  // false when the blob is empty
    virtual int GetKeyType() const = 0;
    virtual void GetBlob(std::vector<uint8_t>& blob) const = 0;
    virtual ~KeyData() = default;
};

std::unique_ptr<KeyData> CreateKeyData(int keyType, const std::vector<uint8_t>& der);

template <class T>
class CertIterator {
public:
    virtual void MoveNext() = 0;
    virtual bool IsValid() const = 0;
    virtual T* Current() = 0;
    virtual const T* Current() const = 0;
    virtual ~CertIterator() = default;
};

class CertificateObject;
using CertificateIterator = CertIterator<CertificateObject>;

class CertificateObject {
public:
    virtual ~CertificateObject() = default;
    virtual std::unique_ptr<CertificateObject> Clone() const = 0;
    virtual Common::String GetDisplayName() const = 0;
    virtual bool IsVerified() const = 0;
    virtual bool IsSelfSigned() const = 0;
    virtual bool IsOutsideValidity() const = 0;
    virtual bool HasPrivateKey() const = 0;
    virtual std::unique_ptr<KeyData> GetPrivateKey() const = 0;
    // "file:///" + the location's path + "#" + the thumbprint.
    virtual Common::String Path() const = 0;
    // format 0 DER, 1 PEM (the certificate, then its key unencrypted when it has one).
    virtual void GetCertificate(std::vector<uint8_t>& bytes, int format) const = 0;
    virtual Common::String GetIssuer() const = 0;
    virtual Common::String GetSubject() const = 0;
    virtual std::vector<Common::String> GetSubjectAltNames() const = 0;
    virtual void GetValidity(int64_t& notBefore, int64_t& notAfter) const = 0;
    virtual bool GetThumbprint(std::vector<uint8_t>& bytes) const = 0;
    virtual uint32_t GetKeyBits() const = 0;
    virtual bool GetExtensions(std::vector<std::pair<std::string, std::string>>& list) const = 0;
    virtual std::unique_ptr<CertificateIterator> GetChain() const = 0;
    virtual void AddChainCertificate(const std::vector<uint8_t>& der) = 0;
};

// An object over copies of certificate and key (key may be null); chain certificates are copied.
std::unique_ptr<CertificateObject> CreateCertificateObject(X509* certificate, EVP_PKEY* key,
                                                           int status,
                                                           const std::vector<X509*>& chain,
                                                           const Uri* location);

// Every certificate found at a "file" location, in the order found.
std::unique_ptr<CertificateIterator> EnumCertificatesForFileScheme(const Uri* location);
// A clone of the first certificate at the location; null when there is none.
std::unique_ptr<CertificateObject> FindCertificate(const Uri& location);

// An ASN.1 UTCTime or GeneralizedTime as milliseconds since 1970 (UTC); throws 0x30002.
int64_t ConvertTime(const ASN1_TIME* time);
int KeyType2EVP(int keyType);
int EVP2KeyType(int evpType);
// The text after the first "CN=" up to "," (or else "/", or else the end).
bool ExtractCommonName(const Common::String& subject, Common::String& name);

// The default client authentication provider: method 0 gives the user name and the password as
// UTF-16 with their terminating zeros, once.
class ClientAuthHandler {
public:
    virtual unsigned GetMaxTokenSize() = 0;
    // 0 done, 1 another exchange needed, 2 failed.
    virtual int Step(const void* input, unsigned inputSize, void* output,
                     unsigned& outputSize) = 0;
    virtual ~ClientAuthHandler() = default;
    virtual void Release() { delete this; }
    int RefCount = 1;
};

class ClientAuthProvider {
public:
    virtual ~ClientAuthProvider() = default;
    virtual int GetMethods() = 0;
    virtual ClientAuthHandler* CreateHandler(int method, const char16_t* targetName,
                                             const char16_t* userName,
                                             const char16_t* password) = 0;
};

ClientAuthProvider& GetDefaultClientAuthProvider();

}  // namespace Network
