#pragma once
// Connectivity::Connection: a packet connection to one peer. It introduces itself with a
// client-information packet (always its first packet), records what the peer announces, keeps
// the requests that await a reply and routes every received packet by its type to one of three
// handler interfaces; a packet of another type is reported through OnError (ErrorConnectivity,
// naming the type) and closes the connection. Handler calls come from the connection's receive thread, or from a caller
// reading in its place (CallerReading), and OnDisconnect from whichever thread first sees a
// failed send; the request handler is called
// under the lock that guards it, the status handler likewise, so replacing a handler waits for
// a running call. Sends may come from any thread. Callers hold a connection only through this
// interface; its factories are at the end of this file.
//
// Client-information record, the payload of packet type 5 (little-endian, packed):
//    offset 0  4 bytes  record version        8
//    offset 4  2 bytes  flags                 bit 0 privileged caller (client side only),
//                                             bit 1 the two version bytes are present
//    offset 6  1 byte   lowest accepted connectivity version   1
//    offset 7  1 byte   connectivity version                   2
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "connectivity/packet.h"
#include "connectivity/peer_activity.h"
#include "network/socket/stream_socket.h"
#include "security/security_client.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Core {

// What a service knows of the user behind a connection. Each operation answers an error
// (success unless stated) and its value through the out parameter.
class UserInfo : public Common::NonCopyable {
public:
    virtual ~UserInfo() = default;
    virtual Common::Error GetIdentity(Common::String& identity) const = 0;
    virtual Common::Error GetName(Common::String& name) const = 0;
    virtual Common::Error GetTokenFlag1(bool& value) const = 0;
    virtual Common::Error GetAccessFlag3(bool& value) const = 0;
    virtual Common::Error IsPrivilegedCaller(bool& value) const = 0;
    virtual Common::Error GetAccessFlag5(bool& value) const = 0;
    virtual Common::Error IsMemberOf(const Common::String& group, bool& member) const = 0;
    virtual Common::Error GetToken(Security::TokenSource& token) const = 0;
    virtual Common::Error Clone(std::unique_ptr<UserInfo>& copy) const = 0;
};

}  // namespace Core

namespace Connectivity {

inline constexpr uint8_t CONNECTIVITY_VERSION_UNKNOWN = 0;
inline constexpr uint8_t CurrentConnectivityVersion = 2;
inline constexpr uint8_t LowestConnectivityVersion = 1;

// The options of a packet connection given by its creator, and what the peer announced.
struct ConnectionInfo {
    Common::String Name;          // carried unchanged
    uint32_t Number = 0;          // carried unchanged
    bool LocalFlag = false;       // the user information answers true to both access flags
    // Announced by a client-side connection; after the peer's record arrived, the peer's bit.
    bool PrivilegedCaller = false;
    uint8_t RemoteMinVersion = CONNECTIVITY_VERSION_UNKNOWN;
    uint8_t RemoteVersion = CONNECTIVITY_VERSION_UNKNOWN;
};

class Connection;

class ConnectionStatusHandler : public Common::NonCopyable {
public:
    virtual ~ConnectionStatusHandler() = default;
    virtual void OnDisconnect(Connection& connection) = 0;
    virtual void OnError(Connection& connection, const Common::Error& error) = 0;
    virtual void OnConnectionInfo(Connection& connection, const ConnectionInfo& info) = 0;
};

// The packet of OnRequest and OnNotification refers to the receive buffer: valid during the
// call only.
class ConnectionRequestHandler : public Common::NonCopyable {
public:
    virtual ~ConnectionRequestHandler() = default;
    virtual void OnRequest(Connection& connection, const uint64_t& id, Packet& request) = 0;
    virtual void OnNotification(Connection& connection, const uint64_t& id, Packet& request) = 0;
    virtual void OnCancel(Connection& connection, const uint64_t& id) = 0;
};

class ReplyHandler : public Common::NonCopyable {
public:
    virtual ~ReplyHandler() = default;
    // The reply's bytes are the receive buffer's, valid only during the call: a handler copies
    // what it keeps.
    virtual void OnReply(Connection& connection, const uint64_t& id, Packet& reply) = 0;
    virtual void OnRequestSent(Connection& connection, const uint64_t& id, uint64_t argument) = 0;
};

// A caller's claim to read a connection in its receive thread's place (DeferReceiving).
// Destroying it (any thread) lets the receive thread take over.
class CallerReading : public Common::NonCopyable {
public:
    virtual ~CallerReading() = default;
    // Reads and routes packets on the calling thread until done() answers true (asked before
    // each packet and after each Wake) or the connection ends. A packet once begun is read whole.
    virtual void Receive(const std::function<bool()>& done) = 0;
    // Makes the reader ask done() again; any thread, also when nobody reads.
    virtual void Wake() = 0;
};

class Connection : public Common::NonCopyable {
public:
    virtual ~Connection() = default;
    // Not owned; null clears.
    virtual void SetStatusHandler(ConnectionStatusHandler* handler) = 0;
    virtual void SetRequestHandler(ConnectionRequestHandler* handler) = 0;
    virtual void StartReceiving() = 0;
    // A caller about to wait for a reply reads in the receive thread's place: while the claim
    // lives, StartReceiving starts no receive thread; its end starts it if StartReceiving asked
    // for it. Null when the connection cannot be read so (nothing changes then). Called before
    // StartReceiving.
    virtual std::unique_ptr<CallerReading> DeferReceiving() { return nullptr; }
    // The peer's activity on this connection's transport (Connectivity::PeerActivity), for a
    // bound on how long a call waits for a silent peer; null when the connection has none.
    virtual std::shared_ptr<PeerActivity> GetPeerActivity() { return nullptr; }
    // Closes for good; the status handler is not told.
    virtual void Close() = 0;
    virtual bool IsConnected() = 0;
    // Sends a request; while the reply handler lives its reply is awaited and delivered once.
    // A request larger than the peer reads (MaxPayloadSize) throws ErrorConnectivity naming its
    // size, and nothing is sent; a reply that large is traced and answers false.
    virtual bool SendRequest(Packet& request, std::weak_ptr<ReplyHandler> handler,
                             uint64_t argument) = 0;
    // Forgets the awaited reply; nothing is sent.
    virtual bool CancelRequest(const uint64_t& id) = 0;
    virtual bool SendReply(const uint64_t& id, Packet& reply) = 0;
    virtual ConnectionInfo GetInfo() = 0;
    // Throws when the connection holds no security token.
    virtual std::unique_ptr<Core::UserInfo> CreateUserInfo() = 0;
    virtual uint64_t GetTag() = 0;
};

// A client-side connection over the stream; its client information is on the wire when this
// returns. The out pointer's previous object is destroyed.
Common::Error CreateStreamSocketConnection(std::unique_ptr<Network::StreamSocket> stream,
                                           const ConnectionInfo& info,
                                           std::unique_ptr<Connection>& out);

// Connects the local pipe and sends its greeting: the pipe version (length-prefixed), a mode
// byte for versions above 2, then the caller's identity (an external token's view, or the
// process credentials). On success the out pointer receives a stream over the pipe.
Common::Error CreateLocalConnection(const char* pipeName, const Security::Token& token,
                                    std::unique_ptr<Network::StreamSocket>& out);

}  // namespace Connectivity
