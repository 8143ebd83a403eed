#pragma once
// The loopback peer's pipe road: a service's local pipe, a unix listener at a name under the
// pipe root. Each client's greeting is read from the wire layout (the four-byte value, the
// length-prefixed pipe version, a mode byte above version 2, the process credentials as
// SCM_CREDENTIALS); the connection then carries a session of the program's own Network::Session
// (the session layer) whose channels each carry one packet connection: the peer reads the
// client's information packet and answers with its own as a server. It counts sessions and
// channels; every connection is served on threads of its own.
#include "support/loopback_peer/session_layer.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace LoopbackPeer {

struct PipeGreeting {
    uint32_t Value = 0;    // the four bytes the client writes first
    uint16_t Version = 0;  // the pipe version
    int Mode = -1;         // the mode byte, -1 when the version has none
    bool HasCredentials = false;
    uint32_t ProcessId = 0;
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
};

class PipePeer {
public:
    // Listens at root/name (its directories are made); name may hold "/".
    PipePeer(const std::string& root, const std::string& name);
    // Stops listening, ends every session and waits for the threads.
    ~PipePeer();
    PipePeer(const PipePeer&) = delete;
    PipePeer& operator=(const PipePeer&) = delete;

    bool IsListening() const { return Listener >= 0; }
    size_t Sessions();
    // Waits until count sessions were set up; false on timeout.
    bool WaitForSessions(size_t count, int timeoutMs = 10000);
    // Channels the clients opened, over all sessions.
    size_t Channels();
    // Waits until count channels have delivered their client information; false on timeout.
    bool WaitForClientInfos(size_t count, int timeoutMs = 10000);
    std::vector<PipeGreeting> Greetings();
    // The payload of each channel's first packet (type 5), in arrival order.
    std::vector<std::string> ClientInfos();

private:
    void AcceptLoop();
    void ServeConnection(int connection);
    void ServeChannel(std::unique_ptr<Network::StreamSocket> channel);

    int Listener = -1;
    std::string Path;
    std::mutex Lock;
    std::condition_variable Changed;
    bool Stopping = false;
    std::vector<PipeGreeting> Seen;
    std::vector<std::string> Infos;
    size_t ChannelCount = 0;
    std::vector<std::unique_ptr<SessionLayer>> SessionLayers;
    // One per channel; a finished one is joined when the next channel arrives.
    struct ChannelThread {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    std::vector<ChannelThread> ChannelThreads;
    std::thread Acceptor;
};

}  // namespace LoopbackPeer
