// The temporary Diffie-Hellman key of the TLS sockets. OpenSSL 3 deprecates the DH calls this
// file makes; their warnings are switched off here only.
#include "common/trace.h"
#include "network/tls/ssl_socket.h"

#include <openssl/dh.h>
#include <openssl/ssl.h>

#include <mutex>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace Network {
namespace {
std::mutex DHLock;
DH* SharedDH = nullptr;
}  // namespace

DH* DHKey(SSL*, int, int) {
    std::lock_guard<std::mutex> hold(DHLock);
    if (SharedDH)
        return SharedDH;
    DH* made = DH_new();
    const char* failure = nullptr;
    if (!made || !DH_generate_parameters_ex(made, 1024, DH_GENERATOR_2, nullptr))
        failure = "Failed to generate the DH parameters.";
    else if (!DH_generate_key(made))
        failure = "Failed to generate the DH key.";
    if (failure) {
        DH_free(made);
        Common::TraceError(4, RaiseSslError(MakeNarrowError(SslGeneralError, failure,
                                                            COMMON_LINE_TAG)));
        return nullptr;
    }
    SharedDH = made;
    return SharedDH;
}

void InstallDHKey(SSL* ssl) { SSL_set_tmp_dh_callback(ssl, DHKey); }

}  // namespace Network

#pragma GCC diagnostic pop
