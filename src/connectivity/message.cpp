/*
 * Builds and reads the byte form of requests and replies, with packet views pointing at the parts
 * of each message. Building sizes one buffer exactly, appends header and parts in order and notes
 * where each landed; restoring checks the received bytes first, then takes them and sets the same
 * views. The views are bare pointers, so whatever calls Reset must set them again. A request also
 * keeps its decoded header beside the bytes, which lets it switch between the two layouts without
 * moving the body.
 */
#include "connectivity/message.h"

#include "common/error_text.h"
#include "common/peer_text.h"

#include <cstring>
#include <string>

namespace Communication {
namespace {

void Put32(uint8_t* out, uint32_t value) {
    // Shifting, rather than copying memory, keeps the bytes little-endian on any host: 0x0102 is
    // written as 02 01 00 00.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get32(const uint8_t* in) {
    // Each byte is widened before its shift; as an int, a top byte of 0x80 or more shifted by 24
    // would run into the sign bit.
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

uint64_t Get64(const uint8_t* in) { return uint64_t(Get32(in)) | uint64_t(Get32(in + 4)) << 32; }

void EncodeHeader(uint8_t out[16], const RequestHeader& header) {
    Put32(out, header.ComponentID);
    Put32(out + 4, header.MethodIndex);
    Put64(out + 8, header.Version);
}

Common::Error UnsupportedVersion(Common::LineTag tag) {
    return Common::Error(ErrorUnsupportedConnectivityVersion,
                         "ERROR_UNSUPPORTED_CONNECTIVITY_VERSION", tag);
}

const uint8_t* PacketBytes(const Connectivity::Packet& packet) {
    return static_cast<const uint8_t*>(packet.GetData());
}

}  // namespace

void SimplePacket::Reset(size_t n) {
    // The clearing matters as well as the size: Append with a null source only skips ahead and
    // leaves these zeros in place.
    Buffer.assign(n, 0);
    Position = 0;
}

uint8_t* SimplePacket::Append(const void* bytes, size_t count) {
    // Cut to the room left, so the buffer never grows here and pointers from earlier calls hold
    // until the next Reset.
    count = std::min(count, Buffer.size() - Position);
    if (count == 0)
        return Buffer.data() + Position;
    uint8_t* placed = Buffer.data() + Position;
    if (bytes != nullptr)
        std::memcpy(placed, bytes, count);
    Position += count;
    return placed;
}

RequestMessageImpl::RequestMessageImpl() = default;

RequestMessageImpl::RequestMessageImpl(const RequestHeader& header, const void* body,
                                       size_t size)
    : Header(header) {
    Reset(16 + size);
    uint8_t encoded[16];
    EncodeHeader(encoded, header);
    HeaderPlace = Append(encoded, 16);
    const uint8_t* placedBody = Append(body, size);
    Body.Set(placedBody, size);
    Whole.Set(HeaderPlace, 16 + size);
}

// HeaderPlace marks a 16-byte header area whichever version is current, with the body right behind
// it. Version 2 fills the area, version 1 only its last 8 bytes. With a 10-byte body the written
// size is 26, so Whole covers 26 bytes in version 2 and 18 in version 1.
void RequestMessageImpl::ConvertTo(uint8_t target) {
    if (target == CurrentVersion)
        return;
    if (CurrentVersion == 1 && target == 2) {
        // Null until the message has bytes; an empty message only changes its version number.
        if (HeaderPlace != nullptr) {
            EncodeHeader(HeaderPlace, Header);
            Whole.Set(HeaderPlace, GetWrittenSize());
        }
        CurrentVersion = 2;
    } else if (CurrentVersion == 2 && target == 1) {
        if (HeaderPlace != nullptr) {
            // This overwrites the Version field in the bytes, but Header keeps the value, so a
            // conversion back to version 2 writes it again.
            Put32(HeaderPlace + 8, Header.ComponentID);
            Put32(HeaderPlace + 12, Header.MethodIndex);
            Whole.Set(HeaderPlace + 8, GetWrittenSize() - 8);
        }
        CurrentVersion = 1;
    } else {
        // CurrentVersion is 1 or 2 and an equal target has already returned, so only a target
        // outside 1 and 2 gets here.
        Common::ThrowError(UnsupportedVersion(COMMON_LINE_TAG));
    }
}

const Connectivity::Packet& RequestMessageImpl::GetPacket(uint8_t connectivityVersion) {
    ConvertTo(connectivityVersion);
    // Both versions share this one view: a reference from an earlier call shows the new layout
    // after a conversion.
    return Whole;
}

Common::Error RequestMessageImpl::RestoreMessage(const Connectivity::Packet& packet,
                                                 uint8_t connectivityVersion) {
    const size_t n = packet.GetSize();
    const uint8_t* bytes = PacketBytes(packet);
    // The checks all come before Reset, which is why a refused packet leaves the message as it
    // was.
    if (connectivityVersion != 1 && connectivityVersion != 2)
        return UnsupportedVersion(COMMON_LINE_TAG);
    const size_t headerSize = connectivityVersion == 1 ? 8 : 16;
    if (n < headerSize || bytes == nullptr)
        return Common::Error(ErrorTruncatedMessage, COMMON_LINE_TAG);
    if (connectivityVersion == 1) {
        // A 12-byte packet gets a 20-byte buffer: 8 spare bytes, the 8-byte header, then 4 body
        // bytes at offset 16, where ConvertTo expects them.
        Reset(n + 8);
        // Room for the Version field a conversion to version 2 writes in front of the header.
        HeaderPlace = Append(nullptr, 8);
        const uint8_t* placed = Append(bytes, n);
        Header = RequestHeader{Get32(placed), Get32(placed + 4), 1};
        Body.Set(placed + 8, n - 8);
        Whole.Set(placed, n);
    } else {
        Reset(n);
        HeaderPlace = Append(bytes, n);
        Header = RequestHeader{Get32(HeaderPlace), Get32(HeaderPlace + 4), Get64(HeaderPlace + 8)};
        Body.Set(HeaderPlace + 16, n - 16);
        Whole.Set(HeaderPlace, n);
    }
    CurrentVersion = connectivityVersion;
    return Common::Success;
}

ReplyMessageImpl::ReplyMessageImpl(const Common::Error& error, const void* body, size_t size) {
    // The error is serialized before the buffer is sized, because its length is part of the total.
    // A success, or an error that yields no bytes, is written with error length 0, which GetError
    // reads as success.
    uint32_t errorSize = 0;
    std::unique_ptr<uint8_t[]> errorBytes(
        error.IsSuccess() ? nullptr : Common::SerializeError(error, errorSize));
    if (!errorBytes)
        errorSize = 0;
    Reset(8 + size + errorSize);
    uint8_t lengths[8];
    Put32(lengths, static_cast<uint32_t>(size));
    Put32(lengths + 4, errorSize);
    uint8_t* headerPlace = Append(lengths, 8);
    const uint8_t* placedBody = Append(body, size);
    const uint8_t* placedError = Append(errorBytes.get(), errorSize);
    Body.Set(placedBody, size);
    Whole.Set(headerPlace, 8 + size + errorSize);
    ErrorPart.Set(errorSize ? placedError : nullptr, errorSize);
}

Common::Error ReplyMessageImpl::GetError() const {
    if (ErrorPart.GetSize() == 0)
        return Common::Success;
    // The chain is the peer's words: it is kept only as lines may show it.
    return Common::ReadPeerError(ErrorPart.GetData(), static_cast<uint32_t>(ErrorPart.GetSize()));
}

Common::Error ReplyMessageImpl::RestoreMessage(const Connectivity::Packet& packet) {
    return TakeReply(packet, true);
}

// GetBody, GetPacket and GetError all read the lent bytes afterwards, so they may be used only
// while those bytes live.
Common::Error ReplyMessageImpl::LendMessage(const Connectivity::Packet& packet) {
    return TakeReply(packet, false);
}

Common::Error ReplyMessageImpl::TakeReply(const Connectivity::Packet& packet, bool copy) {
    const size_t n = packet.GetSize();
    const uint8_t* bytes = PacketBytes(packet);
    if (n < 8 || bytes == nullptr)
        return Common::Error(ErrorTruncatedMessage, COMMON_LINE_TAG);
    // Held in 64 bits so the sum below cannot wrap: two lengths of 0xFFFFFFFF add up to 8589934598
    // with the header and are refused.
    const uint64_t bodySize = Get32(bytes);
    const uint64_t errorSize = Get32(bytes + 4);
    // A longer packet is accepted; its extra bytes belong to neither Body nor ErrorPart, though
    // Whole still covers them.
    if (8 + bodySize + errorSize > n) {
        const std::string text = "The reply is cut short: it holds " + std::to_string(n) +
                                 " of the " + std::to_string(8 + bodySize + errorSize) +
                                 " bytes its lengths announce.";
        return Common::Error(ErrorTruncatedMessage, text.c_str(), COMMON_LINE_TAG);
    }
    // A lent reply empties the message's own buffer, since all three views are about to point into
    // the packet instead.
    Reset(copy ? n : 0);
    const uint8_t* whole = copy ? Append(bytes, n) : bytes;
    Body.Set(whole + 8, bodySize);
    Whole.Set(whole, n);
    ErrorPart.Set(whole + 8 + bodySize, errorSize);
    return Common::Success;
}

namespace {

class MessageFactoryImpl final : public MessageFactory {
public:
    std::unique_ptr<RequestMessage> CreateRequestMessage() override {
        return std::make_unique<RequestMessageImpl>();
    }
    std::unique_ptr<RequestMessage> CreateRequestMessage(const RequestHeader& header,
                                                         const void* body,
                                                         size_t size) override {
        return std::make_unique<RequestMessageImpl>(header, body, size);
    }
    std::unique_ptr<ReplyMessage> CreateReplyMessage() override {
        return std::make_unique<ReplyMessageImpl>();
    }
    std::unique_ptr<ReplyMessage> CreateReplyMessage(const Common::Error& error,
                                                     const void* body, size_t size) override {
        return std::make_unique<ReplyMessageImpl>(error, body, size);
    }
};

}  // namespace

// The messages keep no link to the factory that made them, so they may outlive it.
std::unique_ptr<MessageFactory> CreateMessageFactory() {
    return std::make_unique<MessageFactoryImpl>();
}

}  // namespace Communication
