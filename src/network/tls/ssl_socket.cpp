/*
 * Runs TLS over another stream socket, which it owns, and lets one thread send while another
 * receives. OpenSSL never touches the network itself: its BIO only moves bytes through the In and
 * Out buffers of State, and PumpInput and FlushOutput exchange those with the inner socket.
 * Connect, Send and Receive share one pattern: call OpenSSL under Lock, let go, flush what it
 * staged, and pump input when it asks for more. The constructor collects the certificate bytes,
 * Init builds the OpenSSL objects from them, and Connect must follow before data can flow.
 */
#include "network/tls/ssl_socket.h"
#include "security/security_core.h"

#include "common/assertion.h"
#include "common/error_params.h"
#include "common/trace.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

namespace Network {

// Bytes staged between OpenSSL and the inner socket. In and Out change only under Lock; the
// inner socket is read by one thread at a time (RawLock) and written by one (SendLock), and
// neither lock is Lock, so a thread waiting for the network never blocks OpenSSL.
struct SSLSocket::State {
    // Copies the settings, so the socket does not depend on the caller's object afterwards.
    explicit State(const SSLSettings& settings) : Settings(settings) {}
    // Also runs when construction fails half-way, so nothing OpenSSL made is left behind.
    ~State() {
        // These free functions accept null, so a State whose set-up stopped early and one that has
        // been through Release are both handled here.
        SSL_SESSION_free(ResumeSession);
        SSL_free(Ssl);
        SSL_CTX_free(Ctx);
        for (X509* certificate : ExtraChain)
            X509_free(certificate);
    }

    SSLSettings Settings;
    std::unique_ptr<StreamSocket> Inner;
    int16_t Role = 0;
    // Owned by State from the constructor on. SSL_set_session takes a reference of its own, so
    // this one is still freed in the destructor.
    SSL_SESSION* ResumeSession = nullptr;
    std::string ServerName;
    // The own certificate in DER. It and PvkData, a key blob of 4 type bytes plus DER, outlive
    // Init because Reinitialize builds a new context from them and Detach writes them out.
    std::vector<uint8_t> CertData;
    std::vector<uint8_t> PvkData;
    std::vector<X509*> ExtraChain;
    // Borrowed from the CheckCallback of the settings; null when there is none.
    CheckCertificateCallback* VerifyRecord = nullptr;

    // Guards Ssl, Ctx and both buffers. Lock order: a thread takes RawLock or SendLock first and
    // Lock inside it, and must not ask for either of them while holding Lock.
    std::mutex Lock;
    SSL* Ssl = nullptr;
    SSL_CTX* Ctx = nullptr;
    bool SharedCtx = false;  // a client context shared by the process (one reference held)
    bool CtxHasCipherList = false;  // the shared context already has the mode's cipher list
    std::vector<uint8_t> In;
    // Index of the first byte in In that OpenSSL has not taken yet.
    size_t InStart = 0;
    bool InEnded = false;
    // Goes up with each read from the inner socket, the one that finds its end included. A thread
    // remembers the value it saw with an OpenSSL result and can tell later whether input has
    // arrived since.
    uint64_t InGeneration = 0;
    std::vector<uint8_t> Out;

    std::mutex RawLock;
    std::mutex SendLock;
    // Set when a send on the inner socket fails. Flushes after that fail without trying again,
    // because the bytes lost would leave a gap in the TLS record stream.
    std::atomic<bool> Broken{false};
    // Set by Receive once the stream has ended, and checked by Send before it encrypts more.
    std::atomic<bool> Closed{false};
};

namespace {

using State = SSLSocket::State;
constexpr uint32_t Module = 3;
constexpr size_t RawReadSize = 17 * 1024;
constexpr size_t WriteSlice = 64 * 1024;

void Trace(int level, const char* text, uint32_t code = 0) {
    Common::TraceMessageAscii(static_cast<uint32_t>(level), Module, code, text);
}

// OpenSSL calls this from inside SSL_connect, SSL_read or SSL_write, so the caller already holds
// Lock and the buffers can be used without taking it again.
int StreamBioRead(BIO* bio, char* buffer, int length) {
    auto* state = static_cast<State*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const size_t available = state->In.size() - state->InStart;
    // An empty buffer has two meanings. After the end of the inner stream the answer is 0, a real
    // end; otherwise it is -1 with the retry flag, which SSL_get_error reports as
    // SSL_ERROR_WANT_READ and which leads the caller to PumpInput.
    if (available == 0) {
        if (state->InEnded)
            return 0;
        BIO_set_retry_read(bio);
        return -1;
    }
    const size_t count = std::min(available, static_cast<size_t>(std::max(length, 0)));
    std::memcpy(buffer, state->In.data() + state->InStart, count);
    state->InStart += count;
    // Once everything is taken, both the buffer and the index start again from zero. Until then
    // consumed bytes stay in front: with 100 bytes in In and 30 taken, InStart is 30 and 70 are
    // available.
    if (state->InStart == state->In.size()) {
        state->In.clear();
        state->InStart = 0;
    }
    return static_cast<int>(count);
}

// Takes everything it is given and never asks for a retry, since the bytes only go to memory. They
// reach the peer when the caller has released Lock and runs FlushOutput.
int StreamBioWrite(BIO* bio, const char* data, int length) {
    auto* state = static_cast<State*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0)
        return 0;
    state->Out.insert(state->Out.end(), data, data + length);
    return length;
}

// OpenSSL flushes the BIO during a handshake and treats a result of 0 or less as failure, so the
// flush has to answer 1 although nothing is sent here. Commands not listed, the query for end of
// file among them, answer 0.
long StreamBioCtrl(BIO* bio, int command, long number, void*) {
    switch (command) {
        case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(bio);
        case BIO_CTRL_SET_CLOSE: BIO_set_shutdown(bio, static_cast<int>(number)); return 1;
        case BIO_CTRL_RESET:
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
        case BIO_C_SET_FD:
        case BIO_C_GET_FD: return 1;
        default: return 0;
    }
}

int StreamBioCreate(BIO* bio) {
    // Without the init flag BIO_read and BIO_write refuse to work on the BIO.
    BIO_set_init(bio, 1);
    return 1;
}

// The method table is made once for the process and shared by all sockets. If BIO_meth_new fails
// the result stays null for good, which Connect checks.
BIO_METHOD* StreamBioMethod() {
    static std::once_flag once;
    static BIO_METHOD* method = nullptr;
    std::call_once(once, [] {
        method = BIO_meth_new(0x0505, "stream_socket");
        if (method) {
            BIO_meth_set_read(method, StreamBioRead);
            BIO_meth_set_write(method, StreamBioWrite);
            BIO_meth_set_ctrl(method, StreamBioCtrl);
            BIO_meth_set_create(method, StreamBioCreate);
        }
    });
    return method;
}

// Sends what OpenSSL staged. With wait the caller's bytes are on the way when it returns; without
// it a thread that finds another one sending leaves the staged bytes to that thread, which looks
// again after it lets go.
bool FlushOutput(State& state, bool wait) {
    // SendLock is held from taking the staged bytes until they are sent. If two threads could each
    // take a chunk and then send, the chunks might leave in the wrong order and the peer could not
    // decrypt the records.
    for (;;) {
        std::unique_lock<std::mutex> sending(state.SendLock, std::defer_lock);
        if (wait)
            sending.lock();
        else if (!sending.try_lock())
            return true;
        for (;;) {
            std::vector<uint8_t> chunk;
            {
                // The swap empties Out in one short step, so OpenSSL can stage more while this
                // chunk is on its way without Lock.
                std::lock_guard<std::mutex> hold(state.Lock);
                chunk.swap(state.Out);
            }
            if (chunk.empty())
                break;
            if (state.Broken || !state.Inner->Send(chunk.data(), chunk.size(), nullptr, 0,
                                                   nullptr, 0)) {
                state.Broken = true;
                return false;
            }
        }
        sending.unlock();
        {
            // Another thread may have staged bytes and failed its try_lock after the last look at
            // Out but before the unlock. It returned relying on this thread, so Out is checked
            // once more; otherwise those bytes would wait for the next flush.
            std::lock_guard<std::mutex> hold(state.Lock);
            if (state.Out.empty())
                return true;
        }
        // The caller's own bytes are sent by now. For what others added, a sender that has taken
        // over in the meantime is enough.
        wait = false;
    }
}

// Reads raw bytes for OpenSSL unless another thread has fed some since seen. False at the end
// of the inner stream.
bool PumpInput(State& state, uint64_t seen) {
    std::lock_guard<std::mutex> reading(state.RawLock);
    {
        std::lock_guard<std::mutex> hold(state.Lock);
        // Suppose OpenSSL wanted input at generation 7 and, while this thread waited for RawLock,
        // another one read and raised it to 8. The new bytes may be all that is needed, so this
        // returns for another try with OpenSSL; reading here could block for data the peer has no
        // reason to send.
        if (state.InGeneration != seen || state.InEnded)
            return !state.InEnded;
    }
    uint8_t buffer[RawReadSize];
    // Partial mode returns as soon as something has arrived. Only RawLock is held during the wait,
    // so other threads can go on sending.
    const size_t got = state.Inner->Receive(buffer, sizeof(buffer), nullptr, 0, true);
    std::lock_guard<std::mutex> hold(state.Lock);
    if (got == 0)
        state.InEnded = true;
    else
        state.In.insert(state.In.end(), buffer, buffer + got);
    // Raised at the end of the stream too, so threads queued on RawLock notice the change and do
    // not read again.
    ++state.InGeneration;
    return got != 0;
}

// OpenSSL calls this for the certificates of the peer's chain with its own verdict, 1 or 0, and
// goes on only if the result is nonzero. The user's callback can overrule a failure, and sees
// accepted certificates only if it asks for all of them. It runs under Lock during the handshake,
// so it must not call Send, Receive or Release on the same socket: the mutex is not recursive.
int VerifyCertificateCallback(int verdict, X509_STORE_CTX* store) {
    SSL* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl) {
        Common::ReportAssertion("ssl", __FILE__, __LINE__);
        return verdict;
    }
    SSL_CTX* context = SSL_get_SSL_CTX(ssl);
    if (!context) {
        Common::ReportAssertion("sslCtx", __FILE__, __LINE__);
        return verdict;
    }
    // Init stores the State on the connection, which is how a context shared by many sockets still
    // finds the right one.
    auto* state = static_cast<State*>(SSL_get_app_data(ssl));
    if (!state) {
        Common::ReportAssertion("vfyData", __FILE__, __LINE__);
        return verdict;
    }
    CheckCertificateCallback* callback = state->VerifyRecord;
    const bool insist = callback && callback->CheckAllCertificates();
    // The usual case: OpenSSL is satisfied and nobody asked to see every certificate, so no
    // certificate object is built.
    if (!insist && verdict != 0)
        return verdict;
    std::unique_ptr<CertificateObject> certificate;
    try {
        std::vector<X509*> chain;
        STACK_OF(X509)* got = X509_STORE_CTX_get1_chain(store);
        for (int i = 0; got && i < sk_X509_num(got); ++i)
            chain.push_back(sk_X509_value(got, i));
        certificate = CreateCertificateObject(X509_STORE_CTX_get_current_cert(store), nullptr,
                                              X509_STORE_CTX_get_error(store), chain, nullptr);
        // get1_chain returned a stack with references of its own. The certificate object has
        // copied what it needs, so they can go now.
        sk_X509_pop_free(got, X509_free);
    } catch (const Common::Error&) {
        // If no certificate object can be made the callback has nothing to judge, and OpenSSL's
        // verdict stands.
        return verdict;
    }
    CertificateCheckInfo info;
    if (certificate->IsVerified()) {
        if (!insist)
            return 1;
        info.Status = CheckPassed;
        info.Error = -1;
        // Depth is 0 for the peer's own certificate and -1 for others in its chain; a failed check
        // reports OpenSSL's real depth instead.
        info.Depth =
            X509_STORE_CTX_get_current_cert(store) == X509_STORE_CTX_get0_cert(store) ? 0 : -1;
    } else {
        // With no callback to overrule it, a failed check ends the handshake.
        if (!callback)
            return 0;
        info.Status = CheckChainFailed;
        info.Error = X509_STORE_CTX_get_error(store);
        info.Depth = X509_STORE_CTX_get_error_depth(store);
    }
    // The callback is not null here: the verified branch goes on only with insist, which implies
    // one, and the other branch has just tested it.
    return callback->Check(*certificate, info) ? 1 : 0;
}

// An exception must not pass through OpenSSL's C frames, so whatever is thrown becomes a fatal
// internal-error alert.
int ServerNameCallback(SSL* ssl, int* alert, void*) {
    try {
        return Detail::CheckServerName(ssl, static_cast<State*>(SSL_get_app_data(ssl))->ServerName,
                                       alert);
    } catch (...) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
}

bool MatchHostName(const Common::String& a, const Common::String& b) {
    return strcasecmp(Common::ToUtf8(a).c_str(), Common::ToUtf8(b).c_str()) == 0;
}

// Writes out and removes every queued error. SSL_get_error also looks at this thread's queue, so
// leftovers could distort the result of a later, unrelated call.
void DrainErrorTraces() {
    const char* file = nullptr;
    const char* data = nullptr;
    int line = 0, flags = 0;
    while (const unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        char message[4096];
        BIO_snprintf(message, sizeof(message), "%p:%s:%s:%d:%s\n",
                     reinterpret_cast<void*>(pthread_self()), text, file ? file : "", line,
                     (flags & ERR_TXT_STRING) && data ? data : "");
        Trace(1, message, 0x0411);
    }
}

Common::Error ServerNameError(uint32_t code, const char16_t* message, const std::string& name,
                              Common::LineTag tag) {
    return Common::MakeParameterError(code, message, tag,
                                      {Common::TextParameter("ServerName", name.c_str())});
}

// Clients without a certificate of their own share one context per configuration: with the
// server-name check installed or not, and the cipher list of their mode and preference (when
// OpenSSL takes it; otherwise each connection sets it and reports the failure). A context is
// costly to make; what differs between such sockets (the verification and its callback's data)
// is set on each connection. The contexts are never freed. Takes one reference for the caller.
SSL_CTX* SharedClientContext(bool checksServerName, int32_t cipherMode, int32_t preference,
                             bool& hasCipherList) {
    struct Shared {
        SSL_CTX* Context = nullptr;
        bool HasCipherList = false;
    };
    static std::mutex lock;
    static Shared contexts[2][4][2] = {};
    // A mode outside 0 to 3 uses slot 0. A name check with mode 2 and a nonzero preference, for
    // example, uses contexts[1][2][1].
    const size_t mode = cipherMode >= 0 && cipherMode < 4 ? size_t(cipherMode) : 0;
    std::lock_guard<std::mutex> hold(lock);
    Shared& shared = contexts[checksServerName ? 1 : 0][mode][preference != 0 ? 1 : 0];
    // A failed creation is not remembered, so the next caller tries again. The lock is held
    // throughout, which keeps two threads from making the same context.
    if (!shared.Context) {
        shared.Context = SSL_CTX_new(TLS_client_method());
        if (!shared.Context)
            return nullptr;
        if (checksServerName)
            SSL_CTX_set_tlsext_servername_callback(shared.Context, ServerNameCallback);
        const char* list = CipherListFor(int32_t(mode), preference);
        if (list && SSL_CTX_set_cipher_list(shared.Context, list) == 1)
            shared.HasCipherList = true;
        else if (list)
            ERR_clear_error();  // each connection sets the list and reports why it failed
    }
    // The table keeps the first reference and the caller gets another. The SSL_CTX_free of a
    // socket gives back only its own, and the context lives on.
    SSL_CTX_up_ref(shared.Context);
    hasCipherList = shared.HasCipherList;
    return shared.Context;
}

}  // namespace

int Detail::CheckServerName(SSL* ssl, const std::string& requested, int* alert) {
    const int type = SSL_get_servername_type(ssl);
    // Type -1 means that no name was exchanged, which is no error; any other type than a host name
    // is refused with an alert.
    if (type != -1 && type != TLSEXT_NAMETYPE_host_name) {
        Trace(4, "Servername type other than TLSEXT_NAMETYPE_host_name", 0x0412);
        *alert = SSL_AD_UNSUPPORTED_EXTENSION;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    const char* received = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A missing name, a resumed session or an exact match passes. The comparison is
    // case-sensitive: requested "a.example" against received "b.example" ends the handshake with
    // an unrecognized-name alert.
    if (!received || SSL_session_reused(ssl) || requested == received)
        return SSL_TLSEXT_ERR_OK;
    Trace(1, ("Requested SNI " + requested + ", but the server has replaced it with " + received)
                 .c_str(),
          0x0412);
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Must run before the first OpenSSL object is made; CreateSSLClient sees to that. Repeated and
// concurrent calls are harmless, as call_once lets later callers wait for the first.
void InitializeOpenSsl() {
    static std::once_flag once;
    std::call_once(once, [] {
        Security::InitializeOpenSslLibrary();
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr);
    });
}

// Role 0 is the client and 1 the server. Under ServerCertificate the server presents a certificate
// and the client does not; an unknown policy reports an assertion and counts as no.
bool UsesOwnCertificate(int32_t policy, int16_t role) {
    switch (policy) {
        case NoCertificates: return false;
        case ClientCertificate: return role == 0;
        case ServerCertificate: return role == 1;
        case BothCertificates: return true;
        default: Common::ReportAssertion("!\"wrong certificate policy supplied!\"", __FILE__, __LINE__); return false;
    }
}

// The mirror image of UsesOwnCertificate: under ServerCertificate it is the client, role 0, that
// checks the other side. Under BothCertificates each side does both.
bool VerifiesPeer(int32_t policy, int16_t role) {
    switch (policy) {
        case NoCertificates: return false;
        case ClientCertificate: return role == 1;
        case ServerCertificate: return role == 0;
        case BothCertificates: return true;
        default: Common::ReportAssertion("!\"wrong certificate policy supplied!\"", __FILE__, __LINE__); return false;
    }
}

// Asks only whether a side that has to present a certificate has one. With ServerCertificate and
// no own certificate, role 0 passes and role 1 does not.
bool IsCertificatePolicySatisfied(int32_t policy, bool ownCertificate, int16_t role) {
    switch (policy) {
        case NoCertificates: return true;
        case ClientCertificate: return ownCertificate || role != 0;
        case ServerCertificate: return ownCertificate || role != 1;
        case BothCertificates: return ownCertificate;
        default: Common::ReportAssertion("!\"wrong certificate policy supplied!\"", __FILE__, __LINE__); return false;
    }
}

// A nonzero preference puts the 256-bit suites first. Null means that the mode has no list and
// OpenSSL's default stays. The lists govern TLS 1.2 and below; OpenSSL configures TLS 1.3 suites
// separately.
const char* CipherListFor(int32_t mode, int32_t preference) {
    const bool first256 = preference != 0;
    switch (mode) {
        // OpenSSL 3's default security level drops the anonymous suites; level 0 keeps them
        // (anonymous DH checks no certificate, so nothing is given up).
        case AnonymousDH:
            return first256 ? "ADH-AES256-SHA:ADH-AES128-SHA:@SECLEVEL=0"
                            : "ADH-AES128-SHA:ADH-AES256-SHA:@SECLEVEL=0";
        // "!ADH" removes those suites for good, so the "ALL" behind it cannot bring them back.
        // "ALL" appends the remaining suites after the preferred ones.
        case CertificateAES: return first256 ? "AES256:AES128:!ADH:ALL" : "AES128:AES256:!ADH:ALL";
        case EphemeralDHRSA:
            return first256 ? "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:ALL"
                            : "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA:ALL";
        default: return nullptr;
    }
}

// True as well for modes that CipherListFor has no list for.
bool InstallsDHKey(int32_t mode) { return mode != CertificateAES; }

// Succeeds when one of the alternative names or the subject's common name fits info.HostName,
// which the caller must fill in. Status is written only on failure.
bool CheckCertificateAgainstHostname::Check(const CertificateObject& certificate,
                                            CertificateCheckInfo& info) {
    COMMON_ASSERT(!info.HostName.empty() && "Empty host name was passed to the check function.");
    std::vector<Common::String> candidates = certificate.GetSubjectAltNames();
    Common::String common;
    if (ExtractCommonName(certificate.GetSubject(), common))
        candidates.push_back(common);
    if (candidates.empty()) {
        info.Status = CheckHostNameMismatch;
        return false;
    }
    const Common::String& host = info.HostName;
    Common::String domain;
    const size_t dot = host.find(u'.', 1);
    if (dot == Common::String::npos)
        domain = !host.empty() && host[0] == u'.' ? host.substr(1) : host;
    else
        domain = host.substr(dot + 1);
    for (const Common::String& candidate : candidates) {
        if (candidate.size() < 2)
            continue;
        if (MatchHostName(candidate, host))
            return true;
        if (candidate.compare(0, 2, u"*.") == 0 && MatchHostName(candidate.substr(2), domain))
            return true;
    }
    info.Status = CheckHostNameMismatch;
    return false;
}

SSLSocket::SSLSocket(const SSLSettings& settings, std::unique_ptr<StreamSocket> inner,
                     int16_t role, SSL_SESSION* resumeSession)
    : S(std::make_unique<State>(settings)) {
    S->Inner = std::move(inner);
    S->Role = role;
    // Taken over before the first check that can throw, so State frees the session even if
    // construction fails.
    S->ResumeSession = resumeSession;
    S->VerifyRecord = settings.CheckCallback.get();
    const int32_t policy = settings.CertificatePolicy;
    const bool own = settings.Certificate || !settings.CertificateLocation.empty();
    if (!IsCertificatePolicySatisfied(policy, own, role))
        throw Common::Error(CertificatePolicyError, u"The certificate policy is corrupted.",
                            COMMON_LINE_TAG);
    // This policy is refused for both roles, even when a certificate is at hand.
    if (policy == ClientCertificate)
        throw Common::Error(CertificatePolicyError,
                            u"The required certificate policy is disabled.", COMMON_LINE_TAG);
    if (UsesOwnCertificate(policy, role)) {
        std::unique_ptr<CertificateObject> found;
        // A certificate object in the settings wins over a location; the location is searched only
        // without one. The object found there is held by found, as certificate is a plain pointer.
        const CertificateObject* certificate = settings.Certificate.get();
        if (!certificate) {
            if (settings.CertificateLocation.empty())
                throw Common::Error(CertificatePolicyError, u"The certificate cannot be found.",
                                    COMMON_LINE_TAG);
            const std::unique_ptr<Uri> location =
                CreateUri(settings.CertificateLocation.c_str());
            found = FindCertificate(*location);
            if (!found)
                throw Common::MakeParameterError(
                    CertificatePolicyError, u"The certificate cannot be found.",
                    COMMON_LINE_TAG,
                    {Common::Text16Parameter("path", settings.CertificateLocation)});
            certificate = found.get();
        }
        certificate->GetCertificate(S->CertData, 0);
        if (S->CertData.empty())
            Common::ReportAssertion("!CertData.empty()", __FILE__, __LINE__);
        certificate->GetPrivateKey()->GetBlob(S->PvkData);
        if (S->PvkData.empty())
            Common::ReportAssertion("!PvkData.empty()", __FILE__, __LINE__);
        for (auto chain = certificate->GetChain(); chain->IsValid(); chain->MoveNext()) {
            std::vector<uint8_t> der;
            chain->Current()->GetCertificate(der, 0);
            // d2i_X509 moves the pointer it is given, so it works on a copy. Each chain
            // certificate becomes an object owned by State, and one that cannot be decoded is left
            // out.
            const unsigned char* cursor = der.data();
            if (X509* decoded = d2i_X509(nullptr, &cursor, static_cast<long>(der.size())))
                S->ExtraChain.push_back(decoded);
        }
    }
    Init(UsesOwnCertificate(policy, role), VerifiesPeer(policy, role));
}

// Defined here because State is a complete type only in this source file; its destructor does the
// releasing.
SSLSocket::~SSLSocket() = default;

// Builds Ctx and Ssl from the bytes kept in State. It overwrites both pointers without freeing
// them, so on a second run Release must come first. If it throws, what was made so far stays in
// State for the destructor.
void SSLSocket::Init(bool useOwnCertificate, bool verifyPeer) {
    State& state = *S;
    const SSL_METHOD* method = state.Role == 0   ? TLS_client_method()
                               : state.Role == 1 ? TLS_server_method()
                                                 : TLS_method();
    std::lock_guard<std::mutex> hold(state.Lock);
    // Bytes left from an earlier connection would be read as part of the new handshake, so both
    // buffers and the end marks start afresh.
    state.In.clear();
    state.InStart = 0;
    state.InEnded = false;
    state.Out.clear();
    state.Broken = false;
    state.Closed = false;
    // A key blob of 4 bytes is just the type with no key behind it, hence the test for more than
    // 4.
    const bool ownCertificate =
        (useOwnCertificate && (state.PvkData.size() > 4 || !state.CertData.empty())) ||
        !state.ExtraChain.empty();
    // Only a client with no certificate material may share a context. A certificate or chain
    // installed in a shared one would be presented by every other socket using it.
    state.SharedCtx = state.Role == 0 && !ownCertificate;
    state.CtxHasCipherList = false;
    state.Ctx = state.SharedCtx ? SharedClientContext(!state.Settings.ServerName.empty(),
                                                      state.Settings.CipherMode,
                                                      state.Settings.CipherPreference,
                                                      state.CtxHasCipherList)
                                : SSL_CTX_new(method);
    if (!state.Ctx)
        throw Common::Error(SslConnectionError, COMMON_LINE_TAG);
    if (state.Role == 1)
        SSL_CTX_set_mode(state.Ctx, SSL_MODE_AUTO_RETRY);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(nullptr, &X509_free);
    if (state.PvkData.size() > 4) {
        int type = 0;
        // The type is copied out because the byte buffer need not be aligned for an int. The DER
        // of the key starts right behind it, at offset 4.
        std::memcpy(&type, state.PvkData.data(), 4);
        const unsigned char* cursor = state.PvkData.data() + 4;
        key.reset(d2i_PrivateKey(KeyType2EVP(type), nullptr, &cursor,
                                 static_cast<long>(state.PvkData.size() - 4)));
    }
    if (!state.CertData.empty()) {
        const unsigned char* cursor = state.CertData.data();
        certificate.reset(d2i_X509(nullptr, &cursor, static_cast<long>(state.CertData.size())));
    }
    if (key && !state.CertData.empty() && useOwnCertificate) {
        if (!certificate) {
            ERR_raise(ERR_LIB_SSL, 0x8000D);
            throw RaiseSslError(MakeNarrowError(
                OwnCertificateError, "SSL: Failed to obtain the certificate.", COMMON_LINE_TAG));
        }
        // The context takes its own references to certificate and key, so the local owners can
        // release theirs at the end of Init.
        if (SSL_CTX_use_certificate(state.Ctx, certificate.get()) <= 0)
            throw RaiseSslError(MakeNarrowError(
                OwnCertificateError, "SSL: Failed to use the certificate.", COMMON_LINE_TAG));
        if (SSL_CTX_use_PrivateKey(state.Ctx, key.get()) < 1)
            throw RaiseSslError(MakeNarrowError(
                OwnPrivateKeyError, "SSL: Failed to use the private key.", COMMON_LINE_TAG));
        if (!SSL_CTX_check_private_key(state.Ctx)) {
            // This error is thrown without OpenSSL's causes, so the queue is cleared to keep them
            // from showing up in a later report.
            ERR_clear_error();
            throw MakeNarrowError(PrivateKeyMismatch, "SSL: The private key does not match.",
                                  COMMON_LINE_TAG);
        }
    }
    // SSL_new copies the certificate and key settings of the context, so they have to be installed
    // before this point.
    state.Ssl = SSL_new(state.Ctx);
    if (!state.Ssl)
        throw MakeNarrowError(SslGeneralError, "Failed to create SSL connection.",
                              COMMON_LINE_TAG);
    // Both OpenSSL callbacks get their State from here, so it must be set before the handshake
    // starts.
    SSL_set_app_data(state.Ssl, &state);
    if (verifyPeer) {
        // As a server, a peer without a certificate is refused as well; for a client the second
        // flag has no meaning. The mode is set on the connection since the context may be shared.
        SSL_set_verify(state.Ssl,
                       state.Role == 1 ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                       : SSL_VERIFY_PEER,
                       VerifyCertificateCallback);
        SSL_set_verify_depth(state.Ssl, 10);
    }
    // The context takes ownership of what it is given, so it gets duplicates and ExtraChain stays
    // usable for the next Init. A shared context is never changed here: a non-empty ExtraChain
    // rules sharing out.
    for (X509* extra : state.ExtraChain)
        SSL_CTX_add_extra_chain_cert(state.Ctx, X509_dup(extra));
    if (state.ResumeSession) {
        Trace(1, "Use an existing session");
        SSL_set_session(state.Ssl, state.ResumeSession);
    }
}

void SSLSocket::Connect(const std::string& serverName) {
    State& state = *S;
    // Stored before the handshake, because ServerNameCallback compares against it, and kept so
    // that Reinitialize can connect with the same name.
    state.ServerName = serverName;
    {
        std::lock_guard<std::mutex> hold(state.Lock);
        BIO* bio = StreamBioMethod() ? BIO_new(StreamBioMethod()) : nullptr;
        if (!bio) {
            ERR_raise(ERR_LIB_SSL, ERR_R_BUF_LIB);
            throw MakeNarrowError(SslGeneralError, "SSL: Failed to set the stream socket.",
                                  COMMON_LINE_TAG);
        }
        BIO_set_data(bio, &state);
        // One BIO serves both directions. Given the same BIO twice, SSL_set_bio takes over a
        // single reference, which SSL_free later releases.
        SSL_set_bio(state.Ssl, bio, bio);
        if (InstallsDHKey(state.Settings.CipherMode))
            InstallDHKey(state.Ssl);
        const char* list =
            CipherListFor(state.Settings.CipherMode, state.Settings.CipherPreference);
        // Skipped when the shared context already carries the list, as SSL_new passed it on to
        // this connection.
        if (list && !state.CtxHasCipherList) {
            if (SSL_set_cipher_list(state.Ssl, list) == 0) {
                // RaiseSslError empties the queue into this inner error first. It then becomes the
                // cause of the outer one, which adds the server name.
                const Common::Error cause = RaiseSslError(Common::Error(
                    SslConnectionError, u"Failed to set the list of SSL encryption algorithms.",
                    COMMON_LINE_TAG));
                Common::Error error =
                    ServerNameError(SslConnectionError,
                                    u"SSL Connect: Failed to set the cipher list.", serverName,
                                    COMMON_LINE_TAG);
                error.SetSubError(cause);
                throw error;
            }
        }
        if (!serverName.empty()) {
            // A shared context got this callback when it was created; setting it here would change
            // an object that other threads may be using.
            if (!state.SharedCtx)
                SSL_CTX_set_tlsext_servername_callback(state.Ctx, ServerNameCallback);
            if (SSL_set_tlsext_host_name(state.Ssl, serverName.c_str()) == 0)
                throw ServerNameError(SslConnectionError, u"SSL connection has failed.",
                                      serverName, COMMON_LINE_TAG);
        }
    }
    // Repeats SSL_connect until it finishes, doing the network work between the calls. It has to
    // be called again after each pump because OpenSSL only resumes the handshake from where it
    // stopped.
    for (;;) {
        int result, code;
        uint64_t seen;
        {
            std::lock_guard<std::mutex> hold(state.Lock);
            result = SSL_connect(state.Ssl);
            // SSL_get_error must follow on the same thread before another OpenSSL call, as it
            // reads that thread's queue. The generation is taken under the same Lock, so it
            // belongs to this very result.
            code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(state.Ssl, result);
            seen = state.InGeneration;
        }
        // Flushing comes before waiting for input: the peer answers only once it has our message,
        // and otherwise both sides would wait. It also comes before the throw below, so an alert
        // staged by a failed handshake still goes out.
        FlushOutput(state, true);
        if (result == 1)
            break;
        if (code == SSL_ERROR_WANT_READ) {
            PumpInput(state, seen);
            continue;
        }
        if (code == SSL_ERROR_WANT_WRITE)
            continue;
        throw RaiseSslError(Common::MakeParameterError(
            SslConnectionError, u"SSL connection has failed.", COMMON_LINE_TAG,
            {Common::TextParameter("ServerName", serverName.c_str()),
             Common::NumberParameter("SSLErrorCode", static_cast<uint64_t>(code))}));
    }
    const long verified = SSL_get_verify_result(state.Ssl);
    // Only traced, not thrown. When the callback accepts a certificate that OpenSSL rejected, the
    // handshake succeeds while this result can still hold the original error.
    if (verified != X509_V_OK) {
        const std::string text = "Verify result for certificate is " + std::to_string(verified) + ".";
        Trace(1, text.c_str(), 0x0408);
    }
    const char* cipher = SSL_get_cipher_name(state.Ssl);
    Trace(1, (std::string("SSL connection using ") + (cipher ? cipher : "")).c_str());
}

// Frees the TLS objects but leaves the inner socket open and sends no closing message. The null
// pointers make later Send and Receive calls fail early, and a second Release does nothing. A
// thread waiting in PumpInput does not hold Lock, so it does not hold this up.
void SSLSocket::Release() {
    std::lock_guard<std::mutex> hold(S->Lock);
    SSL_free(S->Ssl);
    SSL_CTX_free(S->Ctx);
    S->Ssl = nullptr;
    S->Ctx = nullptr;
}

// Makes a new handshake over the same inner socket with the stored certificate bytes and server
// name. The order is fixed: Init needs the old objects gone, and Connect needs the new ones.
void SSLSocket::Reinitialize() {
    Release();
    Init(UsesOwnCertificate(S->Settings.CertificatePolicy, S->Role),
         VerifiesPeer(S->Settings.CertificatePolicy, S->Role));
    Connect(S->ServerName);
}

// These calls go straight to the inner socket without taking Lock, so they do not wait for a
// thread that is inside OpenSSL.
bool SSLSocket::SetNoDelay(bool enable) { return S->Inner->SetNoDelay(enable); }
bool SSLSocket::SetKeepAlive() { return S->Inner->SetKeepAlive(); }
bool SSLSocket::Interrupt() { return S->Inner->Interrupt(); }
void SSLSocket::Shutdown() { Release(); }
Socket* SSLSocket::GetSocket() { return S->Inner->GetSocket(); }
uint8_t SSLSocket::GetKind() { return S->Inner->GetKind(); }

// Encrypts the pieces in order and returns true once all have been passed to the inner socket.
// Pieces of size 0 are skipped. After false, part of the data may already have been sent.
bool SSLSocket::Send(const void* data1, size_t size1, const void* data2, size_t size2,
                     const void* data3, size_t size3) {
    State& state = *S;
    const std::pair<const void*, size_t> pieces[3] = {{data1, size1}, {data2, size2},
                                                      {data3, size3}};
    for (const auto& [data, size] : pieces) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        size_t done = 0;
        while (done < size) {
            if (state.Closed) {
                Trace(1, "SSL Error: Connection closed\n");
                return false;
            }
            int result, code = SSL_ERROR_NONE;
            uint64_t seen;
            {
                std::lock_guard<std::mutex> hold(state.Lock);
                // Release may have run while this thread was flushing or pumping without Lock, so
                // the pointer is tested on each round.
                if (!state.Ssl)
                    return false;
                // A piece of 150000 bytes goes out as 65536, 65536 and 18928. After a retry result
                // done is unchanged, so the next call repeats the same pointer and size, as
                // OpenSSL demands for a repeated write.
                result = SSL_write(state.Ssl, bytes + done,
                                   static_cast<int>(std::min(size - done, WriteSlice)));
                if (result <= 0)
                    code = SSL_get_error(state.Ssl, result);
                seen = state.InGeneration;
            }
            // Flushed even if SSL_write failed, since it may have staged protocol messages that
            // the peer needs before it can answer.
            if (!FlushOutput(state, true)) {
                Trace(1, "SSL Error: Premature close\n");
                return false;
            }
            if (result > 0) {
                done += static_cast<size_t>(result);
                continue;
            }
            switch (code) {
                case SSL_ERROR_NONE:
                case SSL_ERROR_WANT_WRITE: break;
                // A write can need input first, for example when a handshake message is due.
                case SSL_ERROR_WANT_READ: PumpInput(state, seen); break;
                case SSL_ERROR_SYSCALL: Trace(1, "SSL Error: Premature close\n"); return false;
                case SSL_ERROR_ZERO_RETURN: Trace(1, "SSL Error: Connection closed\n"); return false;
                default: ERR_clear_error(); Trace(1, "SSL Error: SSL_write failed\n"); return false;
            }
        }
    }
    return true;
}

// Without partial it waits until both buffers are full; with it, the first bytes to arrive are
// enough. The result is the number of bytes written to both buffers, and 0 on failure or at the
// end, even if the first buffer was already filled.
size_t SSLSocket::Receive(void* buffer1, size_t size1, void* buffer2, size_t size2,
                          bool partial) {
    State& state = *S;
    size_t total = 0;
    // Reads into one buffer; false on failure, and stop set when a partial read is done.
    const auto readInto = [&](uint8_t* buffer, size_t size, bool& stop) {
        size_t got = 0;
        while (got < size) {
            int result, code = SSL_ERROR_NONE;
            uint64_t seen;
            bool staged;
            {
                std::lock_guard<std::mutex> hold(state.Lock);
                if (!state.Ssl)
                    return false;
                // SSL_read takes an int, so larger requests are capped and the loop fetches the
                // rest.
                result = SSL_read(state.Ssl, buffer + got,
                                  static_cast<int>(std::min<size_t>(size - got, INT_MAX)));
                if (result <= 0)
                    code = SSL_get_error(state.Ssl, result);
                seen = state.InGeneration;
                staged = !state.Out.empty();
            }
            // Reading can stage output too, such as an alert or a key update. The flush does not
            // wait for a busy sender: that one may be stuck until the peer reads, while the peer
            // is stuck until this side reads.
            if (staged)
                FlushOutput(state, false);
            if (result > 0) {
                got += static_cast<size_t>(result);
                total += static_cast<size_t>(result);
                if (partial) {
                    // With a buffer of 100 bytes, 40 received set stop and Receive returns 40.
                    // With exactly 100, stop stays false and the second buffer gets its chance.
                    stop = got < size;
                    return true;
                }
                continue;
            }
            switch (code) {
                case SSL_ERROR_NONE:
                case SSL_ERROR_WANT_WRITE: break;
                case SSL_ERROR_WANT_READ: PumpInput(state, seen); break;
                case SSL_ERROR_SYSCALL:
                    // The transport ended without TLS's closing message. Closed makes later Send
                    // calls fail at once.
                    ERR_clear_error();
                    state.Closed = true;
                    Trace(1, "SSL Error: Premature close\n");
                    return false;
                // The peer has closed the TLS stream in the regular way.
                case SSL_ERROR_ZERO_RETURN:
                    state.Closed = true;
                    Trace(1, "SSL Error: Connection closed\n");
                    return false;
                default:
                    Trace(1, "SSL Error: SSL_read failed\n");
                    DrainErrorTraces();
                    return false;
            }
        }
        return true;
    };
    bool stop = false;
    if (!readInto(static_cast<uint8_t*>(buffer1), size1, stop))
        return 0;
    if (stop || !buffer2 || size2 == 0)
        return total;
    // A partial read that filled the first buffer takes into the second only what OpenSSL has
    // already decrypted: waiting there for the peer's next bytes would hold back the ones that
    // arrived (the session reads a frame's body together with the start of the next header).
    if (partial) {
        std::lock_guard<std::mutex> hold(state.Lock);
        // When decrypted bytes are pending, the SSL_read that follows can deliver them without
        // waiting for the network.
        if (!state.Ssl || SSL_pending(state.Ssl) <= 0)
            return total;
    }
    if (!readInto(static_cast<uint8_t*>(buffer2), size2, stop))
        return 0;
    return total;
}

// Packs what describes this connection into one byte string, with numbers in host byte order,
// while the inner socket hands over its descriptor. It throws if there is no session to serialize.
void SSLSocket::Detach(std::vector<uint8_t>& description,
                       std::unique_ptr<SocketDescriptor>& descriptor) {
    State& state = *S;
    description.clear();
    Trace(1, "Serializing SSL socket");
    std::vector<uint8_t> inner;
    state.Inner->Detach(inner, descriptor);
    std::vector<uint8_t> session;
    {
        std::lock_guard<std::mutex> hold(state.Lock);
        // get1 adds a reference, which is given back below; SSL_SESSION_free accepts null when
        // there was no connection.
        SSL_SESSION* current = state.Ssl ? SSL_get1_session(state.Ssl) : nullptr;
        // The first call only measures. The second writes and moves cursor along, and a different
        // length discards the result.
        const int length = current ? i2d_SSL_SESSION(current, nullptr) : 0;
        if (length > 0) {
            session.assign(static_cast<size_t>(length), 0);
            unsigned char* cursor = session.data();
            if (i2d_SSL_SESSION(current, &cursor) != length)
                session.clear();
        }
        SSL_SESSION_free(current);
    }
    if (session.empty())
        throw MakeNarrowError(SslGeneralError, "Failed to serialize SSL session.",
                              COMMON_LINE_TAG);
    if (state.PvkData.empty())
        Trace(1, "Unable to get privatekey data");
    const Common::String& location = state.Settings.CertificateLocation;
    const auto put32 = [&](uint32_t value) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        description.insert(description.end(), bytes, bytes + 4);
    };
    const auto putBytes = [&](const std::vector<uint8_t>& bytes) {
        description.insert(description.end(), bytes.begin(), bytes.end());
    };
    // The 28 are the fixed parts: four single bytes (kind, policy and the two markers) and six
    // 4-byte numbers (role, cipher mode and four lengths). A reader has to follow the order below
    // exactly.
    description.reserve(session.size() + state.CertData.size() + state.PvkData.size() +
                        inner.size() + location.size() * 2 + 28);
    description.push_back(TlsStream);
    put32(static_cast<uint32_t>(static_cast<int32_t>(state.Role)));
    description.push_back(static_cast<uint8_t>(state.Settings.CertificatePolicy));
    description.push_back(1);
    put32(static_cast<uint32_t>(state.Settings.CipherMode));
    put32(static_cast<uint32_t>(session.size()));
    putBytes(session);
    put32(static_cast<uint32_t>(state.CertData.size()));
    putBytes(state.CertData);
    put32(static_cast<uint32_t>(state.PvkData.size()));
    putBytes(state.PvkData);
    // The inner description goes in without a length in front, unlike the blocks before it.
    putBytes(inner);
    description.push_back(2);
    // The length counts bytes, not characters: a location of 5 UTF-16 units is stored as 10.
    put32(static_cast<uint32_t>(location.size() * 2));
    const auto* text = reinterpret_cast<const uint8_t*>(location.data());
    description.insert(description.end(), text, text + location.size() * 2);
}

namespace {

// A client socket, role 0, with no session to resume. The handshake is kept out of the constructor
// and begins with Start, which passes the same server name that Init used to choose the context.
class SSLClientImpl : public SSLClient, public SSLSocket {
public:
    SSLClientImpl(const SSLSettings& settings, std::unique_ptr<StreamSocket> inner)
        : SSLSocket(settings, std::move(inner), 0, nullptr) {}
    void Start() { Connect(S->Settings.ServerName); }
    void Reconnect() override { Reinitialize(); }
};

}  // namespace

std::unique_ptr<SSLClient> CreateSSLClient(const SSLSettings& settings,
                                           std::unique_ptr<StreamSocket> inner) {
    // Comes first because the constructor already creates OpenSSL objects. If Start throws, client
    // is destroyed and the inner socket with it, so the caller gets either a connected client or
    // an exception.
    InitializeOpenSsl();
    auto client = std::make_unique<SSLClientImpl>(settings, std::move(inner));
    client->Start();
    return client;
}

}  // namespace Network
