#pragma once
// The loopback peer's connect-protocol layer: the agent side of a connect, written from the
// message tables alone (raw descriptors and OpenSSL, no code of the program's connect). It
// listens on 127.0.0.1 and serves each connection on a thread of its own (threads that served
// one wait for the next, and the waiting thread accepts a connection itself, so a connection
// never waits for a thread to start): it answers
// the policy exchange (message 4) and the encryption query (message 2), takes a TLS handshake
// when it offered one, and records what it received. Knobs make it refuse, answer malformed, or
// stay silent at a chosen exchange. A stream handed on as a session runs the program's own
// session over it; under TLS for the data that connection's thread carries the session's bytes
// through TLS.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Network {
class StreamSocket;
}

namespace LoopbackPeer {

enum class Answer {
    Proper,       // the answer the tables describe
    WrongType,    // type 3 instead
    WrongLength,  // one byte more than the table says
    Silent,       // no answer: the peer waits until the client goes away
    Close,        // no answer: the peer closes the connection
};

struct ConnectPeerOptions {
    Answer PolicyAnswer = Answer::Proper;
    uint16_t ServerPolicyBits = 0x0011 | 0x0020;  // encryption enabled, certificates possible
    Answer QueryAnswer = Answer::Proper;
    uint8_t Requires = 0;
    uint8_t CanStart = 1;
    bool SilentAtHandshake = false;  // answers the query, then never takes the TLS handshake
    // The statuses of the answers to messages 0 and 1, in order over every connection served (a
    // client that is refused logs in again on a new connection); the last one repeats.
    std::vector<uint8_t> Statuses = {0};
    Answer AuthAnswer = Answer::Proper;
    // The first this many connections that authenticate are refused (status 2), whatever
    // they send.
    size_t RefusedConnections = 0;
    bool AsSession = false;  // hand an accepted stream to a session instead of recording it
    // With AsSession: once the client's first channel is open, send a session frame of a type
    // no session knows past the session (the channel is kept, not served).
    bool MalformedSessionFrame = false;
    // After an accepted login keep every further byte as it comes (a packet connection's, say)
    // in AfterNegotiation, instead of reading it as connect messages.
    bool KeepStreamAfterLogin = false;
    // Also listen on the agent's local pipe "CorvaneAgent" under this directory (empty: no pipe).
    std::string PipeRoot;
    // PEM with certificate and key: TLS 1.3 with it; empty: anonymous DH over TLS 1.2.
    std::string CertificateFile;
    // When set, a login whose token (method 0: the user name and the password as UTF-16, each
    // with its terminating zero) is not these credentials is refused (status 2).
    bool CheckCredentials = false;
    std::u16string User;
    std::u16string Password;
    // Each answer of the connect protocol goes out this many milliseconds after its message
    // came (a peer that answers every step just inside the client's bound).
    int AnswerDelayMs = 0;
    // Not 0: after an accepted login the stream's bytes (decrypted under TLS) are carried to and
    // from a new connection to 127.0.0.1 at this port, until either side ends. Sessions
    // (AsSession) carry each channel that way instead.
    uint16_t ForwardPort = 0;
};

// What one served connection showed.
struct ConnectRecord {
    std::vector<uint16_t> Types;   // the message types received, in order
    std::vector<uint8_t> Query;    // payload of message 2
    std::vector<uint8_t> Policy;   // payload of message 4
    bool TlsStarted = false;
    bool TlsHandshakeOk = false;
    std::vector<uint8_t> AfterNegotiation;  // bytes after the negotiation (decrypted under TLS)
    std::vector<std::vector<uint8_t>> AuthMessages;  // payloads of messages 0 and 1
    bool PlainAfterTls = false;  // the stream went on without TLS after the handshake
    bool OverPipe = false;       // came through the local pipe
    uint32_t PipeValue = 0;      // the four bytes a pipe client writes first
    bool SessionOverTls = false;  // handed on as a session whose frames travelled under TLS
};

class ConnectPeer {
public:
    explicit ConnectPeer(const ConnectPeerOptions& options);
    ~ConnectPeer();
    ConnectPeer(const ConnectPeer&) = delete;
    ConnectPeer& operator=(const ConnectPeer&) = delete;

    uint16_t Port() const { return ListenPort; }
    // Channels opened on the sessions handed over so far.
    size_t Channels() const { return ChannelCount.load(); }
    // Closes the channels the sessions accepted so far (the client sees each one closed).
    void CloseChannels();
    // Ends every session handed on so far (the client sees its session end).
    void DropSessions();
    // Stops accepting, waits for the connection being served and answers every record, in the
    // order the connections were accepted (not the order their serving ended).
    std::vector<ConnectRecord> Finish();

private:
    struct HandedSession;

    void Serve();
    // Waits for the next connection; false when stopping found none queued.
    bool AcceptOne(int& connection, bool& overPipe);
    void ServeOne(int connection, bool overPipe, size_t order);
    void HandOnAsSession(int transport);
    // Carries the channel's bytes to and from a new connection to ForwardPort.
    void ForwardChannel(std::shared_ptr<Network::StreamSocket> channel);

    ConnectPeerOptions Options;
    int Listener = -1;
    int PipeListener = -1;
    uint16_t ListenPort = 0;
    std::shared_ptr<void> Context;  // the TLS server context, made once
    // The serving threads: one at a time accepts (the leader), the others serve a connection
    // or wait to lead. A leader that takes a connection hands the lead on, to a new thread when
    // none waits, so the threads are as many as the connections served at once.
    std::mutex PoolLock;
    std::condition_variable PoolChanged;
    std::vector<std::thread> Workers;
    size_t Busy = 0;
    size_t AcceptedCount = 0;  // connections accepted so far, each record's place
    bool HasLeader = false;
    bool Closing = false;  // stopping found no connection queued: every thread ends
    std::atomic<bool> Stopping{false};
    std::atomic<size_t> ChannelCount{0};
    std::atomic<size_t> Authenticating{0};  // connections that sent a first message 0 so far
    std::vector<std::shared_ptr<HandedSession>> Kept;  // sessions and their channels
    std::vector<std::thread> Forwarding;  // two per channel carried on to ForwardPort
    std::atomic<size_t> Answered{0};  // login answers given, over every connection
    std::mutex Lock;
    std::map<size_t, ConnectRecord> Records;  // by the order of acceptance
};

}  // namespace LoopbackPeer
