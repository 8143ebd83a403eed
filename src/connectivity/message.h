#pragma once
// Request and reply messages: the bodies of the connectivity packets a conversation sends.
//
// Request message, connectivity version 2 (little-endian, packed):
//   ComponentID (4) | MethodIndex (4) | Version (8) | body
// Version 1 has no Version field (a version-1 message read back has Version 1). A message
// converts between the two layouts in place: the body never moves and the header is rewritten
// just in front of it.
//
// Reply message (both versions):
//   body length n (4) | error length m (4) | body (n) | error (m, Common::SerializeError form)
//
// A message is used by one thread at a time; the views a message answers stay valid until the
// message is restored again or destroyed.
#include "common/error.h"
#include "connectivity/packet.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Communication {

// A version other than 1 or 2 asked of a message (thrown by a conversion, answered by a
// restore).
inline constexpr uint32_t ErrorUnsupportedConnectivityVersion = 0x00AE0006;
// Packet bytes shorter than the header they must hold; the message is left unchanged.
inline constexpr uint32_t ErrorTruncatedMessage = 0x00AE0001;

struct RequestHeader {
    uint32_t ComponentID = 0;
    uint32_t MethodIndex = 0;
    uint64_t Version = 0;
};

// A view over bytes owned elsewhere.
class PacketImpl final : public Connectivity::Packet {
public:
    PacketImpl() = default;
    PacketImpl(const uint8_t* data, size_t size) : Data(data), Size(size) {}
    size_t GetSize() const override { return Size; }
    const void* GetData() const override { return Data; }
    void Set(const uint8_t* data, size_t size) {
        Data = data;
        Size = size;
    }

private:
    const uint8_t* Data = nullptr;
    size_t Size = 0;
};

// A byte buffer filled front to back.
class SimplePacket {
public:
    // Sets the buffer to exactly n zero bytes and the position to 0.
    void Reset(size_t n);
    // Copies as many of the bytes as still fit at the position, advances it and answers where
    // they were placed; nothing is copied for a count of 0.
    uint8_t* Append(const void* bytes, size_t count);
    size_t GetWrittenSize() const { return Position; }
    // The start of the buffer once something was written, null before.
    uint8_t* GetStart() { return Position == 0 ? nullptr : Buffer.data(); }

private:
    std::vector<uint8_t> Buffer;
    size_t Position = 0;
};

class RequestMessage : public Common::NonCopyable {
public:
    virtual ~RequestMessage() = default;
    virtual uint32_t GetComponentID() const = 0;
    virtual uint32_t GetMethodIndex() const = 0;
    virtual uint64_t GetVersion() const = 0;
    // The whole message in the layout of that connectivity version, converting first.
    virtual const Connectivity::Packet& GetPacket(uint8_t connectivityVersion) = 0;
    virtual const Connectivity::Packet& GetBody() const = 0;
    // Takes the bytes of a received message; an unsupported version or a packet shorter than its
    // header answers an error and leaves the message unchanged.
    virtual Common::Error RestoreMessage(const Connectivity::Packet& packet,
                                         uint8_t connectivityVersion) = 0;
};

class RequestMessageImpl final : public RequestMessage, private SimplePacket {
public:
    // Empty, for RestoreMessage: version 2, header {0, 0, 1}, no bytes.
    RequestMessageImpl();
    RequestMessageImpl(const RequestHeader& header, const void* body, size_t size);

    uint32_t GetComponentID() const override { return Header.ComponentID; }
    uint32_t GetMethodIndex() const override { return Header.MethodIndex; }
    uint64_t GetVersion() const override { return Header.Version; }
    const Connectivity::Packet& GetPacket(uint8_t connectivityVersion) override;
    const Connectivity::Packet& GetBody() const override { return Body; }
    Common::Error RestoreMessage(const Connectivity::Packet& packet,
                                 uint8_t connectivityVersion) override;

    // Rewrites the header for the target version (1 or 2); another version throws
    // ErrorUnsupportedConnectivityVersion.
    void ConvertTo(uint8_t target);

private:
    uint8_t CurrentVersion = 2;
    RequestHeader Header{0, 0, 1};
    uint8_t* HeaderPlace = nullptr;
    PacketImpl Body;
    PacketImpl Whole;
};

class ReplyMessage : public Common::NonCopyable {
public:
    virtual ~ReplyMessage() = default;
    // The error part rebuilt, as the peer's words (Common::ShowPeerError: every text escaped
    // and cut); an empty part or one that is not an error's byte form is success.
    virtual Common::Error GetError() const = 0;
    virtual const Connectivity::Packet& GetPacket() const = 0;
    virtual const Connectivity::Packet& GetBody() const = 0;
    // Takes the bytes of a received reply; bytes shorter than the two lengths and the parts they
    // announce answer ErrorTruncatedMessage and leave the message unchanged.
    virtual Common::Error RestoreMessage(const Connectivity::Packet& packet) = 0;
    // As RestoreMessage, but the message refers to the packet's bytes instead of copying them:
    // for a reply handled while the packet lives, so that a large reply is not held twice.
    virtual Common::Error LendMessage(const Connectivity::Packet& packet) = 0;
};

class ReplyMessageImpl final : public ReplyMessage, private SimplePacket {
public:
    ReplyMessageImpl() = default;
    ReplyMessageImpl(const Common::Error& error, const void* body, size_t size);

    Common::Error GetError() const override;
    const Connectivity::Packet& GetPacket() const override { return Whole; }
    const Connectivity::Packet& GetBody() const override { return Body; }
    Common::Error RestoreMessage(const Connectivity::Packet& packet) override;
    Common::Error LendMessage(const Connectivity::Packet& packet) override;

private:
    // Reads the reply's parts from the packet, over a copy of its bytes or over the bytes lent.
    Common::Error TakeReply(const Connectivity::Packet& packet, bool copy);

    PacketImpl Body;
    PacketImpl Whole;
    PacketImpl ErrorPart;
};

class MessageFactory : public Common::NonCopyable {
public:
    virtual ~MessageFactory() = default;
    virtual std::unique_ptr<RequestMessage> CreateRequestMessage() = 0;
    virtual std::unique_ptr<RequestMessage> CreateRequestMessage(const RequestHeader& header,
                                                                 const void* body,
                                                                 size_t size) = 0;
    virtual std::unique_ptr<ReplyMessage> CreateReplyMessage() = 0;
    virtual std::unique_ptr<ReplyMessage> CreateReplyMessage(const Common::Error& error,
                                                             const void* body, size_t size) = 0;
};

// A factory without state.
std::unique_ptr<MessageFactory> CreateMessageFactory();

}  // namespace Communication
