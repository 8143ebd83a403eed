/*
 * Runs a login server on a loopback port, and on a Unix socket when a pipe root is given, with a
 * pool of threads of which one at a time accepts. A connection is a loop of framed messages:
 * policy, query with a TLS start, login. After an accepted login it may become a session, be
 * forwarded to another port or be drained. PoolLock guards the pool; Lock guards the records, the
 * kept sessions and the forwarding threads; a handed session has its own lock. Finish joins the
 * workers, then drops the sessions, then joins the forwarding threads.
 */
#include "support/loopback_peer/connect_layer.h"

#include "network/socket/interruptible_socket.h"
#include "support/loopback_peer/session_layer.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace LoopbackPeer {
namespace {

// Loops because recv may return part of what was asked. False means the client closed or failed,
// possibly with data partly filled. A size of 0 succeeds without reading, which a message with an
// empty payload relies on.
bool ReadAll(int descriptor, uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(descriptor, data, size, 0);
        if (got <= 0)
            return false;
        data += got;
        size -= size_t(got);
    }
    return true;
}

// One send without a retry: a short count is reported as failure.
bool WriteAll(int descriptor, const std::vector<uint8_t>& bytes) {
    return ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// One framed message: 32-bit length, 16-bit type, 16-bit payload length, payload.
std::vector<uint8_t> Frame(uint16_t type, const std::vector<uint8_t>& payload, int extra = 0) {
    // Counts the type and size fields along with the payload, but not itself: a payload of 2 bytes
    // gives a length of 6 and a frame of 10 bytes.
    const uint32_t length = uint32_t(4 + payload.size());
    const uint16_t declared = uint16_t(payload.size() + extra);
    std::vector<uint8_t> out = {uint8_t(length),       uint8_t(length >> 8),
                                uint8_t(length >> 16), uint8_t(length >> 24),
                                uint8_t(type),         uint8_t(type >> 8),
                                uint8_t(declared),     uint8_t(declared >> 8)};
    out.insert(out.end(), payload.begin(), payload.end());
    // Both sizes grow with the padding, so the frame itself stays consistent. A 3-byte payload
    // with extra 1 is sent with one zero after it, a declared size of 4 and a length of 8 instead
    // of 7; what is wrong is the size for that type of answer.
    if (extra > 0) {
        out.insert(out.end(), size_t(extra), 0);
        const uint32_t longer = length + uint32_t(extra);
        for (int i = 0; i < 4; ++i)
            out[size_t(i)] = uint8_t(longer >> (8 * i));
    }
    return out;
}

// Silent and Close do not get this far: ServeOne acts on them before it builds a frame.
std::vector<uint8_t> AnswerFrame(Answer answer, uint16_t type, std::vector<uint8_t> payload) {
    switch (answer) {
    case Answer::WrongType: return Frame(3, payload);
    case Answer::WrongLength: return Frame(type, payload, 1);
    default: return Frame(type, payload);
    }
}

// Keeps reading until the client goes away; the bytes are kept.
void DrainRaw(int descriptor, std::vector<uint8_t>& into) {
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(descriptor, buffer, sizeof(buffer), 0);
        if (got <= 0)
            return;
        into.insert(into.end(), buffer, buffer + got);
    }
}

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// With a certificate file, which must hold both chain and key in PEM, the peer speaks TLS 1.3 or
// later. Without one it offers anonymous Diffie-Hellman suites, which exist up to TLS 1.2 and
// which OpenSSL allows only at security level 0. A failed step gives a null context, and ServeOne
// then ends the connection at the TLS start.
ContextPtr MakeServerContext(const std::string& certificateFile) {
    ContextPtr context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!context)
        return context;
    // A TLS 1.3 server otherwise sends session tickets after the handshake; without them the
    // peer's answers are the next thing it writes.
    SSL_CTX_set_num_tickets(context.get(), 0);
    bool ready;
    if (!certificateFile.empty())
        ready = SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) == 1 &&
                SSL_CTX_use_certificate_chain_file(context.get(), certificateFile.c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(context.get(), certificateFile.c_str(),
                                            SSL_FILETYPE_PEM) == 1;
    else
        ready = SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) == 1 &&
                SSL_CTX_set_cipher_list(context.get(),
                                        "ADH-AES128-SHA:ADH-AES256-SHA:@SECLEVEL=0") == 1 &&
                SSL_CTX_set_dh_auto(context.get(), 1) == 1;
    if (!ready)
        context.reset();
    return context;
}

// Carries bytes between the connection (through TLS when tls is set, so only this thread
// enters OpenSSL) and a local descriptor: one end of a socket pair a session layer holds, or a
// forwarded connection. Ends when either side ends, or when the peer is stopping and nothing
// moved for a while.
void Pump(SSL* tls, int connection, int local, const std::atomic<bool>& stopping) {
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        pollfd ready[2] = {{connection, POLLIN, 0}, {local, POLLIN, 0}};
        // Bytes OpenSSL has already decrypted no longer make the socket readable, so poll could
        // wait while they sit there. They are read without polling, and the local side gets its
        // turn in a later round.
        const bool pending = tls && SSL_pending(tls) > 0;
        const int count = pending ? 1 : ::poll(ready, 2, 20);
        if (count < 0)
            return;
        if (count == 0) {
            if (stopping)
                return;
            continue;
        }
        // Tests for any event, not just POLLIN: a hang-up or an error also leads to a read, whose
        // result ends the loop.
        if (pending || ready[0].revents) {
            const int got = tls ? SSL_read(tls, buffer.data(), int(buffer.size()))
                                : int(::recv(connection, buffer.data(), buffer.size(), 0));
            if (got <= 0 || ::send(local, buffer.data(), size_t(got), MSG_NOSIGNAL) != got)
                return;
        }
        if (!pending && ready[1].revents) {
            const ssize_t got = ::recv(local, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                return;
            const bool sent = tls ? SSL_write(tls, buffer.data(), int(got)) == int(got)
                                  : ::send(connection, buffer.data(), size_t(got),
                                           MSG_NOSIGNAL) == got;
            if (!sent)
                return;
        }
    }
}

// A new connection to 127.0.0.1 at the port; -1 when it cannot be made.
int ConnectLoopback(uint16_t port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (descriptor >= 0 &&
        ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return descriptor;
    if (descriptor >= 0)
        ::close(descriptor);
    return -1;
}

// Whether the login message carries these credentials as its method-0 token: {0, 16-bit pair
// count, 16-bit method, 16-bit token size, the pairs, the token}.
bool CarriesCredentials(const std::vector<uint8_t>& payload, const std::u16string& user,
                        const std::u16string& password) {
    // One leading byte and three 16-bit fields make the 7 bytes. The size check below keeps the
    // token, which is taken from the end of the payload, from reaching back into them; the pairs
    // in between are not looked at.
    if (payload.size() < 7)
        return false;
    const size_t method = size_t(payload[3] | payload[4] << 8);
    const size_t size = size_t(payload[5] | payload[6] << 8);
    if (method != 0 || size > payload.size() - 7)
        return false;
    // User and password in UTF-16, low byte first, each closed by a zero unit: "a" and "b" give 61
    // 00 00 00 62 00 00 00.
    std::vector<uint8_t> expected;
    for (const std::u16string* text : {&user, &password}) {
        for (char16_t unit : *text) {
            expected.push_back(uint8_t(unit));
            expected.push_back(uint8_t(unit >> 8));
        }
        expected.insert(expected.end(), 2, 0);
    }
    // Given both ends, std::equal compares the lengths as well, so a token that is merely a prefix
    // does not pass.
    return std::equal(payload.end() - std::ptrdiff_t(size), payload.end(), expected.begin(),
                      expected.end());
}

}  // namespace

// One session handed on after a login, with the channels its client opened. Lock guards both
// members. Destruction runs in reverse order of declaration, channels before the layer, so
// DropSessions takes the layer out first to end the session while its channels still exist.
struct ConnectPeer::HandedSession {
    std::mutex Lock;
    std::shared_ptr<SessionLayer> Layer;
    std::vector<std::unique_ptr<Network::StreamSocket>> Channels;
};

// Binds to port 0, so the system picks the port. When the listener cannot be set up, the
// constructor returns without starting a worker; Finish copes with that because its wait also
// accepts an empty pool.
ConnectPeer::ConnectPeer(const ConnectPeerOptions& options) : Options(options) {
    Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (Listener < 0 || ::bind(Listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(Listener, 8) != 0 ||
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    ListenPort = ntohs(address.sin_port);
    // The deleter runs even for a null context, which SSL_CTX_free accepts.
    Context = std::shared_ptr<void>(MakeServerContext(Options.CertificateFile).release(),
                                    [](void* context) {
                                        SSL_CTX_free(static_cast<SSL_CTX*>(context));
                                    });
    if (!Options.PipeRoot.empty()) {
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        // Finish builds the same path again to remove the socket file. Binding fails while a file
        // stands there, so a leftover is unlinked first. If the bind or listen fails, the peer
        // goes on with TCP alone.
        const std::string path = Options.PipeRoot + "/CorvaneAgent";
        std::snprintf(local.sun_path, sizeof(local.sun_path), "%s", path.c_str());
        ::unlink(path.c_str());
        PipeListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (PipeListener >= 0 &&
            (::bind(PipeListener, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
             ::listen(PipeListener, 8) != 0)) {
            ::close(PipeListener);
            PipeListener = -1;
        }
    }
    // The new thread takes PoolLock before it looks at the pool, so it cannot compare Workers with
    // Busy until it has itself been added.
    std::lock_guard<std::mutex> guard(PoolLock);
    Workers.emplace_back([this] { Serve(); });
}

ConnectPeer::~ConnectPeer() { Finish(); }

// Closes the channels but keeps the sessions and their layers. The channels are swapped out under
// the session's lock and destroyed after it is released, at the end of each round, so a callback
// storing a new channel is not held up by a closing one.
void ConnectPeer::CloseChannels() {
    std::vector<std::shared_ptr<HandedSession>> kept;
    {
        std::lock_guard<std::mutex> guard(Lock);
        kept = Kept;
    }
    for (const auto& handed : kept) {
        std::vector<std::unique_ptr<Network::StreamSocket>> channels;
        {
            std::lock_guard<std::mutex> guard(handed->Lock);
            channels.swap(handed->Channels);
        }
    }
}

void ConnectPeer::DropSessions() {
    std::vector<std::shared_ptr<HandedSession>> kept;
    {
        std::lock_guard<std::mutex> guard(Lock);
        kept.swap(Kept);
    }
    // Each session ends before its channels go; no lock is held while a session closes, since
    // its receive thread may be handing on a channel.
    for (const auto& handed : kept) {
        // Declared outside the locked block, so the layer is let go after the guard has been
        // released. The channels go later, with the kept list itself.
        std::shared_ptr<SessionLayer> layer;
        {
            std::lock_guard<std::mutex> guard(handed->Lock);
            layer.swap(handed->Layer);
        }
    }
}

void ConnectPeer::HandOnAsSession(int transport) {
    // Listed, and its layer in place, before any channel of the session is counted: a caller
    // that saw a channel and then drops the sessions always finds this one.
    auto handed = std::make_shared<HandedSession>();
    {
        std::lock_guard<std::mutex> guard(Lock);
        Kept.push_back(handed);
    }
    // The session owns the layer and the layer owns the callback; a shared pointer in the callback
    // would close that circle, and the session would not be freed.
    std::weak_ptr<HandedSession> weak = handed;
    // A second descriptor of the transport, for a frame written past the session.
    std::shared_ptr<int> raw;
    // The session takes over the transport, so the callback holds a duplicate of its own, closed
    // when the last copy of the callback goes.
    if (Options.MalformedSessionFrame)
        raw.reset(new int(::dup(transport)), [](int* held) {
            if (*held >= 0)
                ::close(*held);
            delete held;
        });
    // DropSessions needs this lock too, so it cannot take the layer out before it has been put in
    // place.
    std::lock_guard<std::mutex> hold(handed->Lock);  // a channel's callback waits for it
    handed->Layer = std::make_shared<SessionLayer>(
        Network::CreateInterruptibleSocket(transport),
        [this, weak, raw](std::unique_ptr<Network::StreamSocket> channel, std::string) {
            if (raw) {
                // The channel the client opened is answered; then the session breaks.
                if (std::shared_ptr<HandedSession> kept = weak.lock()) {
                    std::lock_guard<std::mutex> guard(kept->Lock);
                    kept->Channels.push_back(std::move(channel));
                }
                ++ChannelCount;
                const std::string frame = SessionFrame(0x7777, "");
                WriteAll(*raw, std::vector<uint8_t>(frame.begin(), frame.end()));
                return;
            }
            if (Options.ForwardPort != 0) {
                ++ChannelCount;
                ForwardChannel(std::move(channel));
                return;
            }
            // Stored first and counted after, so a caller that sees the new count finds the
            // channel already in the list.
            if (std::shared_ptr<HandedSession> kept = weak.lock()) {
                std::lock_guard<std::mutex> guard(kept->Lock);
                kept->Channels.push_back(std::move(channel));
            }
            ++ChannelCount;
        });
}

// When the port cannot be reached, the channel is let go on return. Otherwise two threads, one for
// each direction, share ownership of the channel and the descriptor, so neither is destroyed while
// the other thread still uses it.
void ConnectPeer::ForwardChannel(std::shared_ptr<Network::StreamSocket> channel) {
    const int descriptor = ConnectLoopback(Options.ForwardPort);
    if (descriptor < 0)
        return;
    // Closed once both directions have ended.
    const std::shared_ptr<int> forwarding(new int(descriptor), [](int* held) {
        ::close(*held);
        delete held;
    });
    // Either direction ending ends the other: the forwarded connection is shut down both ways,
    // the channel's sending direction closed.
    std::thread toForwarded([channel, forwarding] {
        const int forwarded = *forwarding;
        std::vector<uint8_t> buffer(64 * 1024);
        for (;;) {
            const size_t got = channel->Receive(buffer.data(), buffer.size(), nullptr, 0, true);
            if (got == 0 || ::send(forwarded, buffer.data(), got, MSG_NOSIGNAL) != ssize_t(got))
                break;
        }
        ::shutdown(forwarded, SHUT_RDWR);
    });
    std::thread toChannel([channel, forwarding] {
        const int forwarded = *forwarding;
        std::vector<uint8_t> buffer(64 * 1024);
        for (;;) {
            const ssize_t got = ::recv(forwarded, buffer.data(), buffer.size(), 0);
            if (got <= 0 || !channel->Send(buffer.data(), size_t(got), nullptr, 0, nullptr, 0))
                break;
        }
        channel->Shutdown();
    });
    // Finish swaps this list out under the same lock and joins the threads after releasing it.
    std::lock_guard<std::mutex> guard(Lock);
    Forwarding.push_back(std::move(toForwarded));
    Forwarding.push_back(std::move(toChannel));
}

// The leading worker notices Stopping and sets Closing; waiting workers then return, and busy ones
// return after their connection ends. Joining happens without PoolLock, which a worker needs to
// finish. A second call finds the threads gone and returns the same records, since they are copied
// and not taken out.
std::vector<ConnectRecord> ConnectPeer::Finish() {
    Stopping = true;
    std::vector<std::thread> workers;
    {
        std::unique_lock<std::mutex> guard(PoolLock);
        PoolChanged.wait(guard, [this] { return Closing || Workers.empty(); });
        workers.swap(Workers);  // no thread starts once Closing is set
    }
    for (std::thread& worker : workers)
        worker.join();
    if (PipeListener >= 0) {
        ::close(PipeListener);
        PipeListener = -1;
        ::unlink((Options.PipeRoot + "/CorvaneAgent").c_str());
    }
    if (Listener >= 0) {
        ::close(Listener);
        Listener = -1;
    }
    DropSessions();
    std::vector<std::thread> forwarding;
    {
        std::lock_guard<std::mutex> guard(Lock);
        forwarding.swap(Forwarding);
    }
    for (std::thread& thread : forwarding)
        thread.join();
    std::lock_guard<std::mutex> guard(Lock);
    std::vector<ConnectRecord> records;
    for (const auto& [order, record] : Records)
        records.push_back(record);
    return records;
}

// One thread leads and waits in AcceptOne without the lock. Having accepted, it gives up the lead,
// sees that another thread can take it, and serves the connection itself. Blocking SIGPIPE matters
// for OpenSSL, which writes without MSG_NOSIGNAL; threads started from here inherit the mask.
void ConnectPeer::Serve() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    std::unique_lock<std::mutex> guard(PoolLock);
    for (;;) {
        PoolChanged.wait(guard, [this] { return !HasLeader || Closing; });
        if (Closing)
            return;
        HasLeader = true;
        guard.unlock();
        int connection = -1;
        bool overPipe = false;
        const bool accepted = AcceptOne(connection, overPipe);
        guard.lock();
        HasLeader = false;
        if (!accepted) {
            Closing = true;
            PoolChanged.notify_all();
            return;
        }
        ++Busy;
        // Numbered under the lock, in order of acceptance, so the records can be keyed that way
        // however long each connection lasts.
        const size_t order = AcceptedCount++;
        // Equal means no thread is free to lead, this one being busy already. The first connection
        // makes Busy 1 with 1 worker, so a second starts; if the next comes after the first has
        // ended, Busy is 1 with 2 workers and a waiting one is woken instead.
        if (Workers.size() == Busy)
            Workers.emplace_back([this] { Serve(); });
        else
            PoolChanged.notify_all();
        guard.unlock();
        ServeOne(connection, overPipe, order);
        ::close(connection);
        guard.lock();
        --Busy;
    }
}

bool ConnectPeer::AcceptOne(int& connection, bool& overPipe) {
    // Connections already queued are served before a stop is noticed, so a client that
    // connected before Finish is always recorded.
    for (;;) {
        pollfd pending[2] = {{Listener, POLLIN, 0}, {PipeListener, POLLIN, 0}};
        if (::poll(pending, PipeListener >= 0 ? 2 : 1, 20) <= 0) {
            if (Stopping)
                return false;
            continue;
        }
        // With both listeners ready the TCP connection is taken, and the other stays queued for
        // the next leader.
        overPipe = !(pending[0].revents & POLLIN);
        connection = ::accept4(overPipe ? PipeListener : Listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A false result makes Serve set Closing, which ends accepting for the whole pool.
        return connection >= 0;
    }
}

// Reads and writes through TLS once it started, else on the descriptor.
struct PeerStream {
    // Neither member is owned: Serve closes the descriptor, and the ssl pointer in ServeOne frees
    // the TLS object.
    int Descriptor;
    SSL* Tls = nullptr;
    bool Read(uint8_t* data, size_t size) {
        if (!Tls)
            return ReadAll(Descriptor, data, size);
        while (size > 0) {
            const int got = SSL_read(Tls, data, int(size));
            if (got <= 0)
                return false;
            data += got;
            size -= size_t(got);
        }
        return true;
    }
    bool Write(const std::vector<uint8_t>& bytes) {
        if (!Tls)
            return WriteAll(Descriptor, bytes);
        return SSL_write(Tls, bytes.data(), int(bytes.size())) == int(bytes.size());
    }
    void Drain(std::vector<uint8_t>& into) {
        if (!Tls)
            return DrainRaw(Descriptor, into);
        uint8_t buffer[4096];
        for (;;) {
            const int got = SSL_read(Tls, buffer, sizeof(buffer));
            if (got <= 0)
                return;
            into.insert(into.end(), buffer, buffer + got);
        }
    }
};

// Negotiates on one connection and notes what the client sent. The loop is left by break, not by
// return, so the record is stored however the connection ends.
void ConnectPeer::ServeOne(int connection, bool overPipe, size_t order) {
    ConnectRecord record;
    record.OverPipe = overPipe;
    if (overPipe) {
        // A client on the Unix socket sends four bytes ahead of its first framed message, read
        // here as one value, low byte first.
        uint8_t value[4];
        if (ReadAll(connection, value, 4))
            record.PipeValue = uint32_t(value[0] | value[1] << 8 | value[2] << 16 |
                                        uint32_t(value[3]) << 24);
    }
    PeerStream stream{connection};
    SslPtr ssl(nullptr, &SSL_free);
    bool refused = false;
    for (;;) {
        uint8_t header[8];
        if (!stream.Read(header, sizeof(header)))
            break;
        const uint32_t length = uint32_t(header[0] | header[1] << 8 | header[2] << 16 |
                                         uint32_t(header[3]) << 24);
        const uint16_t type = uint16_t(header[4] | header[5] << 8);
        // The length counts the 4 bytes of type and size, so a smaller one is malformed, and the
        // upper bound limits the allocation to 65536 bytes. A length of 10 means 6 bytes of
        // payload.
        if (length < 4 || length > 65536 + 4)
            break;
        std::vector<uint8_t> payload(length - 4);
        if (!stream.Read(payload.data(), payload.size()))
            break;
        record.Types.push_back(type);
        Answer answer = Answer::Proper;
        std::vector<uint8_t> reply;
        bool startTls = false;
        bool accepted = false;
        if (type == 4) {
            record.Policy = payload;
            answer = Options.PolicyAnswer;
            reply = {uint8_t(Options.ServerPolicyBits), uint8_t(Options.ServerPolicyBits >> 8)};
        } else if (type == 2) {
            record.Query = payload;
            answer = Options.QueryAnswer;
            reply = {Options.Requires, Options.CanStart};
            // A proper answer to the query starts TLS whatever values Requires and CanStart have;
            // CanStart matters again after the login.
            startTls = answer == Answer::Proper;
        } else if (type == 0 || type == 1) {
            // Decided at the connection's first login message and kept for its later ones.
            // Authenticating counts connections across the peer: with RefusedConnections 2 the
            // first two are refused without a look at their credentials.
            if (record.AuthMessages.empty())
                refused = Authenticating++ < Options.RefusedConnections ||
                          (Options.CheckCredentials &&
                           !CarriesCredentials(payload, Options.User, Options.Password));
            record.AuthMessages.push_back(payload);
            answer = Options.AuthAnswer;
            uint8_t status = 0;
            // The list of statuses is shared by all connections, and its last entry repeats: {1,
            // 0} answers the first message with 1 and later ones with 0. A refused message uses up
            // no entry.
            if (refused)
                status = 2;
            else if (!Options.Statuses.empty())
                status = Options.Statuses[std::min(Answered.fetch_add(1),
                                                   Options.Statuses.size() - 1)];
            reply = {status, 0, 0};
            accepted = status == 0 || status == 3;
        } else {
            // Another type ends the negotiation. Its header is put back in front of the payload,
            // so the record holds the client's bytes as they were sent.
            record.AfterNegotiation.insert(record.AfterNegotiation.end(), header, header + 8);
            record.AfterNegotiation.insert(record.AfterNegotiation.end(), payload.begin(),
                                           payload.end());
            stream.Drain(record.AfterNegotiation);
            break;
        }
        if (answer == Answer::Silent) {
            stream.Drain(record.AfterNegotiation);
            break;
        }
        if (answer == Answer::Close)
            break;
        if (Options.AnswerDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(Options.AnswerDelayMs));
        if (!stream.Write(AnswerFrame(answer, type, reply)))
            break;
        if (startTls && Options.SilentAtHandshake) {
            // Read from the descriptor directly, since no TLS exists yet: what is kept is the
            // client's raw handshake bytes.
            DrainRaw(connection, record.AfterNegotiation);
            break;
        }
        if (startTls) {
            // Set before the handshake, with TlsHandshakeOk set after it, so a record with just
            // the first shows a handshake that failed.
            record.TlsStarted = true;
            ssl.reset(Context ? SSL_new(static_cast<SSL_CTX*>(Context.get())) : nullptr);
            if (!ssl || SSL_set_fd(ssl.get(), connection) != 1 || SSL_accept(ssl.get()) != 1)
                break;
            record.TlsHandshakeOk = true;
            stream.Tls = ssl.get();
        }
        if (accepted && answer == Answer::Proper) {
            // TLS for the handshake only ends here: the stream goes on plain.
            if (stream.Tls && Options.CanStart == 0) {
                // Just the stream's pointer is cleared. The TLS object lives until the function
                // returns, and no closing alert is written into what is now a plain stream.
                stream.Tls = nullptr;
                record.PlainAfterTls = true;
            }
            if (Options.AsSession && !stream.Tls) {
                // Serve closes the connection once this function returns, so the session gets a
                // duplicate that outlives it.
                HandOnAsSession(::dup(connection));
                break;
            }
            if (Options.AsSession) {
                // The session holds one end of the pair and sees plain bytes, while this worker
                // stays to carry them through TLS. Finish joins the workers before it drops the
                // sessions, so Pump has to watch Stopping itself to end an idle connection.
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                    break;
                record.SessionOverTls = true;
                HandOnAsSession(pair[0]);
                Pump(stream.Tls, connection, pair[1], Stopping);
                ::close(pair[1]);
                break;
            }
            // Reached without AsSession: the whole byte stream is forwarded here, whereas a
            // session forwards channel by channel.
            if (Options.ForwardPort != 0) {
                const int forwarded = ConnectLoopback(Options.ForwardPort);
                if (forwarded >= 0) {
                    Pump(stream.Tls, connection, forwarded, Stopping);
                    ::close(forwarded);
                }
                break;
            }
            if (Options.KeepStreamAfterLogin) {
                stream.Drain(record.AfterNegotiation);
                break;
            }
        }
    }
    // Stored after the connection is over. Finish reads the records after joining the workers, so
    // it finds this one.
    std::lock_guard<std::mutex> guard(Lock);
    Records.emplace(order, std::move(record));
}

}  // namespace LoopbackPeer
