/*
 * Carries bytes and control objects over connected unix-domain stream sockets. Transfers share one
 * pattern: wait in the stoppers, try the system call without blocking, and wait again on EAGAIN or
 * EINTR; a zero result or another error calls Break, which makes later writes fail. An object
 * travels as control data beside one data byte, and descriptors are answered with an
 * acknowledgement byte on the same stream, so the peers must pair their send and receive calls.
 * The pipe root is shared between connecting threads and has its own lock.
 */
#include "network/socket/pipe.h"

#include "common/assertion.h"
#include "common/error.h"
#include "common/error_params.h"
#include "common/safe_close.h"
#include "network/socket/socket_stopper.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace Network {

namespace {

constexpr const char* DefaultPipeRoot = "/var/run";
// sun_path has 108 bytes; one is kept for the terminating zero that ConnectToNamedPipe copies
// along.
constexpr size_t MaxPipePath = 107;

std::mutex g_pipeRootLock;
// Allocated once and never destroyed, so the string stays usable while other static objects are
// torn down. Callers hold g_pipeRootLock while they use the reference.
std::string& PipeRoot() {
    static auto* root = new std::string(DefaultPipeRoot);
    return *root;
}

// The control header's length field is the object size + 16; the space for it is the size
// rounded up to a multiple of 8, plus 16.
constexpr size_t ControlHeader = 16;
static_assert(sizeof(cmsghdr) == ControlHeader, "control header size");

// Credentials of 12 bytes take 16 + 16 = 32, one 4-byte descriptor 8 + 16 = 24. A size near the
// top of size_t wraps to a small result, so callers reject a space below size.
size_t ControlSpace(size_t size) {
    return ((size + 7) & ~size_t{7}) + ControlHeader;
}

// Maps everything but credentials to SCM_RIGHTS, so the kind has to pass ValidKind first.
int ControlType(int kind) {
    return kind == PipeCredentialsObject ? SCM_CREDENTIALS : SCM_RIGHTS;
}

bool ValidObject(const void* data, size_t size) {
    if (!data || size == 0) {
        Common::ReportAssertion("objData && objSize", __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool ValidKind(int kind) {
    if (kind != PipeDescriptors && kind != PipeCredentialsObject && kind != PipeDescriptors2) {
        Common::ReportAssertion("!\"Invalid object type.\"", __FILE__, __LINE__);
        return false;
    }
    return true;
}

Common::Error PipeError(uint32_t code, const char16_t* message, const std::string& path,
                        Common::LineTag tag) {
    return Common::MakeParameterError(code, message ? Common::LocalizeMessage(message) : nullptr,
                                      tag, {Common::TextParameter("pipeName", path.c_str())});
}

class PipeImpl final : public Pipe {
public:
    explicit PipeImpl(int descriptor) : Descriptor(descriptor) {}

    ~PipeImpl() override {
        // Descriptor is -1 after Detach; the socket has then been handed out and must not be shut
        // down here.
        if (Descriptor != -1) {
            shutdown(Descriptor, SHUT_RDWR);
            Common::SafeClose(Descriptor);
            Descriptor = -1;
        }
        Stoppers.Close();
    }

    bool Write(const void* data, size_t size) override {
        // Closed is tested once, on entry; a write already waiting is released by the interrupt
        // that Shutdown sends.
        if (!data || size == 0 || Closed)
            return false;
        const char* next = static_cast<const char*>(data);
        size_t left = size;
        for (;;) {
            if (!Stoppers.Wait(Descriptor, SocketStopper::WRITE))
                return false;
            // Never blocks outside the stoppers' wait, so an interrupt always releases a writer.
            const ssize_t sent = send(Descriptor, next, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            // send may take part of the data: of 10 bytes with a result of 4, next moves by 4 and
            // left becomes 6. A false answer can therefore follow bytes the peer already has.
            if (sent > 0) {
                next += sent;
                left -= static_cast<size_t>(sent);
                if (left == 0)
                    return true;
            } else if (sent == 0 || (errno != EINTR && errno != EAGAIN)) {
                Stoppers.Break();
                return false;
            }
        }
    }

    // Closed is not consulted, so queued data can still be read after Shutdown once the pending
    // interrupt has been used up. Bytes taken before a failure are not reported: 3 of 4 received
    // and then the end answers 0.
    size_t Read(void* buffer, size_t size) override {
        if (!buffer || size == 0)
            return 0;
        char* next = static_cast<char*>(buffer);
        size_t left = size;
        for (;;) {
            if (!Stoppers.Wait(Descriptor, SocketStopper::READ))
                return 0;
            const ssize_t got = recv(Descriptor, next, left, MSG_DONTWAIT);
            if (got > 0) {
                next += got;
                left -= static_cast<size_t>(got);
                if (left == 0)
                    return size;
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                Stoppers.Break();
                return 0;
            }
        }
    }

    bool SendObject(int kind, const void* data, size_t size) override {
        if (!ValidObject(data, size))
            return false;
        if (Closed)
            return false;
        if (!ValidKind(kind))
            return false;
        const size_t space = ControlSpace(size);
        // The first test catches the wrap in ControlSpace, the second keeps the space within 32
        // bits.
        if (space < size || space > 0xFFFFFFFFu)
            return false;
        std::vector<uint8_t> control(space, 0);
        auto* header = reinterpret_cast<cmsghdr*>(control.data());
        // Counts the header and the object without padding: 28 for 12 bytes of credentials,
        // although the buffer has 32.
        header->cmsg_len = size + ControlHeader;
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = ControlType(kind);
        std::memcpy(control.data() + ControlHeader, data, size);
        char zero = 0;
        // A stream socket passes control data only together with at least one data byte.
        iovec piece{&zero, 1};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = size + ControlHeader;
        for (;;) {
            if (!Stoppers.Wait(Descriptor, SocketStopper::WRITE))
                return false;
            const ssize_t sent = sendmsg(Descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                if (kind == PipeCredentialsObject)
                    return true;
                // Waiting through Read makes a descriptor transfer block until the peer answers.
                // It uses the reading direction, so no other thread may read from the pipe
                // meanwhile.
                char acknowledgement;
                return Read(&acknowledgement, 1) == 1;
            }
            if (sent == 0 || (errno != EINTR && errno != EAGAIN)) {
                Stoppers.Break();
                return false;
            }
        }
    }

    bool ReceiveObject(int kind, void* buffer, size_t size) override {
        if (!ValidObject(buffer, size) || !ValidKind(kind))
            return false;
        const size_t space = ControlSpace(size);
        if (space < size || space > 0xFFFFFFFFu)
            return false;
        // The kernel delivers credentials to a receiver that has SO_PASSCRED set, so it is
        // switched on before the wait and off again before each return below.
        if (kind == PipeCredentialsObject)
            SetPassCredentials(true);
        std::vector<uint8_t> control(space, 0);
        char data[2];
        // Room for one byte, so stream bytes that follow the object message stay queued for Read.
        iovec piece{data, 1};
        msghdr message{};
        ssize_t got;
        for (;;) {
            if (!Stoppers.Wait(Descriptor, SocketStopper::READ)) {
                if (kind == PipeCredentialsObject)
                    SetPassCredentials(false);
                return false;
            }
            // recvmsg overwrites lengths and flags in message, so it is filled afresh for each
            // attempt.
            message = msghdr{};
            message.msg_iov = &piece;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            got = recvmsg(Descriptor, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (got > 0)
                break;
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (kind == PipeCredentialsObject)
                    SetPassCredentials(false);
                Stoppers.Break();
                return false;
            }
        }
        if (kind == PipeCredentialsObject)
            SetPassCredentials(false);
        if (got != 1)
            return false;
        if (kind != PipeCredentialsObject && !Closed) {
            // Sent before the object is examined: it releases the sender waiting in SendObject and
            // says that the message arrived, not that its type or size matched.
            const char acknowledgement = 0;
            Write(&acknowledgement, 1);
        }
        return Detail::TakeControlObject(message, ControlType(kind), buffer, size);
    }

    bool Interrupt() override { return Stoppers.Interrupt(); }

    void Shutdown() override {
        // Just the first call interrupts; a repeat could leave another pending interrupt behind to
        // fail a later Read.
        if (!Closed.exchange(true))
            Stoppers.Interrupt();
    }

    void Detach(std::vector<uint8_t>&, std::unique_ptr<SocketDescriptor>& out) override {
        out = CreateSocketDescriptor(Descriptor);
        // Keeps the destructor from closing the socket handed out. The pipe cannot transfer
        // afterwards: poll skips a negative descriptor, so a wait would end only through a wake.
        Descriptor = -1;
    }

private:
    void SetPassCredentials(bool enable) {
        const int value = enable ? 1 : 0;
        setsockopt(Descriptor, SOL_SOCKET, SO_PASSCRED, &value, sizeof(value));
    }

    std::atomic<bool> Closed{false};
    int Descriptor;
    SocketStopperPair Stoppers;
};

}  // namespace

std::unique_ptr<Pipe> ConnectToNamedPipe(const char* name, uint32_t value) {
    std::string path = name ? name : "";
    // A null name counts as empty. Under the default root "agent" becomes "/var/run/agent"; a name
    // that starts with a slash is used as it stands.
    if (path.empty() || path[0] != '/') {
        std::lock_guard<std::mutex> guard(g_pipeRootLock);
        path = PipeRoot() + "/" + path;
    }
    if (path.size() > MaxPipePath)
        Common::ThrowError(PipeError(0x3043C, u"Failed to create a network socket.", path,
                                     COMMON_LINE_TAG));
    const int descriptor = CreateSocketHandle(AF_UNIX, SOCK_STREAM, 0);
    if (descriptor == -1) {
        Common::Error error =
            PipeError(0x3043C, u"Failed to create a network socket.", path, COMMON_LINE_TAG);
        error.AddPosixError(errno);
        Common::ThrowError(error);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved at once, since closing the descriptor may change errno.
        const int err = errno;
        Common::SafeClose(descriptor);
        Common::Error error =
            PipeError(0x3043D, u"Network connection attempt has failed.", path, COMMON_LINE_TAG);
        error.AddPosixError(err);
        Common::ThrowError(error);
    }
    std::unique_ptr<Pipe> pipe;
    try {
        // The pipe owns the descriptor only once it is constructed; until then the handler below
        // has to close it.
        pipe = std::make_unique<PipeImpl>(descriptor);
    } catch (...) {
        Common::SafeClose(descriptor);
        throw;
    }
    // Shifting fixes the byte order whatever the host uses: 0x01020304 goes out as 04 03 02 01.
    const uint8_t greeting[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                 static_cast<uint8_t>(value >> 16),
                                 static_cast<uint8_t>(value >> 24)};
    // The result is not examined here; if the send failed, the pipe is already broken and the
    // caller's next Write answers false.
    pipe->Write(greeting, sizeof(greeting));
    return pipe;
}

void SendOverNamedPipe(Pipe& pipe, const std::vector<uint8_t>& buffer) {
    const uint32_t length = static_cast<uint32_t>(buffer.size());
    const uint8_t prefix[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 24)};
    // A buffer of 300 bytes gets the prefix 2C 01 00 00. Prefix and data are separate writes, so
    // another writer in between would split the frame.
    if (!pipe.Write(prefix, sizeof(prefix)) || !pipe.Write(buffer.data(), buffer.size()))
        Common::ThrowError(Common::Error(0x3041F, COMMON_LINE_TAG));
}

void SendOverNamedPipe(Pipe& pipe, const PipeCredentials& credentials) {
    // Same layout as the system's ucred: three 32-bit values, 12 bytes. The kernel checks them,
    // and an unprivileged process cannot pass off ids that are not its own.
    const uint32_t values[3] = {credentials.ProcessId, credentials.UserId, credentials.GroupId};
    // SendObject can refuse without a system call, for instance on a closed pipe; clearing errno
    // keeps an older failure out of the error.
    errno = 0;
    if (!pipe.SendObject(PipeCredentialsObject, values, sizeof(values))) {
        const int err = errno;
        Common::Error error(0x3041F,
                            Common::LocalizeMessage(
                                u"Attempt to send data to the network socket has failed."),
                            COMMON_LINE_TAG);
        error.AddPosixError(err);
        Common::ThrowError(error);
    }
}

namespace Detail {

void SetPipeRoot(const std::string& root) {
    std::lock_guard<std::mutex> guard(g_pipeRootLock);
    PipeRoot() = root.empty() ? DefaultPipeRoot : root;
}

// If this throws, no pipe exists to close the descriptor and it stays with the caller.
std::unique_ptr<Pipe> CreatePipe(int descriptor) {
    return std::make_unique<PipeImpl>(descriptor);
}

bool TakeControlObject(const msghdr& message, int type, void* buffer, size_t size) {
    const auto* begin = static_cast<const uint8_t*>(message.msg_control);
    if (!begin)
        return false;
    const size_t space = message.msg_controllen;
    // The CMSG macros want a mutable msghdr; nothing is written through this reference.
    auto& walked = const_cast<msghdr&>(message);
    for (cmsghdr* header = CMSG_FIRSTHDR(&walked); header;
         header = CMSG_NXTHDR(&walked, header)) {
        // Each header must lie wholly inside the control space before anything of it is used.
        const size_t offset = static_cast<size_t>(reinterpret_cast<uint8_t*>(header) - begin);
        // offset is compared first because space - offset would wrap if it were larger. A header
        // with a bad length ends the walk, while a sound one of another type is passed over.
        if (offset > space || space - offset < sizeof(cmsghdr) ||
            header->cmsg_len < sizeof(cmsghdr) || header->cmsg_len > space - offset)
            return false;
        // The length must match exactly: for size 4 it is 20, so a message with two descriptors,
        // length 24, is not taken.
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == type &&
            header->cmsg_len == CMSG_LEN(size)) {
            std::memcpy(buffer, CMSG_DATA(header), size);
            return true;
        }
    }
    return false;
}

}  // namespace Detail

}  // namespace Network
