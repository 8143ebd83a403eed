/*
 * Accepts clients on a unix stream socket and turns each valid greeting into a session, with one
 * thread per channel the client opens. The accept thread reads the greeting and builds the
 * session; the session's callback then starts ServeChannel on a new thread, which swaps first
 * packets with the client and drains the channel until it ends. Counts, greetings and client
 * information are shared under Lock, and Changed wakes the waiting calls. Shutdown runs in a fixed
 * order: the listener first, then the sessions, then the channel threads.
 */
#include "support/loopback_peer/pipe_layer.h"

#include "network/socket/pipe.h"
#include "support/loopback_peer/connectivity_layer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace LoopbackPeer {

namespace {

// A stream may hand over fewer bytes than asked for, so this loops until size bytes are in. End of
// stream and errors both give false.
bool ReadExact(int descriptor, void* buffer, size_t size) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = recv(descriptor, bytes, size, 0);
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Starts at the highest byte and shifts it up, so the bytes 02 00 00 00 give 2. Size is at most 4,
// what the result can hold.
uint32_t Little(const uint8_t* bytes, size_t size) {
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

// Reads the greeting; false when the client went away or wrote something else.
bool ReadGreeting(int connection, PipeGreeting& greeting) {
    // Holds the value in bytes 0 to 3, the length in 4 to 7 and the version in 8 and 9. The length
    // must be 2, the size of the version.
    uint8_t head[10];
    if (!ReadExact(connection, head, 4) || !ReadExact(connection, head + 4, 4) ||
        Little(head + 4, 4) != 2 || !ReadExact(connection, head + 8, 2))
        return false;
    greeting.Value = Little(head, 4);
    greeting.Version = static_cast<uint16_t>(Little(head + 8, 2));
    // Version 3 brings one more byte, which must be taken here or it would be read as the data
    // byte below. Version 2 has none and leaves Mode at -1.
    if (greeting.Version > 2) {
        uint8_t mode = 0;
        if (!ReadExact(connection, &mode, 1))
            return false;
        greeting.Mode = mode;
    }
    // One data byte with the credentials as control data.
    uint8_t data = 0;
    iovec piece{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // A greeting without matching control data still succeeds; HasCredentials then stays false.
    if (recvmsg(connection, &message, 0) != 1)
        return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
            greeting.HasCredentials = true;
            greeting.ProcessId = static_cast<uint32_t>(credentials.pid);
            greeting.UserId = credentials.uid;
            greeting.GroupId = credentials.gid;
        }
    }
    return true;
}

}  // namespace

// The search starts behind the separator after root, so root itself must exist. With root "/tmp/r"
// and name "a/b" only "/tmp/r/a" is made, and "b" is left for the socket.
PipePeer::PipePeer(const std::string& root, const std::string& name) : Path(root + "/" + name) {
    // The directories of the name, as an installation makes them.
    for (size_t slash = Path.find('/', root.size() + 1); slash != std::string::npos;
         slash = Path.find('/', slash + 1))
        mkdir(Path.substr(0, slash).c_str(), 0700);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero. One that is too long leaves Listener at -1 and
    // starts no thread.
    if (Path.size() >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, Path.c_str(), Path.size() + 1);
    // A socket file left at this path would make bind fail.
    unlink(Path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 16) != 0) {
        if (listener >= 0)
            close(listener);
        return;
    }
    // Set before the thread starts, because AcceptLoop reads Listener without the lock.
    Listener = listener;
    Acceptor = std::thread([this] { AcceptLoop(); });
}

PipePeer::~PipePeer() {
    {
        std::lock_guard<std::mutex> held(Lock);
        Stopping = true;
    }
    if (Listener >= 0) {
        // Wakes the blocked accept. The descriptor is closed after the join, so its number cannot
        // be reused while AcceptLoop still uses it.
        shutdown(Listener, SHUT_RDWR);
        Acceptor.join();
        close(Listener);
        unlink(Path.c_str());
    }
    // Ending the sessions ends their channels, which releases the channel threads.
    std::vector<std::unique_ptr<SessionLayer>> sessions;
    {
        std::lock_guard<std::mutex> held(Lock);
        sessions.swap(SessionLayers);
    }
    // Done without the lock, since the channel callback takes it too.
    sessions.clear();
    std::vector<ChannelThread> threads;
    {
        std::lock_guard<std::mutex> held(Lock);
        // Swapped out so that the joins run unlocked: a channel thread may still need Lock to
        // store its client information.
        threads.swap(ChannelThreads);
    }
    for (ChannelThread& thread : threads)
        thread.Thread.join();
}

void PipePeer::AcceptLoop() {
    for (;;) {
        const int connection = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            std::lock_guard<std::mutex> held(Lock);
            if (Stopping)
                return;
            // These two concern a single attempt, so the loop goes on; other errors end it.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        ServeConnection(connection);
    }
}

void PipePeer::ServeConnection(int connection) {
    const int one = 1;
    // The kernel delivers SCM_CREDENTIALS to a socket with this option on, so it comes before the
    // greeting is read.
    setsockopt(connection, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
    PipeGreeting greeting;
    if (!ReadGreeting(connection, greeting)) {
        close(connection);
        return;
    }
    std::unique_ptr<Network::StreamSocket> transport =
        Network::CreatePipeSocket(Network::Detail::CreatePipe(connection));
    auto layer = std::make_unique<SessionLayer>(
        std::move(transport), [this](std::unique_ptr<Network::StreamSocket> channel, std::string) {
            std::lock_guard<std::mutex> held(Lock);
            ++ChannelCount;
            if (Stopping)
                return;
            for (size_t i = 0; i < ChannelThreads.size();) {
                // Done is set after ServeChannel has returned, so this thread needs Lock no more
                // and joining it here cannot deadlock.
                if (ChannelThreads[i].Done->load()) {
                    ChannelThreads[i].Thread.join();
                    ChannelThreads.erase(ChannelThreads.begin() + i);
                } else {
                    ++i;
                }
            }
            // The channel's reads block: they run off the session's receive thread.
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The thread takes over ownership by wrapping the pointer again.
            auto* raw = channel.release();
            ChannelThreads.push_back({std::thread([this, raw, done] {
                                          ServeChannel(std::unique_ptr<Network::StreamSocket>(raw));
                                          done->store(true);
                                      }),
                                      done});
        });
    std::lock_guard<std::mutex> held(Lock);
    // Greeting and session are added under one lock, so once WaitForSessions(n) succeeds,
    // Greetings holds at least n entries.
    Seen.push_back(greeting);
    SessionLayers.push_back(std::move(layer));
    Changed.notify_all();
}

void PipePeer::ServeChannel(std::unique_ptr<Network::StreamSocket> channel) {
    // The serving end introduces itself as a server, then reads the client's first packet.
    const std::string own = EncodePacket(5, 1, ClientInfoRecord(2, 1, 2));
    channel->Send(own.data(), own.size(), nullptr, 0, nullptr, 0);
    uint8_t header[19];
    if (channel->Receive(header, sizeof(header), nullptr, 0, false) != sizeof(header))
        return;
    // The payload length is the last four of the 19 header bytes, low byte first; byte 6 is the
    // packet type.
    const uint32_t length = Little(header + 15, 4);
    std::string payload(length, '\0');
    if (length > 0 && channel->Receive(payload.data(), length, nullptr, 0, false) != length)
        return;
    {
        std::lock_guard<std::mutex> held(Lock);
        // A first packet of another type is read but not stored, and its channel is still held
        // open.
        if (header[6] == 5)
            Infos.push_back(payload);
        Changed.notify_all();
    }
    // Holds the channel until the client or the session ends it.
    char sink[256];
    while (channel->Receive(sink, sizeof(sink), nullptr, 0, true) > 0) {
    }
}

size_t PipePeer::Sessions() {
    std::lock_guard<std::mutex> held(Lock);
    return SessionLayers.size();
}

size_t PipePeer::Channels() {
    std::lock_guard<std::mutex> held(Lock);
    return ChannelCount;
}

bool PipePeer::WaitForSessions(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> held(Lock);
    // The condition is tested before waiting, so sessions set up earlier count as well.
    return Changed.wait_for(held, std::chrono::milliseconds(timeoutMs),
                            [&] { return SessionLayers.size() >= count; });
}

bool PipePeer::WaitForClientInfos(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> held(Lock);
    return Changed.wait_for(held, std::chrono::milliseconds(timeoutMs),
                            [&] { return Infos.size() >= count; });
}

std::vector<PipeGreeting> PipePeer::Greetings() {
    std::lock_guard<std::mutex> held(Lock);
    return Seen;
}

std::vector<std::string> PipePeer::ClientInfos() {
    std::lock_guard<std::mutex> held(Lock);
    return Infos;
}

}  // namespace LoopbackPeer
