#pragma once
// The loopback peer's TLS layer: a TLS server written with OpenSSL alone (descriptor BIOs, no
// code of the program's TLS socket), so a test that runs the program's client against it catches
// a fault of either side. It listens on 127.0.0.1 with a port the system chose and serves one
// connection on a thread of its own.
#include <cstdint>
#include <string>
#include <thread>

namespace LoopbackPeer {

enum class TlsMode {
    Certificate13,  // TLS 1.3 with the certificate (and key) of CertificateFile
    AnonymousDH12,  // anonymous DH over TLS 1.2 with OpenSSL's built-in parameters
};

enum class TlsBehaviour {
    Echo,                // writes back every byte until the client closes
    CloseAfterHandshake, // closes the connection (TCP) right after the handshake
    DropAfterAnswer,     // echoes one read, then leaves TLS without close_notify, keeps TCP open
    HandshakeTwice,      // after the first handshake takes a new one on the same stream, then
                         // echoes
};

struct TlsPeerOptions {
    TlsMode Mode = TlsMode::Certificate13;
    std::string CertificateFile;  // PEM holding the certificate and its key
    TlsBehaviour Behaviour = TlsBehaviour::Echo;
};

class TlsPeer {
public:
    explicit TlsPeer(const TlsPeerOptions& options);
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    uint16_t Port() const { return ListenPort; }
    // Waits for the connection to end; true when every handshake succeeded.
    bool Wait();
    // The server name the client asked for (empty: no SNI); valid after Wait.
    const std::string& ReceivedServerName() const { return ServerName; }
    // Bytes echoed; valid after Wait.
    uint64_t EchoedBytes() const { return Echoed; }

private:
    void Serve();

    TlsPeerOptions Options;
    int Listener = -1;
    uint16_t ListenPort = 0;
    std::thread Worker;
    bool Succeeded = false;
    std::string ServerName;
    uint64_t Echoed = 0;
};

}  // namespace LoopbackPeer
