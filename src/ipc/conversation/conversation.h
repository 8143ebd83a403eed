#pragma once
// Conversations: request and reply exchanges between two peers over one packet connection.
// Every request sent gets a 64-bit request id (1, 2, ... wrapping past 0 to 1); the peer's reply
// names it and reaches the Communication::RequestHandler given with the request. Requests of the
// peer reach the conversation's Communication::ConversationHandler, which answers with
// SendReply. A conversation also carries a close handshake and cancels of one sent request.
//
// Conversation packet: a 57-byte header (little-endian, packed) in front of a request or reply
// message, carried as the payload of one connectivity packet:
//    0  8  RequestID        the id of this request; 0 in every reply
//    8  8  ParentRequestID  request: the caller's parent id; cancel: the id cancelled;
//                           reply: the id answered
//   16 37  ConversationID   the sender's id as upper-case GUID text and a zero byte (not read)
//   53  4  Kind             0 request, 1 reply, 2 close (request and reply), 4 cancel
//
// States: 0 Stopped, 1 Open, 2 Closing, 3 Closed. Sending needs Open. Every callback runs on
// the connection's receive thread; the handler is called under the lock that guards it, so
// SetHandler returns only after a running call has ended. The conversation holds itself
// weakly; the proxy that the factory hands out owns it, and a running callback keeps it alive
// until it returns.
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "connectivity/connection.h"
#include "connectivity/message.h"
#include "ipc/binding/calls/request.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Communication {

inline constexpr uint32_t ErrorPrematureDestruction = 0x00AE0002;
inline constexpr uint32_t ErrorDisconnected = 0x00AE0003;
inline constexpr uint32_t ErrorHolderInitialization = 0x00AE0004;
// A peer sent a request id that is still being answered.
inline constexpr uint32_t ErrorBadRequestID = 0x00AE0007;
// A peer broke the conversation protocol: a reply naming another request than the one it was
// routed to, or a connectivity version that changes during the conversation.
inline constexpr uint32_t ErrorProtocol = 0x00AE0008;

inline constexpr size_t ConversationHeaderSize = 57;

enum ConversationKind : uint32_t {
    KindRequest = 0,
    KindReply = 1,
    KindClose = 2,
    KindCancel = 4,
};

enum ConversationState : uint64_t {
    StateStopped = 0,
    StateOpen = 1,
    StateClosing = 2,
    StateClosed = 3,
};

struct ConversationHeader {
    uint64_t RequestID = 0;
    uint64_t ParentRequestID = 0;
    char ConversationID[37] = {};
    uint32_t Kind = 0;
};

// Writes the header's 57 bytes.
void WriteConversationHeader(const ConversationHeader& header, uint8_t* out);
// Reads the header of a packet; false when it is shorter than the header.
bool ReadConversationHeader(const void* data, size_t size, ConversationHeader& header);

class Conversation;

// Implemented by whoever serves the peer's requests on a conversation.
class ConversationHandler : public Common::NonCopyable {
public:
    virtual ~ConversationHandler() = default;
    // parentRequestID is always 0.
    virtual void OnRequest(Conversation& conversation, const uint64_t& requestID,
                           RequestMessage& request, const uint64_t& parentRequestID) = 0;
    virtual void OnClose(const Common::Guid& conversationID) = 0;
    // The peer cancels its request canceledRequestID; the cancel is answered under
    // cancelRequestID.
    virtual void OnCancel(const Common::Guid& conversationID, const uint64_t& cancelRequestID,
                          const uint64_t& canceledRequestID) = 0;
    // Never made by the conversation.
    virtual void OnNotification() {}
    virtual void OnError(const Common::Error& error) = 0;
};

// Receives the reply of one sent request or cancel.
class RequestHandler : public Common::NonCopyable {
public:
    virtual ~RequestHandler() = default;
    // replyRequestID is the reply packet's RequestID field (0).
    virtual void OnReplyReceived(Conversation& conversation, const uint64_t& replyRequestID,
                                 ReplyMessage& reply) = 0;
    // The reply came but cannot be used (ErrorProtocol, say, when its header names another
    // request): the call fails with error. Called instead of OnReplyReceived, at most once.
    virtual void OnError(const Common::Error& error) = 0;
};

class Conversation : public Common::NonCopyable {
public:
    virtual ~Conversation() = default;
    virtual void Close() = 0;
    virtual const Common::Guid& GetID() = 0;
    virtual uint64_t GetTag() = 0;
    // Null removes the handler.
    virtual void SetHandler(ConversationHandler* handler) = 0;
    // The request id, or 0 when nothing was sent (then no request handler stays behind). An
    // error converting the message for the peer's version is thrown.
    virtual uint64_t SendRequest(Binding::Request& request,
                                 const std::weak_ptr<RequestHandler>& handler,
                                 const uint64_t& parentRequestID) = 0;
    virtual void SendReply(ReplyMessage& reply, const uint64_t& requestID) = 0;
    virtual bool SendCancel(const uint64_t& requestID,
                            const std::weak_ptr<RequestHandler>& handler) = 0;
};

class ConversationInner : public Conversation {
public:
    virtual bool Start() = 0;
    // The state (ConversationState) and the number of request handlers awaiting a reply.
    virtual uint64_t GetState() = 0;
    virtual size_t GetPendingRequestCount() = 0;
};

class ConversationFactory : public Common::NonCopyable {
public:
    virtual ~ConversationFactory() = default;
    virtual std::unique_ptr<Conversation> CreateConversation(
        std::unique_ptr<Connectivity::Connection> connection) = 0;
    virtual std::unique_ptr<Conversation> CreateConversation(
        std::unique_ptr<Connectivity::Connection> connection, ConversationHandler* handler) = 0;
};

// A factory whose conversations start with that remote connectivity version.
std::unique_ptr<ConversationFactory> CreateConversationFactory(uint8_t connectivityVersion);

// Next request id after last: 1 after 0 and after the highest value.
inline uint64_t NextRequestIdAfter(uint64_t last) { return last == ~uint64_t(0) ? 1 : last + 1; }

}  // namespace Communication
