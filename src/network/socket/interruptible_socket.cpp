/*
 * Implements a TCP stream whose sends and receives look blocking to the caller but can be broken
 * off by another thread. The descriptor is non-blocking: Send and Receive try the system call
 * first and go to Stoppers.Wait only when it would block, then try again. Interrupt acts on the
 * same Stoppers, which is how it reaches a waiting call. Each stream enters itself in a
 * process-wide registry when built and leaves it when destroyed, and the registry's event tells
 * whether any are left.
 */
#include "network/socket/interruptible_socket.h"

#include "common/event.h"
#include "common/mutex.h"
#include "common/trace.h"
#include "network/socket/socket_stopper.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <set>

namespace Network {

namespace {

// Lock guards Streams and the changes of Empty together, so that the event is signalled just while
// the set has no entry.
struct RegistryState {
    Mutex Lock;
    std::set<StreamSocket*> Streams;
    Event Empty{true, true};
};

// Made before main and never destroyed, so streams that outlive static destruction still
// unregister safely.
RegistryState& Registry() {
    static auto* state = new RegistryState();
    return *state;
}
[[maybe_unused]] RegistryState& g_registryMadeBeforeMain = Registry();

class InterruptibleSocketImpl final : public Socket, public InterruptibleSocket {
public:
    explicit InterruptibleSocketImpl(int descriptor) {
        SocketHandle = descriptor;
        SetNoDelay(true);
        // One call, where reading and rewriting the status flags would take two.
        int nonBlocking = 1;
        // Non-blocking mode is what makes a call that cannot proceed fail with EAGAIN and reach
        // Stoppers.Wait; in blocking mode it would sit in the kernel, where Interrupt cannot end
        // it.
        ioctl(SocketHandle, FIONBIO, &nonBlocking);
        InterruptibleStreamRegistry::Register(this);
    }

    // The order matters: Interrupt comes first, to release a call waiting on another thread before
    // the things it uses are closed, and the TCP descriptor goes last.
    ~InterruptibleSocketImpl() override {
        Stoppers.Interrupt();
        InterruptibleStreamRegistry::Unregister(this);
        Stoppers.Close();
        Socket::Close();
    }

    void OnReadable() override {}

    bool SetNoDelay(bool enable) override {
        return SetOption(IPPROTO_TCP, TCP_NODELAY, enable ? 1 : 0);
    }

    bool SetKeepAlive() override { return SetOption(SOL_SOCKET, SO_KEEPALIVE, 1); }

    // Sends the pieces in order as one stream of bytes and answers true only when every byte was
    // handed to the kernel. After false, part of the data may already have gone out, so the caller
    // cannot simply send it again.
    bool Send(const void* data1, size_t size1, const void* data2, size_t size2,
              const void* data3, size_t size3) override {
        if (SocketHandle == INVALID_SOCKET)
            return false;
        iovec pieces[3];
        size_t count = Detail::GatherPieces(pieces, data1, size1, data2, size2, data3, size3);
        iovec* next = pieces;
        while (count > 0) {
            msghdr message{};
            message.msg_iov = next;
            message.msg_iovlen = count;
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the process.
            const ssize_t sent = sendmsg(SocketHandle, &message, MSG_NOSIGNAL);
            if (sent >= 0) {
                size_t done = static_cast<size_t>(sent);
                // A short send is resumed where it stopped. With pieces of 10 and 20 bytes and 15
                // sent, the first is passed over, done drops to 5, and the second continues at its
                // byte 5 with 15 left.
                while (count > 0 && done >= next->iov_len) {
                    done -= next->iov_len;
                    ++next;
                    --count;
                }
                if (count > 0) {
                    next->iov_base = static_cast<char*>(next->iov_base) + done;
                    next->iov_len -= done;
                }
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!Stoppers.Wait(SocketHandle, SocketStopper::WRITE))
                    return false;
            } else if (errno != EINTR) {
                Stoppers.Break();
                Common::TraceMessage(1, 0x0003, 0, u"send() failed.");
                return false;
            }
        }
        return true;
    }

    // Fills buffer1 and then buffer2. Without partial it goes on until both are full or the stream
    // ends, so a count below the total means the end of the stream or an error; with partial the
    // first bytes to arrive are enough.
    size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2,
                   bool partial) override {
        if (SocketHandle == INVALID_SOCKET || size1 + size2 == 0)
            return 0;
        // A null buffer counts as size 0. If both are null, the total is 0 and the loop is never
        // entered.
        if (!buffer1)
            size1 = 0;
        if (!buffer2)
            size2 = 0;
        size_t got = 0;
        const size_t total = size1 + size2;
        while (got < total) {
            ssize_t result;
            // One call can fill both buffers. With sizes 4 and 100 and 10 bytes received, got is
            // 10, and the next pass reads into buffer2 from its byte 6, with 94 left.
            if (got < size1 && size2 > 0) {
                iovec pieces[2] = {{static_cast<char*>(buffer1) + got, size1 - got},
                                   {buffer2, size2}};
                msghdr message{};
                message.msg_iov = pieces;
                message.msg_iovlen = 2;
                result = recvmsg(SocketHandle, &message, 0);
            } else if (got < size1) {
                result = recv(SocketHandle, static_cast<char*>(buffer1) + got, size1 - got, 0);
            } else {
                result = recv(SocketHandle, static_cast<char*>(buffer2) + (got - size1),
                              total - got, 0);
            }
            if (result > 0) {
                got += static_cast<size_t>(result);
                if (partial)
                    break;
            } else if (result == 0) {
                break;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A wait that was interrupted or failed answers 0, even if earlier passes had
                // already stored bytes.
                if (!Stoppers.Wait(SocketHandle, SocketStopper::READ))
                    return 0;
            } else if (errno != EINTR) {
                Stoppers.Break();
                Common::TraceMessage(1, 0x0003, 0, u"recv() failed.");
                break;
            }
        }
        return got;
    }

    bool Interrupt() override { return Stoppers.Interrupt(); }

    void Shutdown() override {
        // Closes only the sending direction: the peer sees the end of the stream, while Receive
        // can still read what it sends.
        if (SocketHandle != INVALID_SOCKET)
            shutdown(SocketHandle, SHUT_WR);
    }

    // Hands the connection over, with the stream's kind as a one-byte description. Clearing the
    // handle makes later Send, Receive and Shutdown calls return at once instead of using a
    // descriptor that now belongs elsewhere.
    void Detach(std::vector<uint8_t>& description,
                std::unique_ptr<SocketDescriptor>& descriptor) override {
        description.assign(1, InterruptibleStream);
        descriptor = CreateSocketDescriptor(SocketHandle);
        SocketHandle = INVALID_SOCKET;
    }

    Socket* GetSocket() override { return this; }
    uint8_t GetKind() override { return InterruptibleStream; }

private:
    SocketStopperPair Stoppers;
};

}  // namespace

std::unique_ptr<StreamSocket> CreateInterruptibleSocket(int descriptor) {
    return std::make_unique<InterruptibleSocketImpl>(descriptor);
}

void InterruptibleStreamRegistry::Register(StreamSocket* stream) {
    RegistryState& state = Registry();
    MutexLock held(state.Lock);
    // Only the step from empty to one entry changes the event, and it happens under the same lock
    // as the insert.
    if (state.Streams.empty())
        state.Empty.Reset();
    state.Streams.insert(stream);
}

void InterruptibleStreamRegistry::Unregister(StreamSocket* stream) {
    RegistryState& state = Registry();
    MutexLock held(state.Lock);
    state.Streams.erase(stream);
    if (state.Streams.empty())
        state.Empty.Set();
}

bool InterruptibleStreamRegistry::IsEmpty() {
    // A wait of zero time just looks at the event and does not block; the answer can be outdated
    // as soon as it is returned.
    return Registry().Empty.TimedWait(0);
}

}  // namespace Network
