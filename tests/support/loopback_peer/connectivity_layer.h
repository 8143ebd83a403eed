#pragma once
// The loopback peer's connectivity layer: the serving end of a packet connection over one
// connected descriptor (the other end of a socket pair, or an accepted unix socket). It sends
// its client information as a server (flags 2), then reads packets on a thread of its own and
// keeps them (the reader runs on a worker of the default thread pool, so a test that opens
// connection after connection does not start a thread for each, or on a thread of its owner's,
// see Read); it answers nothing by itself: a test (or a higher layer) sends what it wants with
// Send, from any thread. Written from the wire layouts alone; it shares no code with the
// client's packet processor. Knobs make its introduction malformed in the ways a faulty peer
// would.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace LoopbackPeer {

struct PeerPacket {
    uint32_t Version = 0;
    uint16_t Signature = 0;
    uint8_t Type = 0;
    uint64_t Id = 0;
    std::string Payload;
};

// The bytes of one packet with any header values (for malformed streams).
std::string EncodePacket(uint8_t type, uint64_t id, const std::string& payload,
                         uint32_t version = 2, uint16_t signature = 0x5F3B);
// An 8-byte client-information record (record version 8).
std::string ClientInfoRecord(uint16_t flags, uint8_t minVersion, uint8_t version);

struct ConnectivityKnobs {
    bool SendClientInfo = true;
    uint16_t Flags = 2;  // a server: not privileged, versions present
    uint8_t MinVersion = 1;  // the lowest connectivity version announced
    uint8_t Version = 2;
    bool NineByteRecord = false;  // a 9-byte client-information payload
    // The header of the client-information packet.
    uint32_t HeaderVersion = 2;
    uint16_t HeaderSignature = 0x5F3B;
    // Sends only this many bytes of the client-information packet, then closes.
    size_t CloseAfterBytes = static_cast<size_t>(-1);
    // Not 0: the client-information packet goes out one byte every DripMs milliseconds (the
    // constructor returns once it is out or the client has gone).
    int DripMs = 0;
};

class ConnectivityLayer {
public:
    // Takes the descriptor, introduces itself and starts reading (without startReader, once
    // the owner calls Read); the callback (see SetPacketCallback) then sees every packet.
    ConnectivityLayer(int descriptor, ConnectivityKnobs knobs = {},
                      std::function<void(const PeerPacket&)> callback = {},
                      bool startReader = true);
    // Closes the descriptor and ends the reader (waiting for a Read that has begun).
    ~ConnectivityLayer();
    ConnectivityLayer(const ConnectivityLayer&) = delete;
    ConnectivityLayer& operator=(const ConnectivityLayer&) = delete;

    // Called on the reader thread for each packet, before it is kept. Set before any packet can
    // arrive that the callback must see (at construction the client's first packet may already
    // be on its way: it is kept either way).
    void SetPacketCallback(std::function<void(const PeerPacket&)> callback);
    // Writes one well-formed packet; false when the connection is gone.
    bool Send(uint8_t type, uint64_t id, const std::string& payload);
    bool SendRaw(const std::string& bytes);
    // Waits until count packets were read (or the stream ended); false on timeout.
    bool WaitForPackets(size_t count, int timeoutMs = 10000);
    // Waits until the client's stream has ended; false on timeout.
    bool WaitForEnd(int timeoutMs = 10000);
    std::vector<PeerPacket> Packets();
    // Ends the sending direction (the client sees the stream end).
    void ShutdownWrite();
    // Ends both directions: the reader returns.
    void Shutdown();
    // For a layer made without its own reader: reads on the calling thread until the stream
    // ends (once).
    void Read();

private:

    int Descriptor;
    std::mutex SendLock;
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<PeerPacket> Received;
    std::function<void(const PeerPacket&)> Callback;
    bool Reading = false;
    bool Ended = false;
};

}  // namespace LoopbackPeer
