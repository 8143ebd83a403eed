/*
 * Runs one TLS connection from listen to close on a worker thread, following the mode and
 * behaviour in the options. The constructor binds the port before it starts the worker, so a
 * client can connect as soon as the constructor returns. Serve accepts, shakes hands, acts and
 * stores its results in plain members without a lock. Joining the thread in Wait is what makes
 * those results readable by the caller.
 */
#include "support/loopback_peer/tls_layer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace LoopbackPeer {
namespace {

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The argument is the string MakeContext registered. A client that sends no name leaves it empty,
// and the handshake goes on either way.
int RememberServerName(SSL* ssl, int*, void* argument) {
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        *static_cast<std::string*>(argument) = name;
    return SSL_TLSEXT_ERR_OK;
}

// Returns null when a setup step fails. The context keeps the address of serverName, so that
// string must outlive it.
ContextPtr MakeContext(const TlsPeerOptions& options, std::string& serverName) {
    ContextPtr context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!context)
        return context;
    // No session tickets: the client's view of the stream ends with the handshake.
    SSL_CTX_set_num_tickets(context.get(), 0);
    SSL_CTX_set_tlsext_servername_callback(context.get(), RememberServerName);
    SSL_CTX_set_tlsext_servername_arg(context.get(), &serverName);
    bool ready;
    if (options.Mode == TlsMode::Certificate13) {
        ready = SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) == 1 &&
                SSL_CTX_use_certificate_chain_file(context.get(),
                                                   options.CertificateFile.c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(context.get(), options.CertificateFile.c_str(),
                                            SSL_FILETYPE_PEM) == 1;
    } else {
        // TLS 1.3 has no anonymous suites, hence the cap at 1.2. OpenSSL refuses suites without
        // authentication above security level 0.
        ready = SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) == 1 &&
                SSL_CTX_set_cipher_list(context.get(), "ADH-AES128-SHA:ADH-AES256-SHA:@SECLEVEL=0") ==
                    1 &&
                SSL_CTX_set_dh_auto(context.get(), 1) == 1;
    }
    if (!ready)
        context.reset();
    return context;
}

SslPtr Accept(SSL_CTX* context, int descriptor) {
    SslPtr ssl(SSL_new(context), &SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), descriptor) != 1 || SSL_accept(ssl.get()) != 1)
        ssl.reset();
    return ssl;
}

// The end of reading, whether a clean close or an error, counts as success; only a failed write
// returns false.
bool Echo(SSL* ssl, uint64_t& echoed, bool once) {
    char buffer[65536];
    for (;;) {
        const int got = SSL_read(ssl, buffer, sizeof(buffer));
        if (got <= 0)
            return true;
        // Goes on from where a short write stopped: with 100 bytes read and 60 written, the next
        // write sends the last 40.
        for (int done = 0; done < got;) {
            const int wrote = SSL_write(ssl, buffer + done, got - done);
            if (wrote <= 0)
                return false;
            done += wrote;
        }
        echoed += static_cast<uint64_t>(got);
        if (once)
            return true;
    }
}

}  // namespace

TlsPeer::TlsPeer(const TlsPeerOptions& options) : Options(options) {
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // A failure here leaves ListenPort 0 and starts no worker, so Wait returns false at once.
    if (Listener < 0 || bind(Listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(Listener, 1) != 0 ||
        getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    ListenPort = ntohs(address.sin_port);
    Worker = std::thread([this] { Serve(); });
}

TlsPeer::~TlsPeer() {
    // Wakes a worker still blocked in accept4, which then fails and ends Serve. A connection
    // already accepted is not cut off: Wait stays until it ends.
    if (Listener >= 0)
        shutdown(Listener, SHUT_RDWR);
    Wait();
}

bool TlsPeer::Wait() {
    if (Worker.joinable())
        Worker.join();
    // The descriptor is closed only after the join, since the worker uses it in accept4. Setting
    // -1 lets Wait be called again, as the destructor does.
    if (Listener >= 0) {
        close(Listener);
        Listener = -1;
    }
    return Succeeded;
}

void TlsPeer::Serve() {
    // OpenSSL writes with write(2): a client that went away must not raise SIGPIPE.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    // The mask belongs to this thread alone; the rest of the test process keeps its own handling
    // of the signal.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const int connection = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return;
    ContextPtr context = MakeContext(Options, ServerName);
    SslPtr ssl = context ? Accept(context.get(), connection) : SslPtr(nullptr, &SSL_free);
    bool ok = static_cast<bool>(ssl);
    if (ok) {
        switch (Options.Behaviour) {
            case TlsBehaviour::Echo: ok = Echo(ssl.get(), Echoed, false); break;
            case TlsBehaviour::CloseAfterHandshake: break;
            case TlsBehaviour::DropAfterAnswer: {
                ok = Echo(ssl.get(), Echoed, true);
                ssl.reset();  // no close_notify
                char drain[4096];
                // Holds the TCP connection open, discarding what arrives, until the client closes
                // it or an error occurs.
                while (recv(connection, drain, sizeof(drain), 0) > 0) {
                }
                break;
            }
            case TlsBehaviour::HandshakeTwice:
                // Freeing the SSL object leaves the socket open, because SSL_set_fd does not hand
                // over the descriptor. The second handshake can therefore use the same connection.
                ssl.reset();  // the client starts over on the same stream
                ssl = Accept(context.get(), connection);
                ok = ssl && Echo(ssl.get(), Echoed, false);
                break;
        }
    }
    // DropAfterAnswer has already reset ssl and so sends no close_notify here either.
    if (ssl && Options.Behaviour != TlsBehaviour::CloseAfterHandshake)
        SSL_shutdown(ssl.get());
    ERR_clear_error();
    ssl.reset();
    close(connection);
    Succeeded = ok;
}

}  // namespace LoopbackPeer
