/*
 * Plays the serving end of a packet connection: the constructor writes the introduction, then a
 * reader loop cuts the stream into 19-byte headers and payloads. Each packet goes to the callback
 * first and into Received after that, where the waiting methods count it. Lock guards the received
 * packets, the callback and the two reader flags, while SendLock keeps the writes of several
 * threads apart. Destruction shuts the socket down, waits until the loop has set Ended and only
 * then closes the descriptor.
 */
#include "support/loopback_peer/connectivity_layer.h"

#include "common/thread.h"

#include <chrono>
#include <thread>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace LoopbackPeer {

namespace {

// Lowest byte first, whatever the machine's own order: 0x5F3B in 2 bytes goes out as 3B 5F.
void PutLittle(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Starts at the highest byte, so 3B 5F gives 0x5F3B again; 8 bytes are the most the result can
// hold.
uint64_t GetLittle(const unsigned char* in, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

// Reads a descriptor ahead into a small buffer, so a packet that arrived whole costs one read
// (as a server would read), not one for its header and one for its payload.
class AheadReader {
public:
    explicit AheadReader(int fd) : Fd(fd) {}
    // True only when all of size was read; an end or error midway gives false. Bytes read beyond
    // size stay in Ahead for the next call, so one reader must serve the whole stream.
    bool ReadAll(void* buffer, size_t size) {
        auto* next = static_cast<char*>(buffer);
        size_t done = 0;
        while (done < size) {
            // Going past the buffer is allowed only while it is empty, or bytes would change
            // order. For a 10000-byte payload with 4077 bytes buffered, those are copied first and
            // the other 5923 are received in place.
            if (Begin == End && size - done >= sizeof Ahead) {
                // A large remainder goes straight to its place.
                const ssize_t got = recv(Fd, next + done, size - done, 0);
                if (got <= 0)
                    return false;
                done += static_cast<size_t>(got);
                continue;
            }
            if (Begin == End) {
                const ssize_t got = recv(Fd, Ahead, sizeof Ahead, 0);
                if (got <= 0)
                    return false;
                Begin = 0;
                End = static_cast<size_t>(got);
            }
            const size_t piece = std::min(size - done, End - Begin);
            std::memcpy(next + done, Ahead + Begin, piece);
            Begin += piece;
            done += piece;
        }
        return true;
    }

private:
    int Fd;
    char Ahead[4096];
    size_t Begin = 0;
    size_t End = 0;
};

}  // namespace

// The header is 4 + 2 + 1 + 8 + 4 = 19 bytes, the offsets 0, 4, 6, 7 and 15 that Read takes apart.
std::string EncodePacket(uint8_t type, uint64_t id, const std::string& payload, uint32_t version,
                         uint16_t signature) {
    std::string out;
    PutLittle(out, version, 4);
    PutLittle(out, signature, 2);
    PutLittle(out, type, 1);
    PutLittle(out, id, 8);
    PutLittle(out, payload.size(), 4);
    return out + payload;
}

std::string ClientInfoRecord(uint16_t flags, uint8_t minVersion, uint8_t version) {
    std::string out;
    PutLittle(out, 8, 4);
    PutLittle(out, flags, 2);
    PutLittle(out, minVersion, 1);
    PutLittle(out, version, 1);
    return out;
}

ConnectivityLayer::ConnectivityLayer(int descriptor, ConnectivityKnobs knobs,
                                     std::function<void(const PeerPacket&)> callback,
                                     bool startReader)
    : Descriptor(descriptor), Callback(std::move(callback)) {
    // The introduction is written before any reading starts, so nothing a callback sends can come
    // ahead of it.
    if (knobs.SendClientInfo) {
        std::string record = ClientInfoRecord(knobs.Flags, knobs.MinVersion, knobs.Version);
        if (knobs.NineByteRecord)
            record.push_back('\0');
        std::string packet =
            EncodePacket(5, 1, record, knobs.HeaderVersion, knobs.HeaderSignature);
        if (knobs.DripMs > 0) {
            for (char byte : packet) {
                if (!SendRaw(std::string(1, byte)))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(knobs.DripMs));
            }
        } else if (knobs.CloseAfterBytes < packet.size()) {
            // The default limit is the largest size_t, so this branch needs a knob. Only the
            // sending side ends here: what the client still sends can be read.
            packet.resize(knobs.CloseAfterBytes);
            SendRaw(packet);
            shutdown(Descriptor, SHUT_WR);
        } else {
            SendRaw(packet);
        }
    }
    if (!startReader)
        return;
    // Set before the worker exists: a destructor that ran before the worker began would otherwise
    // see no reader and destroy the object under it.
    Reading = true;
    // The pool's handle is let go at once: the worker goes back to the pool when the loop
    // returns, and the destructor waits for the loop's end (Ended) instead of a join.
    Common::CreateThread(
        [](void* self) {
            static_cast<ConnectivityLayer*>(self)->Read();
            return 0;
        },
        this, 2);
}

ConnectivityLayer::~ConnectivityLayer() {
    std::unique_lock<std::mutex> held(Lock);
    // A reader that saw the end has nothing left to be woken from.
    if (!Ended) {
        held.unlock();
        shutdown(Descriptor, SHUT_RDWR);
        held.lock();
        // A layer whose Read was never called has nobody to set Ended, so Reading being false also
        // ends the wait.
        Changed.wait(held, [this] { return Ended || !Reading; });
    }
    held.unlock();
    // Closed last, because a reader still in recv could otherwise meet the same number reused for
    // another descriptor.
    close(Descriptor);
}

void ConnectivityLayer::SetPacketCallback(std::function<void(const PeerPacket&)> callback) {
    std::lock_guard<std::mutex> held(Lock);
    Callback = std::move(callback);
}

// The lock is held over the whole loop, since send may take only a part and another thread's
// packet must not land between two parts. MSG_NOSIGNAL turns a vanished client into a false result
// instead of a SIGPIPE.
bool ConnectivityLayer::SendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> held(SendLock);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote =
            send(Descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

bool ConnectivityLayer::Send(uint8_t type, uint64_t id, const std::string& payload) {
    return SendRaw(EncodePacket(type, id, payload));
}

void ConnectivityLayer::ShutdownWrite() { shutdown(Descriptor, SHUT_WR); }

void ConnectivityLayer::Shutdown() { shutdown(Descriptor, SHUT_RDWR); }

void ConnectivityLayer::Read() {
    {
        std::lock_guard<std::mutex> held(Lock);
        Reading = true;
    }
    AheadReader reader(Descriptor);
    for (;;) {
        unsigned char header[19];
        if (!reader.ReadAll(header, sizeof(header)))
            break;
        // The packet is kept only once its payload is complete; a stream that ends inside a header
        // or payload leaves no partial packet behind.
        PeerPacket packet;
        packet.Version = static_cast<uint32_t>(GetLittle(header, 4));
        packet.Signature = static_cast<uint16_t>(GetLittle(header + 4, 2));
        packet.Type = header[6];
        packet.Id = GetLittle(header + 7, 8);
        packet.Payload.resize(static_cast<size_t>(GetLittle(header + 15, 4)));
        if (!packet.Payload.empty() &&
            !reader.ReadAll(packet.Payload.data(), packet.Payload.size()))
            break;
        // The callback is copied out and called without Lock, so it may itself call methods that
        // take Lock, and a replacement takes effect from the next packet.
        std::function<void(const PeerPacket&)> callback;
        {
            std::lock_guard<std::mutex> held(Lock);
            callback = Callback;
        }
        if (callback)
            callback(packet);
        std::lock_guard<std::mutex> held(Lock);
        Received.push_back(std::move(packet));
        Changed.notify_all();
    }
    std::lock_guard<std::mutex> held(Lock);
    Ended = true;
    Changed.notify_all();
}

// An ended stream wakes the wait early, and the second test then gives false if fewer than count
// packets came.
bool ConnectivityLayer::WaitForPackets(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> held(Lock);
    return Changed.wait_for(held, std::chrono::milliseconds(timeoutMs),
                            [&] { return Received.size() >= count || Ended; }) &&
           Received.size() >= count;
}

// A timeout of 0 only asks whether the stream has ended.
bool ConnectivityLayer::WaitForEnd(int timeoutMs) {
    std::unique_lock<std::mutex> held(Lock);
    return Changed.wait_for(held, std::chrono::milliseconds(timeoutMs), [&] { return Ended; });
}

std::vector<PeerPacket> ConnectivityLayer::Packets() {
    std::lock_guard<std::mutex> held(Lock);
    return Received;
}

}  // namespace LoopbackPeer
