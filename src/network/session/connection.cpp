/*
 * Puts a length prefix before each outgoing message and takes incoming ones apart again over the
 * owned stream socket. Remaining ties the receiving calls together: ReceiveMessage first drains
 * what the previous message left, then sets it from the new prefix, and Read lowers it with each
 * piece taken. ReadConnectReply builds on that order, taking a four-byte header with
 * ReceiveMessage and the payload with Read. Separately, the default allocator places a channel
 * buffer's header and payload in one zeroed block.
 */
#include "network/session/connection.h"

#include "common/assertion.h"

#include <algorithm>
#include <new>

namespace {

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not shift
// into the sign bit of an int.
uint32_t ReadLittleEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

Connection::Connection(std::unique_ptr<Network::StreamSocket> stream)
    : SocketObject(std::move(stream)) {
    HasStream();
}

Connection::~Connection() = default;

bool Connection::HasStream() {
    return COMMON_ASSERT(SocketObject != 0);
}

bool Connection::SetNoDelay(bool enable) {
    return HasStream() && SocketObject->SetNoDelay(enable);
}

bool Connection::Send(const void* data1, size_t size1, const void* data2, size_t size2) {
    if (!HasStream())
        return false;
    // The length field holds 32 bits: a longer message is refused before any byte is written.
    if (size1 > MaxMessageSize || size2 > MaxMessageSize - size1)
        return false;
    const uint32_t length = static_cast<uint32_t>(size1 + size2);
    // Lowest byte first: a length of 258 goes out as 02 01 00 00.
    const uint8_t prefix[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 24)};
    return SocketObject->Send(prefix, sizeof(prefix), data1, size1, data2, size2);
}

size_t Connection::ReceiveMessage(void* buffer1, size_t size1, void* buffer2, size_t size2) {
    if (!HasStream())
        return 0;
    if (Remaining != 0) {
        // The same bytes as one receive of the whole rest, taken a scratch buffer at a time.
        std::unique_ptr<uint8_t[]> scratch(
            new uint8_t[static_cast<size_t>(std::min<uint64_t>(Remaining, SkipBufferSize))]);
        while (Remaining != 0) {
            // With 150000 bytes left the passes ask for 65536, 65536 and 18928.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(Remaining, SkipBufferSize));
            const size_t got = SocketObject->Receive(scratch.get(), want, nullptr, 0, false);
            // Subtracted before the short-read check, so after a failure Remaining still counts
            // exactly what was not skipped.
            Remaining -= got;
            if (got < want)
                return 0;
        }
    }
    uint8_t prefix[4];
    if (SocketObject->Receive(prefix, sizeof(prefix), nullptr, 0, false) != sizeof(prefix))
        return 0;
    const uint32_t length = ReadLittleEndian32(prefix);
    if (length == 0)
        return 0;
    Remaining = length;
    return Read(buffer1, size1, buffer2, size2);
}

size_t Connection::Read(void* buffer1, size_t size1, void* buffer2, size_t size2) {
    if (!HasStream() || Remaining == 0)
        return 0;
    // Buffer 1 fills first and buffer 2 takes the overflow: with Remaining 10, size1 4 and size2
    // 20 the pieces are 4 and 6. Capping at Remaining keeps the read out of the next message's
    // prefix.
    const size_t first = static_cast<size_t>(std::min<uint64_t>(Remaining, size1));
    size_t second = 0;
    if (Remaining > size1)
        second = static_cast<size_t>(std::min<uint64_t>(size2, Remaining - size1));
    const size_t got =
        SocketObject->Receive(buffer1, first, second ? buffer2 : nullptr, second, false);
    // The cap keeps the unsigned count from wrapping below zero.
    Remaining -= std::min<uint64_t>(got, Remaining);
    return got;
}

std::unique_ptr<Network::StreamSocket> Connection::Detach() {
    HasStream();
    return std::move(SocketObject);
}

void Connection::Replace(std::unique_ptr<Network::StreamSocket> stream) {
    // Remaining is left as it was, so an unfinished message is continued on the new stream.
    SocketObject = std::move(stream);
}

bool ReadConnectReply(Connection* connection, uint16_t& type, ReplyBuffer& buffer) {
    type = 0;
    buffer.Length = 0;
    if (!connection) {
        buffer.Status = ReplyBuffer::NoConnection;
        return false;
    }
    uint8_t header[4];
    if (connection->ReceiveMessage(header, sizeof(header), nullptr, 0) != sizeof(header)) {
        buffer.Status = ReplyBuffer::ReadFailure;
        return false;
    }
    // Both fields are little-endian: header bytes 02 00 05 00 give type 2 and a payload of 5.
    type = static_cast<uint16_t>(header[0] | header[1] << 8);
    const uint16_t payload = static_cast<uint16_t>(header[2] | header[3] << 8);
    if (payload == 0) {
        buffer.Status = ReplyBuffer::Read;
        return true;
    }
    buffer.Length = payload;
    // A block that is already large enough is reused, so one ReplyBuffer can serve several
    // replies.
    if (buffer.Capacity < buffer.Length) {
        buffer.Data.reset(new uint8_t[buffer.Length]);
        buffer.Capacity = buffer.Length;
    }
    // Read stops at the end of the framed message, so a payload length larger than the message
    // really holds ends as ReadFailure.
    if (connection->Read(buffer.Data.get(), buffer.Length, nullptr, 0) == buffer.Length) {
        buffer.Status = ReplyBuffer::Read;
        return true;
    }
    buffer.Length = 0;
    type = 0;
    buffer.Status = ReplyBuffer::ReadFailure;
    return false;
}

namespace Network {

namespace {

class DefaultBufferAllocator final : public ChannelBufferAllocator {
public:
    std::shared_ptr<ChannelBuffer> Allocate(size_t length) override {
        const size_t size = length + sizeof(ChannelBuffer);
        // The sum wraps for a length near the top of size_t, which would otherwise allocate a
        // block smaller than its header claims.
        if (size < length)
            throw std::bad_alloc();
        uint8_t* block = new uint8_t[size]();
        // The header sits at the start of the block; a length of 100 gives a BlockSize of 148. The
        // deleter frees the block as the byte array it was allocated as.
        ChannelBuffer* header = new (block) ChannelBuffer{size, length, 0, 0, {}};
        // When the shared pointer cannot be made it calls the deleter itself.
        return std::shared_ptr<ChannelBuffer>(header, [block](ChannelBuffer*) { delete[] block; });
    }
};

}  // namespace

std::unique_ptr<ChannelBufferAllocator> CreateDefaultBufferAllocator() {
    return std::make_unique<DefaultBufferAllocator>();
}

}  // namespace Network
