#pragma once
// The framing of the connect protocol and of the browser's description query over a stream
// socket: every message is a 32-bit little-endian length n followed by n bytes, and the
// receiver may read a message in pieces; what it does not take is skipped before the next
// message. A Connection owns its stream and is used by one thread at a time.
#include "network/socket/stream_socket.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class Connection {
public:
    // A null stream reports the assertion "SocketObject != 0".
    explicit Connection(std::unique_ptr<Network::StreamSocket> stream);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool SetNoDelay(bool enable);
    // The longest message the 32-bit length carries.
    static constexpr uint64_t MaxMessageSize = 0xFFFFFFFFu;

    // One send of the length size1 + size2, piece 1 and piece 2; true when all was written. A
    // message longer than MaxMessageSize answers false with nothing written.
    bool Send(const void* data1, size_t size1, const void* data2, size_t size2);
    // Skips the unread rest of the current message, reads the next length and then reads from
    // the new message as Read does. 0 on a zero length, end of stream or failure.
    size_t ReceiveMessage(void* buffer1, size_t size1, void* buffer2, size_t size2);
    // Reads up to size1 + size2 bytes of the current message; 0 when none remain.
    size_t Read(void* buffer1, size_t size1, void* buffer2, size_t size2);
    std::unique_ptr<Network::StreamSocket> Detach();
    void Replace(std::unique_ptr<Network::StreamSocket> stream);

    // Bytes of the current message not read yet.
    uint64_t GetRemaining() const { return Remaining; }

    // The unread rest of a message is skipped through a scratch buffer of this size, so a
    // peer-announced length (up to 4 GiB) never decides how much memory is taken.
    static constexpr size_t SkipBufferSize = 64 * 1024;

private:
    bool HasStream();

    uint64_t Remaining = 0;
    std::unique_ptr<Network::StreamSocket> SocketObject;
};

// One answer of the connect protocol: its payload and how reading it went.
struct ReplyBuffer {
    enum : uint32_t { Read = 0, NoConnection = 3, ReadFailure = 4, Malformed = 5,
                      SendFailure = 7 };
    std::unique_ptr<uint8_t[]> Data;
    uint32_t Status = Read;
    uint32_t Capacity = 0;  // size of Data
    uint32_t Length = 0;    // payload bytes held
};

// Reads one message {16-bit type, 16-bit payload length, payload} into buffer; type and
// buffer.Length are 0 unless it succeeds.
bool ReadConnectReply(Connection* connection, uint16_t& type, ReplyBuffer& buffer);

namespace Network {

// One data block of sessions and channels: this 48-byte header, then Length payload bytes, in
// one allocation of Length + 48 bytes.
//    0  BlockSize    Length + 48
//    8  Length       payload bytes
//   16  ReadOffset   for the channel code; 0 when allocated
//   24  WriteOffset  for the channel code; 0 when allocated
//   32  16 bytes     0 when allocated
//   48  payload
struct ChannelBuffer {
    uint64_t BlockSize;
    uint64_t Length;
    uint64_t ReadOffset;
    uint64_t WriteOffset;
    uint8_t Reserved[16];

    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + sizeof(ChannelBuffer); }
};
static_assert(sizeof(ChannelBuffer) == 48, "channel buffer header");

class ChannelBufferAllocator {
public:
    // A zero-filled block; allocation failure throws std::bad_alloc.
    virtual std::shared_ptr<ChannelBuffer> Allocate(size_t length) = 0;
    virtual ~ChannelBufferAllocator() = default;
};

std::unique_ptr<ChannelBufferAllocator> CreateDefaultBufferAllocator();

}  // namespace Network
