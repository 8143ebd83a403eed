/*
 * Builds and splits the raw bytes of session frames, runs a session over a given transport, and
 * echoes channels on a pool of threads. A channel reaches OnChannel from the session and moves on
 * to the handler. With ChannelEcho the handler only puts it in a queue under Lock, and a worker in
 * Serve takes it out, so the session's thread does not wait for the echo.
 */
#include "support/loopback_peer/session_layer.h"

#include <cstring>

namespace LoopbackPeer {

std::string U32(uint32_t value) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Copies the fields one by one because a struct of both would usually be padded to eight bytes.
// The values go out in the host's byte order.
std::string SessionHeader(uint16_t type, uint32_t length) {
    std::string bytes(6, '\0');
    std::memcpy(bytes.data(), &type, 2);
    std::memcpy(bytes.data() + 2, &length, 4);
    return bytes;
}

std::string SessionFrame(uint16_t type, const std::string& body) {
    return SessionHeader(type, static_cast<uint32_t>(body.size())) + body;
}

std::vector<ParsedFrame> ParseFrames(const std::string& bytes) {
    std::vector<ParsedFrame> frames;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 6) {
            frames.push_back({0, bytes.substr(at)});
            break;
        }
        uint16_t type = 0;
        uint32_t length = 0;
        std::memcpy(&type, bytes.data() + at, 2);
        std::memcpy(&length, bytes.data() + at + 2, 4);
        // Here a whole header was read but its body is short: length 10 with 4 bytes left gives
        // one last frame of Type 0 holding all 10 remaining bytes, header included.
        if (bytes.size() - at - 6 < length) {
            frames.push_back({0, bytes.substr(at)});
            break;
        }
        frames.push_back({type, bytes.substr(at + 6, length)});
        at += 6 + length;
    }
    return frames;
}

SessionLayer::SessionLayer(std::unique_ptr<Network::StreamSocket> transport,
                           ChannelHandler handler)
    : Handler(std::move(handler)) {
    SessionObject = Network::CreateSession(std::move(transport), this, nullptr,
                                           Network::CreateDefaultBufferAllocator());
}

SessionLayer::~SessionLayer() {
    // SessionObject is shared, so dropping this reference alone need not end the session; Close
    // does.
    SessionObject->Close();
    SessionObject.reset();
}

void SessionLayer::OnChannel(Network::Session&, std::unique_ptr<Network::StreamSocket>& channel,
                             const void* data, size_t size) {
    // Moving the channel takes it from the session. Without a handler it stays with the caller.
    if (Handler)
        Handler(std::move(channel), std::string(static_cast<const char*>(data), size));
}

ChannelEcho::ChannelEcho(size_t workers) {
    for (size_t i = 0; i < workers; ++i)
        Workers.emplace_back([this] { Serve(); });
}

ChannelEcho::~ChannelEcho() {
    {
        std::lock_guard<std::mutex> held(Lock);
        // Set under Lock so that a worker between its test of Stopping and its sleep cannot miss
        // the wake-up.
        Stopping = true;
        Changed.notify_all();
    }
    for (std::thread& worker : Workers)
        worker.join();
    Waiting.clear();
}

SessionLayer::ChannelHandler ChannelEcho::Handler() {
    return [this](std::unique_ptr<Network::StreamSocket> channel, std::string data) {
        std::lock_guard<std::mutex> held(Lock);
        Waiting.emplace_back(std::move(channel), std::move(data));
        Changed.notify_one();
    };
}

void ChannelEcho::Serve() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        std::unique_ptr<Network::StreamSocket> channel;
        std::string data;
        {
            std::unique_lock<std::mutex> held(Lock);
            Changed.wait(held, [&] { return Stopping || !Waiting.empty(); });
            // Stopping wins over queued channels; those are dropped by the destructor once the
            // workers have ended.
            if (Stopping)
                return;
            channel = std::move(Waiting.front().first);
            data = std::move(Waiting.front().second);
            Waiting.pop_front();
        }
        // A channel without opening data goes straight to the receive loop. A failed send skips
        // the loop but still reaches Shutdown.
        bool open = data.empty() || channel->Send(data.data(), data.size(), nullptr, 0, nullptr, 0);
        while (open) {
            const size_t got = channel->Receive(buffer.data(), buffer.size(), nullptr, 0, true);
            open = got != 0 && channel->Send(buffer.data(), got, nullptr, 0, nullptr, 0);
        }
        channel->Shutdown();
    }
}

}  // namespace LoopbackPeer
