#pragma once
// Helpers of the job tests: a handler that records what a job tells it, and a stand of the
// loopback peer's conversation layer with a conversation factory, a test connector and the
// peer's interface list, making jobs as an access point does.
#include "connectivity/packet_processor.h"
#include "ipc/binding/access/job_impl.h"
#include "ipc/binding/calls/service_manager.h"
#include "support/loopback_peer/conversation_layer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace JobTest {

class RecordingHandler : public JobManagement::JobHandler {
public:
    void OnSucceeded() override { Record("succeeded"); }
    void OnFailed(const Common::Error& error) override {
        std::lock_guard<std::mutex> held(Lock);
        Failure = error;
        Seen.push_back("failed");
    }
    void OnProgress(const Core::Progress& progress) override {
        std::lock_guard<std::mutex> held(Lock);
        Progresses.push_back(progress);
        Seen.push_back("progress");
        Changed.notify_all();
    }
    void OnStarted() override { Record("started"); }
    void OnFinished() override { Record("finished"); }
    void OnCallback(const std::map<std::string, Common::String>& arguments) override {
        std::lock_guard<std::mutex> held(Lock);
        Callbacks.push_back(arguments);
        Seen.push_back("callback");
        Changed.notify_all();
    }
    void OnCanceled() override { Record("canceled"); }

    bool WaitFor(const std::string& event, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> held(Lock);
        return Changed.wait_for(held, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& seen : Seen)
                if (seen == event)
                    return true;
            return false;
        });
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> held(Lock);
        return Seen;
    }

    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::string> Seen;
    std::vector<Core::Progress> Progresses;
    std::vector<std::map<std::string, Common::String>> Callbacks;
    Common::Error Failure;

private:
    void Record(const char* event) {
        std::lock_guard<std::mutex> held(Lock);
        Seen.push_back(event);
        Changed.notify_all();
    }
};

struct Stand {
    Stand() : Conversations(Peer), Connector(std::make_shared<LoopbackPeer::TestConnector>(
                                       Conversations.GetPort())),
              Factory(Communication::CreateConversationFactory(2)) {
        // Every packet connection registers with the process's holder, as after IPC start-up.
        Connectivity::InstallPacketProcessorHolder();
        Interfaces = std::make_shared<Binding::InterfaceList>(Peer.Schema);
    }
    ~Stand() { Connectivity::RemovePacketProcessorHolder(); }
    // A job over the peer for the request.
    std::unique_ptr<JobManagement::Job> Job(std::unique_ptr<Binding::Request> request) {
        return Binding::CreateJob(std::move(request), Connector, Factory, Interfaces);
    }

    LoopbackPeer::ServiceLayer Peer;
    LoopbackPeer::ConversationLayer Conversations;
    std::shared_ptr<Binding::Connector::Base> Connector;
    std::shared_ptr<Communication::ConversationFactory> Factory;
    std::shared_ptr<Binding::InterfaceList> Interfaces;
};

}  // namespace JobTest
