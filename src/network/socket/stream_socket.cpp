/*
 * Implements the descriptor handling that watched sockets share, and a blocking TCP stream on top
 * of it. SocketHandle is the state the methods share: connecting fills it, and a failed connect,
 * Close or Detach sets it back to -1, after which Send and Receive fail without a system call.
 * Both hand their pieces to the kernel in one scatter-gather call, so the caller's buffers need
 * not be joined first.
 */
#include "network/socket/stream_socket.h"

#include "common/safe_close.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

void Socket::Close() {
    if (SocketHandle != INVALID_SOCKET) {
        Common::SafeClose(SocketHandle);
        SocketHandle = INVALID_SOCKET;
    }
}

bool Socket::SetNonBlocking(bool enable) {
    if (SocketHandle == INVALID_SOCKET)
        return false;
    const int flags = fcntl(SocketHandle, F_GETFL);
    if (flags < 0)
        return false;
    // Starts from the current flags so that the other status flags survive; when the mode is
    // already right, the second fcntl is skipped.
    const int wanted = enable ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return wanted == flags || fcntl(SocketHandle, F_SETFL, wanted) == 0;
}

bool Socket::GetPeerAddress(SocketAddress& address) const {
    socklen_t length = SocketAddress::MaxLength;
    if (SocketHandle == INVALID_SOCKET ||
        getpeername(SocketHandle, reinterpret_cast<sockaddr*>(address.Storage), &length) != 0 ||
        length > SocketAddress::MaxLength) {
        address.Length = 0;
        return false;
    }
    address.Length = length;
    return true;
}

bool Socket::SetOption(int level, int name, int value) {
    return SocketHandle != INVALID_SOCKET &&
           setsockopt(SocketHandle, level, name, &value, sizeof(value)) == 0;
}

namespace Network {

namespace Detail {
size_t GatherPieces(iovec (&pieces)[3], const void* data1, size_t size1, const void* data2,
                    size_t size2, const void* data3, size_t size3) {
    size_t count = 0;
    // Closes the gaps left by null or empty pieces: sizes 4, 0 and 10 give two entries, of 4 and
    // 10 bytes, and the answer 2. An iovec has no const pointer, hence the cast; sending only
    // reads the data.
    for (auto [data, size] : {std::pair{data1, size1}, {data2, size2}, {data3, size3}})
        if (data && size)
            pieces[count++] = iovec{const_cast<void*>(data), size};
    return count;
}
}  // namespace Detail

namespace {

class SocketDescriptorDefault final : public SocketDescriptor {
public:
    explicit SocketDescriptorDefault(int descriptor) : Descriptor(descriptor) {}
    ~SocketDescriptorDefault() override {
        if (Descriptor != -1)
            Common::SafeClose(Descriptor);
    }
    bool IsValid() const override { return Descriptor != -1; }
    int Get() const override { return Descriptor; }
    int Release() override {
        const int descriptor = Descriptor;
        Descriptor = -1;
        return descriptor;
    }
    int64_t Get64() const override { return Descriptor; }

private:
    int Descriptor;
};

}  // namespace

std::unique_ptr<SocketDescriptor> CreateSocketDescriptor(int descriptor) {
    return std::make_unique<SocketDescriptorDefault>(descriptor);
}

int CreateSocketHandle(int family, int type, int protocol) {
    return socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace Network

TCPSocket::TCPSocket(const SocketAddress& address, int timeoutMs) {
    if (address.Length == 0)
        return;
    SocketHandle = Network::CreateSocketHandle(address.Family(), SOCK_STREAM, 0);
    if (SocketHandle == INVALID_SOCKET)
        return;
    const auto* target = reinterpret_cast<const sockaddr*>(address.Storage);
    if (timeoutMs == 0) {
        if (connect(SocketHandle, target, address.Length) != 0)
            Socket::Close();
        return;
    }
    bool connected = false;
    // On a non-blocking socket connect returns at once, which leaves the waiting to poll and its
    // timeout.
    if (SetNonBlocking(true)) {
        if (connect(SocketHandle, target, address.Length) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd entry{SocketHandle, POLLOUT, 0};
            connected = poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLOUT) != 0;
            // A refused connection is writable too; only one without a pending error counts.
            int pending = 0;
            socklen_t size = sizeof(pending);
            connected = connected &&
                        getsockopt(SocketHandle, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 &&
                        pending == 0;
        }
    }
    // Without the return to blocking mode, Receive would answer 0 whenever no data is there yet,
    // which reads as the end of the stream; a socket that cannot be switched back is therefore
    // closed.
    if (!connected || !SetNonBlocking(false))
        Socket::Close();
}

TCPSocket::~TCPSocket() {
    TCPSocket::Close();
}

void TCPSocket::Close() {
    // Ends the sending direction even if a duplicate of the descriptor is still open elsewhere,
    // which close alone would not do.
    Shutdown();
    Socket::Close();
}

bool TCPSocket::SetNoDelay(bool enable) {
    return SetOption(IPPROTO_TCP, TCP_NODELAY, enable ? 1 : 0);
}

bool TCPSocket::SetKeepAlive() {
    return SetOption(SOL_SOCKET, SO_KEEPALIVE, 1);
}

bool TCPSocket::Send(const void* data1, size_t size1, const void* data2, size_t size2,
                     const void* data3, size_t size3) {
    if (SocketHandle == INVALID_SOCKET)
        return false;
    iovec pieces[3];
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen =
        Network::Detail::GatherPieces(pieces, data1, size1, data2, size2, data3, size3);
    // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t sent = sendmsg(SocketHandle, &message, MSG_NOSIGNAL);
    return sent >= 0 && static_cast<size_t>(sent) == size1 + size2 + size3;
}

size_t TCPSocket::Receive(void* buffer1, size_t size1, void* buffer2, size_t size2,
                          bool partial) {
    if (SocketHandle == INVALID_SOCKET)
        return 0;
    iovec pieces[2];
    int count = 0;
    if (buffer1 && size1)
        pieces[count++] = iovec{buffer1, size1};
    if (buffer2 && size2)
        pieces[count++] = iovec{buffer2, size2};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_WAITALL makes the kernel go on until both buffers are full or the stream ends. With
    // partial, buffers of 4 and 100 bytes and 30 bytes waiting, 4 go to buffer1, 26 to buffer2,
    // and the answer is 30.
    const ssize_t got = recvmsg(SocketHandle, &message, partial ? 0 : MSG_WAITALL);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

void TCPSocket::Shutdown() {
    if (SocketHandle != INVALID_SOCKET)
        shutdown(SocketHandle, SHUT_WR);
}

void TCPSocket::Detach(std::vector<uint8_t>& description,
                       std::unique_ptr<Network::SocketDescriptor>& descriptor) {
    description.assign(1, Network::TcpStream);
    descriptor = Network::CreateSocketDescriptor(SocketHandle);
    // The new owner holds the descriptor now; if it stayed here, the destructor would shut down
    // and close the connection just handed out.
    SocketHandle = INVALID_SOCKET;
}
