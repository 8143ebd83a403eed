/*
 * Loads certificates and their keys from PEM files or directory trees, and wraps them in objects
 * that answer questions about names, validity, extensions and encodings. A location is resolved to
 * a file or a directory, each file is read through a BIO over the file layer, and the entries
 * found are copied into certificate objects handed out by an iterator. Objects own duplicates of
 * their OpenSSL structures, so they outlive the parser's lists. The rest converts ASN.1 times and
 * key types, picks the common name out of a subject, and supplies a default client authentication
 * handler that hands its credentials out once.
 */
#include "network/tls/certificate.h"

#include "common/trace.h"
#include "file/posix_dir.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <set>

namespace Network {
namespace {

constexpr int EntryDirectory = 128;
constexpr int EntrySymlink = 5;

// Private keys are copied by encoding to DER and decoding again.
EVP_PKEY* CopyKey(EVP_PKEY* key) {
    if (!key)
        return nullptr;
    unsigned char* der = nullptr;
    // With der null, i2d_PrivateKey allocates the buffer itself. The decoder moves cursor forward,
    // so der has to keep the start for OPENSSL_free.
    const int length = i2d_PrivateKey(key, &der);
    if (length <= 0)
        return nullptr;
    const unsigned char* cursor = der;
    EVP_PKEY* copy = d2i_PrivateKey(EVP_PKEY_get_id(key), nullptr, &cursor, length);
    OPENSSL_free(der);
    return copy;
}

// SHA-1 gives 20 bytes and so 40 upper-case digits, high half first: the byte 0x3F becomes "3F".
// The fragment match in LoadCertificatesFromFile relies on both the length and the case. A failed
// digest gives an empty string.
std::string ThumbprintHex(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_digest(certificate, EVP_sha1(), digest, &length))
        return {};
    static const char HexDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex.push_back(HexDigits[digest[i] >> 4]);
        hex.push_back(HexDigits[digest[i] & 15]);
    }
    return hex;
}

// Keeps type and key in one blob: four bytes of key type in the machine's own byte order, then the
// DER bytes. A 10-byte key makes a 14-byte blob, and GetKey returns it from offset 4.
class KeyDataImpl : public KeyData {
public:
    KeyDataImpl(int keyType, const std::vector<uint8_t>& der) : Blob(4 + der.size()) {
        std::memcpy(Blob.data(), &keyType, 4);
        std::copy(der.begin(), der.end(), Blob.begin() + 4);
    }
    bool GetKey(std::vector<uint8_t>& der) const override {
        if (Blob.empty())
            return false;
        der.assign(Blob.begin() + 4, Blob.end());
        return true;
    }
    int GetKeyType() const override {
        int type = 0;
        if (Blob.size() >= 4)
            std::memcpy(&type, Blob.data(), 4);
        return type;
    }
    void GetBlob(std::vector<uint8_t>& blob) const override { blob = Blob; }

private:
    std::vector<uint8_t> Blob;
};

// Owns duplicates of the certificate, key and chain it is given; the caller keeps and frees its
// own. Certificate is not null once construction succeeds, so the methods use it unchecked, while
// Key and Location may be null.
class CertificateObjectImpl : public CertificateObject {
public:
    CertificateObjectImpl(X509* certificate, EVP_PKEY* key, int status,
                          const std::vector<X509*>& chain, const Uri* location)
        : Status(status) {
        Certificate = X509_dup(certificate);
        if (!Certificate)
            throw Common::Error(CertificateCopyError, COMMON_LINE_TAG);
        Key = CopyKey(key);
        for (X509* element : chain)
            if (X509* copy = X509_dup(element))
                Chain.push_back(copy);
        if (location)
            Location = location->Clone();
    }
    ~CertificateObjectImpl() override {
        for (X509* element : Chain)
            X509_free(element);
        EVP_PKEY_free(Key);
        X509_free(Certificate);
    }

    std::unique_ptr<CertificateObject> Clone() const override {
        return std::make_unique<CertificateObjectImpl>(Certificate, Key, 0,
                                                       std::vector<X509*>{}, Location.get());
    }

    Common::String GetDisplayName() const override {
        X509_NAME* subject = X509_get_subject_name(Certificate);
        // The first attribute present wins, even an empty one. Short names that OpenSSL does not
        // know give NID_undef and are passed over. The text is cut at 1023 bytes or at its first
        // zero byte.
        for (const char* shortName : {"CN", "OU", "O", "E", "Email"}) {
            const int nid = OBJ_sn2nid(shortName);
            if (nid == NID_undef)
                continue;
            char buffer[1024];
            const int length =
                X509_NAME_get_text_by_OBJ(subject, OBJ_nid2obj(nid), buffer, sizeof(buffer));
            if (length >= 0)
                return WidenBytes(buffer, std::strlen(buffer));
        }
        return {};
    }
    bool IsVerified() const override { return Status == X509_V_OK; }
    bool IsSelfSigned() const override {
        return X509_check_issued(Certificate, Certificate) == X509_V_OK;
    }
    // Answers from the verification status given at construction and not from the clock, so the
    // answer does not change while the object lives.
    bool IsOutsideValidity() const override {
        return Status == X509_V_ERR_CERT_NOT_YET_VALID || Status == X509_V_ERR_CERT_HAS_EXPIRED;
    }
    bool HasPrivateKey() const override { return Key != nullptr; }

    std::unique_ptr<KeyData> GetPrivateKey() const override {
        if (!Key)
            throw Common::Error(NoPrivateKey, COMMON_LINE_TAG);
        unsigned char* der = nullptr;
        const int length = i2d_PrivateKey(Key, &der);
        if (length <= 0)
            throw Common::Error(PrivateKeyEncodingError, COMMON_LINE_TAG);
        std::vector<uint8_t> bytes(der, der + length);
        OPENSSL_free(der);
        // The DER buffer is already freed here, because EVP2KeyType throws for algorithms it has
        // no number for, such as Ed25519.
        return CreateKeyData(EVP2KeyType(EVP_PKEY_get_base_id(Key)), bytes);
    }

    Common::String Path() const override {
        if (!Location)
            throw Common::Error(BadLocation, COMMON_LINE_TAG);
        // The thumbprint after "#" has the form that LoadCertificatesFromFile compares with a
        // location's fragment, which tells apart several certificates in one file.
        const std::string thumbprint = ThumbprintHex(Certificate);
        return u"file:///" + Location->GetPath() + u"#" +
               WidenBytes(thumbprint.data(), thumbprint.size());
    }

    void GetCertificate(std::vector<uint8_t>& bytes, int format) const override {
        if (format == 0) {
            // A null output only measures. The second call writes and moves cursor, so a copy of
            // the data pointer is passed, and its length must agree with the first or the bytes
            // are rejected.
            const int length = i2d_X509(Certificate, nullptr);
            if (length < 1)
                throw Common::Error(CertificateEncodingError, COMMON_LINE_TAG)
                    .SetSubError(GetSslErrors("Failed to serialize certifiate!"));
            bytes.assign(static_cast<size_t>(length), 0);
            unsigned char* cursor = bytes.data();
            if (i2d_X509(Certificate, &cursor) != length)
                throw Common::Error(CertificateEncodingError, COMMON_LINE_TAG)
                    .SetSubError(GetSslErrors("Failed to serialize certificate!"));
            return;
        }
        if (format != 1)
            throw Common::Error(CertificateEncodingError, COMMON_LINE_TAG);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        if (!bio)
            throw MakeNarrowError(SslGeneralError, "Memory BIO was failed to create.",
                                  COMMON_LINE_TAG);
        if (!PEM_write_bio_X509(bio.get(), Certificate))
            throw Common::Error(CertificateEncodingError, COMMON_LINE_TAG);
        // Format 1 is PEM: the certificate comes first, then the private key if there is one. No
        // cipher is given, so the key is written unencrypted.
        if (Key && !PEM_write_bio_PrivateKey(bio.get(), Key, nullptr, nullptr, 0, nullptr,
                                             nullptr))
            throw GetSslErrors("Failed to dump PrivateKey to BIO!");
        char* data = nullptr;
        // The pointer leads into the BIO's own memory, so the bytes are copied out before the BIO
        // is freed on return.
        const long length = BIO_get_mem_data(bio.get(), &data);
        if (length <= 0 || !data)
            throw MakeNarrowError(SslGeneralError, "Failed to get data from BIO!",
                                  COMMON_LINE_TAG);
        bytes.assign(data, data + length);
    }

    Common::String GetIssuer() const override {
        return OneLine(X509_get_issuer_name(Certificate));
    }
    Common::String GetSubject() const override {
        return OneLine(X509_get_subject_name(Certificate));
    }

    std::vector<Common::String> GetSubjectAltNames() const override {
        std::vector<Common::String> names;
        auto* general = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(Certificate, NID_subject_alt_name, nullptr, nullptr));
        if (!general)
            return names;
        for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
            if (name->type != GEN_DNS)
                continue;
            const unsigned char* data = ASN1_STRING_get0_data(name->d.dNSName);
            const int length = ASN1_STRING_length(name->d.dNSName);
            // One DNS name with a zero byte inside empties the whole list, not just that entry.
            // The loop is left by break, not return, so the names are still freed below.
            if (length < 0 || std::memchr(data, 0, static_cast<size_t>(length))) {
                names.clear();
                break;
            }
            names.push_back(Common::FromUtf8(
                std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length))));
        }
        GENERAL_NAMES_free(general);
        return names;
    }

    void GetValidity(int64_t& notBefore, int64_t& notAfter) const override {
        notBefore = ConvertTime(X509_getm_notBefore(Certificate));
        notAfter = ConvertTime(X509_getm_notAfter(Certificate));
    }

    bool GetThumbprint(std::vector<uint8_t>& bytes) const override {
        // A SHA-1 digest is exactly 20 bytes, so X509_digest fills the buffer without running past
        // it.
        bytes.assign(20, 0);
        unsigned int length = 0;
        return X509_digest(Certificate, EVP_sha1(), bytes.data(), &length) == 1;
    }

    uint32_t GetKeyBits() const override {
        // The key is borrowed from the certificate and must not be freed. An unsupported key
        // leaves entries in the thread's OpenSSL error queue, which are cleared so that they do
        // not show up in a later error; the answer is then 0xFFFFFFFF.
        EVP_PKEY* key = X509_get0_pubkey(Certificate);
        ERR_clear_error();
        return key ? static_cast<uint32_t>(EVP_PKEY_get_bits(key)) : 0xFFFFFFFFu;
    }

    bool GetExtensions(std::vector<std::pair<std::string, std::string>>& list) const override {
        const int count = X509_get_ext_count(Certificate);
        for (int i = 0; i < count; ++i) {
            X509_EXTENSION* extension = X509_get_ext(Certificate, i);
            const char* name =
                OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension)));
            const ASN1_OCTET_STRING* content = X509_EXTENSION_get_data(extension);
            const int length = ASN1_STRING_length(content);
            // The value starts after the inner tag and one length byte; a content shorter
            // than that has no value, and the value never runs past the content.
            if (length < 2)
                continue;
            const char* value = reinterpret_cast<const char*>(ASN1_STRING_get0_data(content)) + 2;
            // The value also ends at its first zero byte. With 7 bytes of content, at most 5 are
            // taken after the two skipped.
            list.emplace_back(name ? name : "",
                              std::string(value, strnlen(value, static_cast<size_t>(length - 2))));
        }
        // Tells whether the certificate has extensions at all, so it is true even when each was
        // too short to list. Entries are appended; what the list held before stays.
        return count > 0;
    }

    std::unique_ptr<CertificateIterator> GetChain() const override;

    void AddChainCertificate(const std::vector<uint8_t>& der) override {
        const unsigned char* cursor = der.data();
        X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
        if (!certificate) {
            const Common::Error error =
                GetSslErrors("CertDeserializer: failed restore certificate from DER data!");
            Common::TraceError(3, error);
            throw error;
        }
        // Chain takes over the parsed certificate and the destructor frees it. Iterators handed
        // out earlier hold their own duplicates and do not see the addition.
        Chain.push_back(certificate);
    }

private:
    // Gives the slash-separated form, such as "/O=x/CN=host", cut to 255 characters by the buffer.
    static Common::String OneLine(X509_NAME* name) {
        char buffer[256];
        if (!X509_NAME_oneline(name, buffer, sizeof(buffer)))
            return {};
        return WidenBytes(buffer, std::strlen(buffer));
    }

    X509* Certificate = nullptr;
    EVP_PKEY* Key = nullptr;
    int Status = 0;
    std::vector<X509*> Chain;
    std::unique_ptr<Uri> Location;
};

// Walks duplicates of a chain, so it may outlive the certificate it came from. The object for the
// current position is built on first request and kept in Made; MoveNext destroys it, so a pointer
// from Current is good only until the next move.
class X509ChainOfTrust : public CertificateIterator {
public:
    explicit X509ChainOfTrust(const std::vector<X509*>& chain) {
        for (X509* element : chain)
            if (X509* copy = X509_dup(element))
                Chain.push_back(copy);
    }
    ~X509ChainOfTrust() override {
        for (X509* element : Chain)
            X509_free(element);
    }
    void MoveNext() override {
        if (Position < Chain.size())
            ++Position;
        Made.reset();
    }
    bool IsValid() const override { return Position < Chain.size(); }
    CertificateObject* Current() override { return Make(); }
    const CertificateObject* Current() const override { return Make(); }

private:
    CertificateObject* Make() const {
        if (Position >= Chain.size())
            return nullptr;
        if (!Made)
            Made = CreateCertificateObject(Chain[Position], nullptr, 0, {}, nullptr);
        return Made.get();
    }
    std::vector<X509*> Chain;
    size_t Position = 0;
    // Mutable because the const Current builds the object too.
    mutable std::unique_ptr<CertificateObject> Made;
};

std::unique_ptr<CertificateIterator> CertificateObjectImpl::GetChain() const {
    return std::make_unique<X509ChainOfTrust>(Chain);
}

// Owns the objects it lists, so pointers from Current stay valid until the iterator itself is
// destroyed. Past the end, Current gives null and MoveNext does nothing.
class CertIteratorImpl : public CertificateIterator {
public:
    explicit CertIteratorImpl(std::vector<std::unique_ptr<CertificateObject>> objects)
        : Objects(std::move(objects)) {}
    void MoveNext() override {
        if (Position < Objects.size())
            ++Position;
    }
    bool IsValid() const override { return Position < Objects.size(); }
    CertificateObject* Current() override {
        return IsValid() ? Objects[Position].get() : nullptr;
    }
    const CertificateObject* Current() const override {
        return IsValid() ? Objects[Position].get() : nullptr;
    }

private:
    std::vector<std::unique_ptr<CertificateObject>> Objects;
    size_t Position = 0;
};

using CertificateList = std::vector<std::unique_ptr<CertificateObject>>;

// The "ri_file" BIO: reads through the file layer. PEM reading needs line reads, which a
// buffering BIO pushed on top supplies.
int FileBioRead(BIO* bio, char* buffer, int length) {
    auto* file = static_cast<i_file*>(BIO_get_data(bio));
    size_t count = 0;
    file->Read(buffer, static_cast<size_t>(length), &count);
    // Bytes read before a failure are still delivered; -1 is returned only when the file is bad
    // and nothing was read. A count of 0 means the end of the file.
    return file->Bad() && count == 0 ? -1 : static_cast<int>(count);
}

long FileBioCtrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int FileBioCreate(BIO* bio) {
    // BIO_read refuses a BIO that is not marked initialised, so the mark has to be set at
    // creation.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* FileBioMethod() {
    // Built once, on first use, and kept for the life of the process. If it could not be made,
    // null is kept as well, and every later load throws FileBioError.
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(0x0402, "ri_file");
        if (made) {
            BIO_meth_set_read(made, FileBioRead);
            BIO_meth_set_ctrl(made, FileBioCtrl);
            BIO_meth_set_create(made, FileBioCreate);
        }
        return made;
    }();
    return method;
}

void LoadCertificatesFromFile(i_file& file, const Uri& location, CertificateList& out) {
    BIO* raw = FileBioMethod() ? BIO_new(FileBioMethod()) : nullptr;
    BIO* buffered = BIO_new(BIO_f_buffer());
    if (!raw || !buffered) {
        BIO_free(raw);
        BIO_free(buffered);
        throw Common::Error(FileBioError, COMMON_LINE_TAG);
    }
    BIO_set_data(raw, &file);
    // The buffering BIO is on top, and BIO_free_all releases the whole stack. The file behind it
    // stays the caller's, since the method has no destroy callback, and must outlive the reading.
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_push(buffered, raw), &BIO_free_all);
    STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (!entries) {
        ERR_clear_error();
        throw Common::Error(NoCertificateLocation, COMMON_LINE_TAG);
    }
    std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> owned(
        entries, [](STACK_OF(X509_INFO)* list) { sk_X509_INFO_pop_free(list, X509_INFO_free); });
    const Common::String& fragment = location.GetFragment();
    for (int i = 0; i < sk_X509_INFO_num(entries); ++i) {
        X509_INFO* entry = sk_X509_INFO_value(entries, i);
        if (!entry->x509)
            continue;
        if (!fragment.empty()) {
            const std::string thumbprint = ThumbprintHex(entry->x509);
            // A fragment shorter than 40 units matches nothing. Only the first 40 are compared, by
            // low byte and by case, so a thumbprint in lower-case letters does not match.
            if (fragment.size() < 40 || thumbprint.size() != 40)
                continue;
            bool same = true;
            for (size_t k = 0; k < 40 && same; ++k)
                same = static_cast<char>(fragment[k] & 0xFF) == thumbprint[k];
            if (!same)
                continue;
        }
        // The key is the one the PEM reader put in the same entry as the certificate. It is only
        // borrowed: the new object copies it before the list is freed. A certificate without a
        // decoded key is listed all the same.
        EVP_PKEY* key = entry->x_pkey ? entry->x_pkey->dec_pkey : nullptr;
        out.push_back(CreateCertificateObject(entry->x509, key, 0, {}, &location));
    }
}

// True only for a directory. stat follows symbolic links, so a link gives the device and inode of
// its target, and two routes to one directory compare equal.
bool IdentityOf(const Common::String& path, std::pair<dev_t, ino_t>& identity) {
    struct stat status{};
    if (::stat(Common::ToUtf8(path).c_str(), &status) != 0)
        return false;
    identity = {status.st_dev, status.st_ino};
    return S_ISDIR(status.st_mode);
}

using VisitedDirectories = std::set<std::pair<dev_t, ino_t>>;

// Walks the directory and its sub-directories (symbolic links to directories included); a
// directory already visited, by device and inode, is skipped, so a link loop ends the descent.
void LoadCertificatesFromDir(rio_dir* directory, CertificateList& out,
                             VisitedDirectories& visited) {
    if (!directory)
        throw Common::Error(BadLocation, COMMON_LINE_TAG);
    const Common::String path = directory->GetFullPath() ? directory->GetFullPath() : u"";
    std::pair<dev_t, ino_t> identity;
    // A directory whose identity cannot be read is walked without being recorded.
    if (IdentityOf(path, identity) && !visited.insert(identity).second)
        return;
    std::unique_ptr<i_dir::iterator> entries(directory->GetIterator());
    for (; entries && !entries->Bad(); entries->Next()) {
        const char16_t* name = entries->GetName();
        if (!name)
            continue;
        try {
            int type = entries->GetType();
            std::pair<dev_t, ino_t> target;
            // Only links that lead to a directory change type; a link to a file goes on to be
            // opened as a file. Path and name are joined without a separator, so the path must
            // already end in one.
            if (type == EntrySymlink && IdentityOf(path + name, target))
                type = EntryDirectory;
            if (type == EntryDirectory) {
                std::unique_ptr<rio_dir> child(directory->OpenDir(name));
                if (child)
                    LoadCertificatesFromDir(child.get(), out, visited);
                continue;
            }
            // Each file gets its own location, so a certificate found in a walk reports the file
            // it came from, not the directory where the search began.
            const std::unique_ptr<Uri> location = CreateUri((u"file:///" + path + name).c_str());
            std::unique_ptr<si_file> file(directory->OpenI(name, true));
            if (file && !directory->Bad() && !file->Bad())
                LoadCertificatesFromFile(*file, *location, out);
            directory->TakeLastError();
        } catch (const Common::Error&) {
            // One unreadable entry does not end the walk.
        }
    }
}

}  // namespace

std::unique_ptr<KeyData> CreateKeyData(int keyType, const std::vector<uint8_t>& der) {
    return std::make_unique<KeyDataImpl>(keyType, der);
}

std::unique_ptr<CertificateObject> CreateCertificateObject(X509* certificate, EVP_PKEY* key,
                                                           int status,
                                                           const std::vector<X509*>& chain,
                                                           const Uri* location) {
    return std::make_unique<CertificateObjectImpl>(certificate, key, status, chain, location);
}

// Splits the path into a parent directory and a last name, then looks that name up to learn
// whether it is a file or a directory. A name that is not found gives an empty iterator, not an
// error. Errors from a single named file reach the caller, while those from entries inside a
// directory are swallowed by the walk.
std::unique_ptr<CertificateIterator> EnumCertificatesForFileScheme(const Uri* location) {
    if (!location)
        throw Common::Error(NoCertificateLocation, COMMON_LINE_TAG);
    if (location->GetScheme() != u"file")
        throw Common::Error(BadLocation, COMMON_LINE_TAG);
    CertificateList found;
    const Common::String& path = location->GetPath();
    std::unique_ptr<rio_dir> working(CreatePosixDir());
    const char16_t* rest = path.c_str();
    std::unique_ptr<rio_dir> parent(working->OpenParentDir(&rest));
    VisitedDirectories visited;
    if (parent && !working->Bad()) {
        // Nothing is left after the parent, so the path itself names the directory to walk. The
        // location's fragment is not passed on to a walk.
        if (*rest == 0) {
            LoadCertificatesFromDir(parent.get(), found, visited);
        } else {
            std::unique_ptr<i_dir::iterator> entry(parent->GetIterator(rest));
            if (entry && !entry->Bad()) {
                int type = entry->GetType();
                std::pair<dev_t, ino_t> target;
                const Common::String full =
                    Common::String(parent->GetFullPath() ? parent->GetFullPath() : u"") + rest;
                if (type == EntrySymlink && IdentityOf(full, target))
                    type = EntryDirectory;
                if (type == EntryDirectory) {
                    std::unique_ptr<rio_dir> directory(parent->OpenDir(rest));
                    // If the directory could not be opened, the null pointer makes this call throw
                    // BadLocation.
                    LoadCertificatesFromDir(directory.get(), found, visited);
                } else {
                    std::unique_ptr<si_file> file(parent->OpenI(rest, true));
                    if (file && !parent->Bad() && !file->Bad())
                        LoadCertificatesFromFile(*file, *location, found);
                }
            }
        }
    }
    return std::make_unique<CertIteratorImpl>(std::move(found));
}

std::unique_ptr<CertificateObject> FindCertificate(const Uri& location) {
    const std::unique_ptr<CertificateIterator> found = EnumCertificatesForFileScheme(&location);
    // The iterator owns the found objects and ends with this function, so the first one is cloned.
    // The result is null when nothing matched.
    return found->IsValid() ? found->Current()->Clone() : nullptr;
}

// Turns an ASN.1 time into milliseconds since the start of 1970, negative for earlier times. A
// null, too short or non-numeric time throws SslGeneralError.
int64_t ConvertTime(const ASN1_TIME* time) {
    const auto fail = [] { return Common::Error(SslGeneralError, COMMON_LINE_TAG); };
    if (!time)
        throw fail();
    const int type = ASN1_STRING_type(time);
    const auto* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    const int length = ASN1_STRING_length(time);
    // Counts the digits up to the minutes: two for the year in UTCTIME, four in GENERALIZEDTIME,
    // then two each for month, day, hour and minute. Other types get -1 and are refused.
    const int required = type == V_ASN1_UTCTIME ? 10 : type == V_ASN1_GENERALIZEDTIME ? 12 : -1;
    if (required < 0 || length < required || !text)
        throw fail();
    for (int i = 0; i < required; ++i)
        if (text[i] < '0' || text[i] > '9')
            throw fail();
    const auto two = [&](int at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    int64_t year;
    int at;
    if (type == V_ASN1_UTCTIME) {
        const int yy = two(0);
        // Two-digit years span 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
        at = 2;
    } else {
        year = two(0) * 100 + two(2);
        at = 4;
    }
    const int month = two(at), day = two(at + 2), hour = two(at + 4), minute = two(at + 6);
    int second = 0;
    // Seconds may be missing; they are read only when two more digits follow the minutes, and
    // count as 0 otherwise.
    if (length >= at + 10 && text[at + 8] >= '0' && text[at + 8] <= '9' &&
        text[at + 9] >= '0' && text[at + 9] <= '9')
        second = two(at + 8);
    // The day formula below holds only for months 1 to 12.
    if (month < 1 || month > 12)
        throw fail();
    // Days since 1970-01-01 in the proleptic Gregorian calendar (exact for every year, 2100
    // and 1950 included). A trailing "Z" marks UTC, which the count already is.
    const int64_t y = month <= 2 ? year - 1 : year;
    // Rounds down for negative years too: January of year 0 has y = -1, and (-1 - 399) / 400 gives
    // era -1, which keeps yearOfEra within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    // Years are counted from March, so a leap day falls at the very end. March is month 0 and
    // February 11; 153 is the length of five months in a row from March. For April, (153 + 2) / 5
    // = 31, the days of March.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 shifts the count to 1970. For the first of
    // January 1970, y is 1969, era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080, so 584388
    // + 135080 - 719468 = 0.
    const int64_t days = era * 146097 + dayOfEra - 719468;
    return days * 86400000LL + hour * 3600000LL + minute * 60000LL + second * 1000LL;
}

// Two key types share RSA and two share DSA, while EVP2KeyType answers only the lower of each
// pair: 2 maps to RSA, which maps back to 1. A type therefore need not survive the round trip.
int KeyType2EVP(int keyType) {
    switch (keyType) {
        case 1: case 2: return EVP_PKEY_RSA;
        case 3: case 4: return EVP_PKEY_DSA;
        case 5: return EVP_PKEY_DH;
        case 6: return EVP_PKEY_EC;
        default: throw Common::Error(KeyTypeError, COMMON_LINE_TAG);
    }
}

int EVP2KeyType(int evpType) {
    switch (evpType) {
        case EVP_PKEY_RSA: return 1;
        case EVP_PKEY_DSA: return 3;
        case EVP_PKEY_DH: return 5;
        case EVP_PKEY_EC: return 6;
        default: throw Common::Error(KeyTypeError, COMMON_LINE_TAG);
    }
}

bool ExtractCommonName(const Common::String& subject, Common::String& name) {
    const size_t found = subject.find(u"CN=");
    if (found == Common::String::npos)
        return false;
    const size_t start = found + 3;
    // A comma anywhere after the start is preferred, and a slash ends the name only when there is
    // none: "CN=a/b,O=c" gives "a/b", and "/CN=host/OU=y" gives "host". With no "CN=" the output
    // is left untouched.
    size_t end = subject.find(u',', start);
    if (end == Common::String::npos)
        end = subject.find(u'/', start);
    name = subject.substr(start, end == Common::String::npos ? Common::String::npos : end - start);
    return true;
}

namespace {

// For method 0, holds user name and password as UTF-16 text, each with its terminating zero, and
// gives them out in one Step. Names "ab" and "xyz" take 3 + 4 units, so 14 bytes. For other
// methods nothing is stored.
class DefClientAuthHandler : public ClientAuthHandler {
public:
    DefClientAuthHandler(int method, const char16_t* userName, const char16_t* password)
        : Method(method) {
        if (method != 0)
            return;
        // Straight from the caller's texts into one buffer of its final size: no other copy of
        // the password is made, and the buffer is never moved.
        const auto units = [](const char16_t* text) {
            return (text ? std::char_traits<char16_t>::length(text) : 0) + 1;
        };
        const auto append = [this](const char16_t* text, size_t count) {
            static constexpr char16_t Empty[1] = {0};
            // A null text counts as one unit, so it is stored as just a terminator, taken from
            // Empty.
            const auto* bytes = reinterpret_cast<const uint8_t*>(text ? text : Empty);
            Credentials.insert(Credentials.end(), bytes, bytes + count * 2);
        };
        const size_t userUnits = units(userName), passwordUnits = units(password);
        Credentials.reserve((userUnits + passwordUnits) * 2);
        append(userName, userUnits);
        append(password, passwordUnits);
    }
    ~DefClientAuthHandler() override { Wipe(); }
    unsigned GetMaxTokenSize() override { return static_cast<unsigned>(Credentials.size()); }
    int Step(const void*, unsigned, void* output, unsigned& outputSize) override {
        if (Method == 32 || Method == 64)
            return 0;
        // A buffer that is too small keeps the credentials, so the call can be repeated with the
        // size from GetMaxTokenSize. After a success they are gone, and another Step answers 2.
        if (Credentials.empty() || outputSize < Credentials.size())
            return 2;
        std::memcpy(output, Credentials.data(), Credentials.size());
        outputSize = static_cast<unsigned>(Credentials.size());
        Wipe();
        return 0;
    }

private:
    void Wipe() {
        // The bytes are overwritten before clear, which would only reset the size and leave them
        // in memory. OPENSSL_cleanse is used because a plain memset on memory about to be freed
        // may be optimised away.
        OPENSSL_cleanse(Credentials.data(), Credentials.size());
        Credentials.clear();
        Credentials.shrink_to_fit();
    }
    int Method;
    std::vector<uint8_t> Credentials;
};

class DefClientAuthProvider : public ClientAuthProvider {
public:
    // Offers only method 64, for which Step succeeds without writing a token; credentials are
    // stored only if a caller asks CreateHandler for method 0.
    int GetMethods() override { return 64; }
    ClientAuthHandler* CreateHandler(int method, const char16_t*, const char16_t* userName,
                                     const char16_t* password) override {
        return new DefClientAuthHandler(method, userName, password);
    }
};

}  // namespace

ClientAuthProvider& GetDefaultClientAuthProvider() {
    // One instance serves the whole process; it has no fields, so threads can share it without a
    // lock.
    static DefClientAuthProvider provider;
    return provider;
}

}  // namespace Network
