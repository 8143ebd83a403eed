#pragma once
// The loopback peer program in a child process, for tests whose peer runs in another process:
// started with "--port 0" and the given options; Port is the port it printed, 0 when it did not
// start. Unless the test has waited for its end, the destructor ends it by the end of its input
// and expects status 0.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LoopbackPeer {

struct PeerProcess {
    PeerProcess(const std::string& program, std::vector<std::string> options) {
        options.insert(options.begin(), {"loopback_peer", "--port", "0"});
        Child = TestSupport::RunningChild::Start(program, options);
        if (!Child)
            return;
        // The wait only bounds a program that never starts: a crowded machine may take long.
        const std::optional<std::string> line = Child->ReadLine(120000);
        if (line && !line->empty())
            Port = uint16_t(std::stoul(*line));
    }
    ~PeerProcess() {
        if (Child && !Ended) {
            const TestSupport::ChildResult ended = Finish();
            EXPECT_TRUE(ended.Exited && ended.ExitCode == 0) << ended.Signal;
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Ends the program by the end of its input; how it ended.
    TestSupport::ChildResult Finish() {
        Child->CloseInput();
        return WaitForEnd();
    }
    // Waits for the program to end by itself; how it ended.
    TestSupport::ChildResult WaitForEnd() {
        Ended = true;
        return Child->Wait();
    }

    std::unique_ptr<TestSupport::RunningChild> Child;
    uint16_t Port = 0;
    bool Ended = false;
};

}  // namespace LoopbackPeer
