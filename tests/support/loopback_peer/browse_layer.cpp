/*
 * Plays a discovery agent on loopback sockets: one worker thread polls a TCP listener and a UDP
 * socket, and both are answered with bytes from the same announcement builder. The sockets are
 * bound and their ports noted before the worker starts, so the ports no longer change once the
 * peer is constructed. An accepted TCP connection gets its own thread, while datagrams are
 * answered on the worker. Stopping is a flag the loops look at between polls of 20 ms.
 */
#include "support/loopback_peer/browse_layer.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace LoopbackPeer {
namespace {

// Low byte first: 0x1234 at offset 4 puts 0x34 in out[4] and 0x12 in out[5]. The vector must
// already reach at + 1.
void PutU16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    out[at] = uint8_t(value);
    out[at + 1] = uint8_t(value >> 8);
}

sockaddr_in Ipv4(const char* address, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

// A datagram socket bound to address:port; -1 when that fails.
int BindDatagram(const char* address, uint16_t port) {
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Announce may bind the very address and port Datagrams holds; on Linux two datagram sockets
    // can share them when both set this option.
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local = Ipv4(address, port);
    if (descriptor >= 0 &&
        ::bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0)
        return descriptor;
    if (descriptor >= 0)
        ::close(descriptor);
    return -1;
}

uint16_t LocalPort(int descriptor) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

}  // namespace

BrowsePeer::BrowsePeer(const BrowsePeerOptions& options) : Options(options) {
    Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Ipv4("127.0.0.1", Options.TcpPort);
    if (Listener >= 0 && ::bind(Listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        ::listen(Listener, 16) == 0)
        ListenPort = LocalPort(Listener);
    Datagrams = BindDatagram("127.0.0.1", Options.UdpPort);
    if (Datagrams >= 0)
        DatagramPort = LocalPort(Datagrams);
    Worker = std::thread([this] { Serve(); });
}

BrowsePeer::~BrowsePeer() { Finish(); }

// The worker is joined first because it is what adds to Serving; the sockets close last, when no
// thread polls them. A second call finds nothing left to join or close, so the destructor may
// follow an explicit Finish. A connection whose query is incomplete holds up the join until its
// client completes it or goes.
void BrowsePeer::Finish() {
    Stopping = true;
    if (Worker.joinable())
        Worker.join();
    for (std::thread& serving : Serving)
        serving.join();
    Serving.clear();
    for (int* descriptor : {&Listener, &Datagrams})
        if (*descriptor >= 0) {
            ::close(*descriptor);
            *descriptor = -1;
        }
}

// Format 0: 20-byte header, the name, then the service table.
std::vector<uint8_t> BrowsePeer::Announcement() const {
    std::u16string name = Options.Units;
    if (name.empty())
        for (char c : Options.Name)
            name.push_back(char16_t(uint8_t(c)));
    const size_t nameLength = name.size();
    // Three units an entry: service, lowest version, highest version. The separator is an entry
    // too, with two zeros, so it counts in the table size.
    std::vector<uint16_t> table = {33, 1, Options.HighestVersion, 0xFFFF, 0, 0};
    if (Options.SeparatorFirst)
        table = {0xFFFF, 0, 0, 33, 1, Options.HighestVersion};
    // Inserted at the front, so {40, 41} comes out as 41, 40, and ahead of the separator in either
    // layout.
    for (uint16_t service : Options.OtherServices)
        table.insert(table.begin(), {service, 1, 2});
    std::vector<uint8_t> out(20 + 2 * nameLength + 2 * table.size(), 0);
    PutU16(out, 2, Options.Shape == AnnouncementShape::Format2 ? 2 : 0);
    PutU16(out, 4, Options.AnnouncedTcpPort ? Options.AnnouncedTcpPort : ListenPort);
    PutU16(out, 6, 0x04 | 0x20);
    PutU16(out, 8, uint16_t(Options.Tag));
    PutU16(out, 10, uint16_t(Options.Tag >> 16));
    PutU16(out, 12, 20);
    // Past the end: one unit more than the rest of the datagram holds.
    PutU16(out, 14,
           uint16_t(Options.Shape == AnnouncementShape::NamePastEnd ? (out.size() - 20) / 2 + 1
                                                                    : nameLength));
    // With the name "mwpeer" and no further services, the name takes bytes 20 to 31, the table
    // starts at 32 and the datagram is 44 bytes long. NamePastEnd then claims (44 - 20) / 2 + 1 =
    // 13 units.
    PutU16(out, 16, uint16_t(20 + 2 * nameLength));
    // The comparison adds 1 when true: a table of 6 units is announced as 2 entries, or as 3 with
    // TablePastEnd.
    PutU16(out, 18, uint16_t(table.size() / 3 + (Options.Shape == AnnouncementShape::TablePastEnd)));
    for (size_t i = 0; i < nameLength; ++i)
        PutU16(out, 20 + 2 * i, name[i]);
    for (size_t i = 0; i < table.size(); ++i)
        PutU16(out, 20 + 2 * nameLength + 2 * i, table[i]);
    if (Options.Shape == AnnouncementShape::Short)
        out.resize(19);
    return out;
}

bool BrowsePeer::Announce(const char* fromAddress, uint16_t toPort) const {
    const int sender =
        BindDatagram(fromAddress, Options.AnotherSourcePort ? uint16_t(0) : DatagramPort);
    if (sender < 0)
        return false;
    const std::vector<uint8_t> datagram = Announcement();
    sockaddr_in to = Ipv4("127.0.0.1", toPort);
    const bool sent = ::sendto(sender, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                      ssize_t(datagram.size());
    ::close(sender);
    return sent;
}

std::vector<std::vector<uint8_t>> BrowsePeer::TcpQueries() {
    std::lock_guard<std::mutex> guard(Lock);
    return Queries;
}

void BrowsePeer::Serve() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    // Threads started from this one inherit the mask, so the serving threads have SIGPIPE blocked
    // as well.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    while (!Stopping) {
        // poll skips a negative descriptor, so a socket that could not be bound leaves the other
        // one served.
        pollfd pending[2] = {{Listener, POLLIN, 0}, {Datagrams, POLLIN, 0}};
        if (::poll(pending, 2, 20) <= 0)
            continue;
        if (pending[0].revents & POLLIN) {
            const int connection = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                Serving.emplace_back([this, connection] {
                    ServeTcp(connection);
                    ::close(connection);
                });
        }
        if (pending[1].revents & POLLIN) {
            uint8_t query[2048];
            sockaddr_storage from{};
            socklen_t length = sizeof(from);
            const ssize_t got = ::recvfrom(Datagrams, query, sizeof(query), 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0)
                continue;
            // Counts unanswered queries too. With AnswerFromQuery 3, queries 1 and 2 get nothing
            // and the third is the first answered.
            const size_t number = ++QueryCount;
            if (Options.Silent || number < Options.AnswerFromQuery)
                continue;
            const std::vector<uint8_t> datagram = Announcement();
            const int sender = Options.AnotherSourcePort ? BindDatagram("127.0.0.1", 0) : Datagrams;
            if (::sendto(sender, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), length) == ssize_t(datagram.size()))
                ++AnswerCount;
            if (sender != Datagrams)
                ::close(sender);
        }
    }
}

// Reads one framed message {32-bit length n, n bytes}, records it and answers with the
// announcement (type 3, payload {1, L, announcement}); silent, it waits for the client to go.
void BrowsePeer::ServeTcp(int connection) {
    std::vector<uint8_t> received;
    uint8_t buffer[512];
    // Grows to 4 + n once the length has arrived: n = 8 makes it 12. Bytes received beyond that
    // are kept, and a client that closes early still has its partial query recorded.
    size_t wanted = 4;
    while (received.size() < wanted) {
        const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
        if (got <= 0)
            break;
        received.insert(received.end(), buffer, buffer + got);
        if (received.size() >= 4)
            wanted = 4 + (received[0] | received[1] << 8 | received[2] << 16 |
                          size_t(received[3]) << 24);
    }
    if (!Options.Silent) {
        // Recorded before the answer leaves, so a client that has its answer sees its query.
        {
            std::lock_guard<std::mutex> guard(Lock);
            Queries.push_back(received);
        }
        const std::vector<uint8_t> body = Announcement();
        std::vector<uint8_t> payload = {1, uint8_t(body.size()), uint8_t(body.size() >> 8)};
        payload.insert(payload.end(), body.begin(), body.end());
        // Counts the type and size fields but not itself: a 44-byte announcement makes a payload
        // of 47, a length of 51 and a frame of 55 bytes.
        const uint32_t length = uint32_t(4 + payload.size());
        std::vector<uint8_t> frame = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                                      uint8_t(length >> 24), 3, 0, uint8_t(payload.size()),
                                      uint8_t(payload.size() >> 8)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        ::send(connection, frame.data(), frame.size(), MSG_NOSIGNAL);
        return;
    }
    // Bytes read here are dropped; reading them is how the client's close is noticed.
    pollfd gone{connection, POLLIN, 0};
    while (!Stopping) {
        if (::poll(&gone, 1, 20) > 0 && ::recv(connection, buffer, sizeof(buffer), 0) <= 0)
            break;
    }
    std::lock_guard<std::mutex> guard(Lock);
    Queries.push_back(std::move(received));
}

}  // namespace LoopbackPeer
