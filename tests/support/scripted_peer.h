#pragma once
// The raw layer of the network test peer: a listener (TCP on 127.0.0.1, or a unix socket at a
// path under a temporary directory) whose forked child accepts one connection and plays a
// script on it (read n bytes, write these bytes, stall until the test releases it, close),
// recording every byte it read. For malformed input and silent peers, without threads in the
// test. Only plain POSIX calls: any layer's tests may use it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

class ScriptedPeer {
public:
    struct Step {
        enum Kind { Read, Write, Stall, Close } Type;
        size_t Count = 0;   // Read: bytes to read (fewer when the connection ends first)
        std::string Bytes;  // Write: what to write
    };
    static Step ReadBytes(size_t count) { return Step{Step::Read, count, {}}; }
    static Step WriteBytes(std::string bytes) { return Step{Step::Write, 0, std::move(bytes)}; }
    // Waits until Release; the connection stays open and silent.
    static Step StallUntilReleased() { return Step{Step::Stall, 0, {}}; }
    // Closes the connection; later steps are skipped. The script's end closes it too.
    static Step CloseConnection() { return Step{Step::Close, 0, {}}; }

    // Null when the listener cannot be made.
    static std::unique_ptr<ScriptedPeer> ListenTcp(std::vector<Step> script);
    static std::unique_ptr<ScriptedPeer> ListenUnix(const std::string& path,
                                                    std::vector<Step> script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t Port() const { return ListenPort; }
    // Ends one stall.
    void Release();
    // Waits (at most timeoutMs) for the script's end and answers every byte the peer read; a
    // peer still running then is killed and the test fails.
    std::string Finish(int timeoutMs = 10000);

private:
    ScriptedPeer() = default;
    static std::unique_ptr<ScriptedPeer> Run(int listener, std::vector<Step> script);

    pid_t Process = -1;
    uint16_t ListenPort = 0;
    int ReleaseFd = -1;
    int ResultFd = -1;
    bool Finished = false;
    std::string Recorded;
};

}  // namespace TestSupport
