#pragma once
// The byte-stream contract of every transport (Network::StreamSocket), the descriptor owner that
// the multiplexer watches (Socket), an owned descriptor in transit (Network::SocketDescriptor)
// and the plain blocking TCP stream (TCPSocket). Network operations report by their result
// (false, 0, -1); nothing here throws. A stream serves one reader and one writer thread at a
// time; Interrupt and Shutdown may come from any thread.
#include "common/error.h"
#include "common/non_copyable.h"
#include "network/socket/socket_address.h"

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline constexpr int INVALID_SOCKET = -1;

// Owns one descriptor; every derived class closes it in its destructor.
class Socket {
public:
    virtual ~Socket() = default;
    // Closes the descriptor (when there is one) and sets it to -1.
    virtual void Close();
    // Called by the multiplexer on its thread when the descriptor is readable.
    virtual void OnReadable() = 0;

    // Sets or clears O_NONBLOCK; false without a descriptor or when a call fails.
    bool SetNonBlocking(bool enable);
    // The peer's address; false (and Length 0) on failure or without a descriptor.
    bool GetPeerAddress(SocketAddress& address) const;
    // setsockopt of an int value; false without a descriptor or when it fails.
    bool SetOption(int level, int name, int value);

    int SocketHandle = INVALID_SOCKET;
};

namespace Network {

// Kinds of streams: the value of GetKind and the first byte of a Detach description.
enum StreamKind : uint8_t {
    TcpStream = 0,
    TlsStream = 1,
    InterruptibleStream = 2,
    PipeStream = 4,
    LostTransportStream = 0xFF,
};

// An owned descriptor in transit: closed on destruction unless released.
class SocketDescriptor : public Common::NonCopyable {
public:
    virtual ~SocketDescriptor() = default;
    virtual bool IsValid() const = 0;
    virtual int Get() const = 0;
    // Returns the descriptor and forgets it (-1 afterwards).
    virtual int Release() = 0;
    virtual int64_t Get64() const = 0;
};

std::unique_ptr<SocketDescriptor> CreateSocketDescriptor(int descriptor);

// A connected, ordered, reliable byte stream.
class StreamSocket {
public:
    virtual ~StreamSocket() = default;
    // Disables (true) or re-enables Nagle's algorithm; streams without it answer true.
    virtual bool SetNoDelay(bool enable) = 0;
    virtual bool SetKeepAlive() = 0;
    // Writes the three pieces as one byte sequence; the second and third may be empty or null.
    // True only when every byte was accepted.
    virtual bool Send(const void* data1, size_t size1, const void* data2, size_t size2,
                      const void* data3, size_t size3) = 0;
    // Reads into buffer1, then buffer2: until both are full or the stream ends, or with partial
    // after the first read that delivers bytes. The count stored; 0 on end of stream or failure.
    virtual size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2,
                           bool partial) = 0;
    // Wakes a thread blocked in Receive or Send; false when the stream cannot be interrupted.
    virtual bool Interrupt() = 0;
    // Ends the sending direction; receiving continues.
    virtual void Shutdown() = 0;
    // Hands the descriptor out: description := the kind byte (and what the kind needs).
    virtual void Detach(std::vector<uint8_t>& description,
                        std::unique_ptr<SocketDescriptor>& descriptor) = 0;
    virtual Socket* GetSocket() = 0;
    virtual uint8_t GetKind() = 0;
    // Why the stream ended, when its transport knows more than that it ended (a session channel
    // whose session the peer broke); success otherwise and while the stream runs.
    virtual Common::Error GetEndReason() { return Common::Error(); }
};

// The streams whose Interrupt works.
class InterruptibleSocket : public StreamSocket {};

// A new socket descriptor marked close-on-exec; -1 on failure.
int CreateSocketHandle(int family, int type, int protocol);

namespace Detail {
// Fills pieces with the non-empty ones of the three and answers their number.
size_t GatherPieces(iovec (&pieces)[3], const void* data1, size_t size1,
                    const void* data2, size_t size2, const void* data3, size_t size3);
}  // namespace Detail

}  // namespace Network

// A blocking TCP stream. Constructed from an address it connects at once (timeout 0: a blocking
// connect; otherwise the connect waits at most that many milliseconds); a failed connect leaves
// SocketHandle at -1. Interrupt is not possible.
class TCPSocket : public Socket, public Network::StreamSocket {
public:
    TCPSocket(const SocketAddress& address, int timeoutMs);
    ~TCPSocket() override;

    void Close() override;
    void OnReadable() override {}

    bool SetNoDelay(bool enable) override;
    bool SetKeepAlive() override;
    bool Send(const void* data1, size_t size1, const void* data2, size_t size2, const void* data3,
              size_t size3) override;
    size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2,
                   bool partial) override;
    bool Interrupt() override { return false; }
    void Shutdown() override;
    void Detach(std::vector<uint8_t>& description,
                std::unique_ptr<Network::SocketDescriptor>& descriptor) override;
    Socket* GetSocket() override { return this; }
    uint8_t GetKind() override { return Network::TcpStream; }
};
