#pragma once
// Sessions for the session and channel tests: transports over descriptor pairs, an acceptor
// that keeps what the peer opens, and bounded waits for states reached on other threads.
#include "network/session/channel.h"
#include "network/socket/interruptible_socket.h"
#include "network/session/session.h"

#include "network/socket/network_test_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace NetworkTest {

inline std::unique_ptr<Network::StreamSocket> Stream(int descriptor) {
    return Network::CreateInterruptibleSocket(descriptor);
}

inline std::shared_ptr<Network::Session> MakeSession(int descriptor,
                                                     Network::ChannelAcceptor* acceptor) {
    return Network::CreateSession(Stream(descriptor), acceptor, nullptr,
                                  Network::CreateDefaultBufferAllocator());
}

// Keeps every channel the peer opens, with its opening data.
class KeepingAcceptor : public Network::ChannelAcceptor {
public:
    struct Accepted {
        std::unique_ptr<Network::StreamSocket> Channel;
        std::string Data;
    };

    void OnChannel(Network::Session&, std::unique_ptr<Network::StreamSocket>& channel,
                   const void* data, size_t size) override {
        std::lock_guard<std::mutex> held(Lock);
        Channels.push_back({std::move(channel), std::string(static_cast<const char*>(data), size)});
        Changed.notify_all();
    }

    // The next accepted channel; fails the test after 10 s.
    Accepted Take() {
        std::unique_lock<std::mutex> held(Lock);
        if (!Changed.wait_for(held, std::chrono::seconds(10), [&] { return !Channels.empty(); })) {
            ADD_FAILURE() << "no channel accepted";
            return {};
        }
        Accepted accepted = std::move(Channels.front());
        Channels.pop_front();
        return accepted;
    }

    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<Accepted> Channels;
};

inline Network::Channel& ChannelOf(const std::unique_ptr<Network::StreamSocket>& proxy) {
    return *static_cast<Network::ChannelProxy&>(*proxy).GetChannel();
}

// Yields until the condition holds; false after 10 s.
inline bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Reads until the channel ends.
inline std::string ReadAll(Network::StreamSocket& stream) {
    std::string data;
    char buffer[4096];
    for (;;) {
        const size_t got = stream.Receive(buffer, sizeof(buffer), nullptr, 0, true);
        if (got == 0)
            return data;
        data.append(buffer, got);
    }
}

inline bool SendText(Network::StreamSocket& stream, const std::string& text) {
    return stream.Send(text.data(), text.size(), nullptr, 0, nullptr, 0);
}

}  // namespace NetworkTest
