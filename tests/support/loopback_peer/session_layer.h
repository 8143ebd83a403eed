#pragma once
// The loopback peer's session layer: it accepts sessions with the program's own
// Network::SessionImpl and hands each channel the client opens, with its opening data, to the
// next layer. Beside it: the bytes of session frames for raw peers that send malformed ones, a
// reader of frames from recorded bytes, and an echoing next layer for tests of the channels.
#include "network/session/session.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace LoopbackPeer {

// One session frame's bytes: type, length of body, body.
std::string SessionFrame(uint16_t type, const std::string& body);
// A frame header announcing length body bytes (the body follows separately, or never).
std::string SessionHeader(uint16_t type, uint32_t length);
// A channel id (or any u32) as the four bytes of the wire.
std::string U32(uint32_t value);

struct ParsedFrame {
    uint16_t Type = 0;
    std::string Body;
    bool operator==(const ParsedFrame& other) const = default;
};
// Splits recorded bytes into frames; a trailing partial frame is returned with Type 0.
std::vector<ParsedFrame> ParseFrames(const std::string& bytes);

class SessionLayer : public Network::ChannelAcceptor {
public:
    // Receives each accepted channel and its opening data on the session's receive thread.
    using ChannelHandler =
        std::function<void(std::unique_ptr<Network::StreamSocket> channel, std::string data)>;

    SessionLayer(std::unique_ptr<Network::StreamSocket> transport, ChannelHandler handler);
    // Closes the session (channels still held by the next layer see it end).
    ~SessionLayer() override;

    Network::Session& GetSession() { return *SessionObject; }

private:
    void OnChannel(Network::Session& session, std::unique_ptr<Network::StreamSocket>& channel,
                   const void* data, size_t size) override;

    ChannelHandler Handler;
    std::shared_ptr<Network::Session> SessionObject;
};

// A next layer that echoes every byte of a channel until the client half-closes, then
// half-closes too and lets the channel go. A fixed set of worker threads serves the channels,
// one channel per worker at a time: a channel waits its turn while every worker is busy.
class ChannelEcho {
public:
    explicit ChannelEcho(size_t workers = 8);
    // Lets queued channels go and waits for the workers; destroy it after the session layer,
    // whose end releases a worker blocked on a channel.
    ~ChannelEcho();
    ChannelEcho(const ChannelEcho&) = delete;
    ChannelEcho& operator=(const ChannelEcho&) = delete;

    SessionLayer::ChannelHandler Handler();

private:
    void Serve();

    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<std::pair<std::unique_ptr<Network::StreamSocket>, std::string>> Waiting;
    bool Stopping = false;
    std::vector<std::thread> Workers;
};

}  // namespace LoopbackPeer
