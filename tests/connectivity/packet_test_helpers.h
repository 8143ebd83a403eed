#pragma once
// Shared pieces of the packet-processor and connection tests: socket pairs wrapped as streams,
// a recording packet handler and a recording connection handler. Waits are bounded and driven
// by condition variables, never by sleeps.
#include "common/error.h"
#include "connectivity/connection.h"
#include "connectivity/packet_processor.h"
#include "network/socket/interruptible_socket.h"
#include "network/socket/network_test_helpers.h"
#include "network/socket/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ConnectivityTest {

// {stream over one end, the other end's descriptor}: a local-pipe stream (which fills every
// buffer it is given), or with interruptible an interruptible stream (which hands over what
// has arrived, so the packet processor reads it ahead).
inline std::pair<std::unique_ptr<Network::StreamSocket>, int> StreamPair(
    bool interruptible = false) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (interruptible)
        return {Network::CreateInterruptibleSocket(fds[0]), fds[1]};
    return {Network::CreatePipeSocket(Network::Detail::CreatePipe(fds[0])), fds[1]};
}

using NetworkTest::WriteAll;

// A packet over its own copy of the bytes.
class BytesPacket : public Connectivity::Packet {
public:
    explicit BytesPacket(std::string bytes) : Bytes(std::move(bytes)) {}
    size_t GetSize() const override { return Bytes.size(); }
    const void* GetData() const override { return Bytes.data(); }

private:
    std::string Bytes;
};

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Waits on its own condition variable for a predicate over the recorded state.
class Waitable {
public:
    template <typename Predicate>
    bool WaitFor(Predicate predicate, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> held(Lock);
        return Changed.wait_for(held, std::chrono::milliseconds(timeoutMs), predicate);
    }

    // Held while reading the recorded state outside a wait.
    std::mutex Lock;

protected:
    void Notify() { Changed.notify_all(); }
    std::condition_variable Changed;
};

struct ReceivedPacket {
    uint8_t Type;
    uint64_t Id;
    std::string Payload;
};

class RecordingPacketHandler : public Connectivity::PacketHandler, public Waitable {
public:
    void OnDataReceived(uint8_t type, const uint64_t& id, const void* data,
                        size_t size) override {
        std::lock_guard<std::mutex> held(Lock);
        Packets.push_back({type, id, std::string(static_cast<const char*>(data), size)});
        Notify();
    }
    void OnDisconnected() override {
        std::lock_guard<std::mutex> held(Lock);
        ++Disconnects;
        Notify();
    }
    void OnError(const Common::Error& error) override {
        std::lock_guard<std::mutex> held(Lock);
        Errors.push_back(error);
        Notify();
    }
    bool WaitDisconnected() {
        return WaitFor([this] { return Disconnects > 0; });
    }
    bool WaitPackets(size_t count) {
        return WaitFor([this, count] { return Packets.size() >= count; });
    }

    std::vector<ReceivedPacket> Packets;
    std::vector<Common::Error> Errors;
    int Disconnects = 0;
};

class RecordingStatusHandler : public Connectivity::ConnectionStatusHandler, public Waitable {
public:
    void OnDisconnect(Connectivity::Connection&) override {
        std::lock_guard<std::mutex> held(Lock);
        ++Disconnects;
        Notify();
    }
    void OnError(Connectivity::Connection&, const Common::Error& error) override {
        std::lock_guard<std::mutex> held(Lock);
        Errors.push_back(error);
        Notify();
    }
    void OnConnectionInfo(Connectivity::Connection&,
                          const Connectivity::ConnectionInfo& info) override {
        std::lock_guard<std::mutex> held(Lock);
        Infos.push_back(info);
        Notify();
    }
    bool WaitDisconnected() {
        return WaitFor([this] { return Disconnects > 0; });
    }
    bool WaitInfo() {
        return WaitFor([this] { return !Infos.empty(); });
    }

    int Disconnects = 0;
    std::vector<Common::Error> Errors;
    std::vector<Connectivity::ConnectionInfo> Infos;
};

}  // namespace ConnectivityTest
