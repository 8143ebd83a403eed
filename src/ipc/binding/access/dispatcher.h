#pragma once
// The client request dispatcher: serves the requests a service sends back over a call's
// conversation. It finds the component stub of the request's component (a request for a
// component without one is dropped unanswered), checks the body header (6 bytes: signature
// 0x4B6C, formatter version 1, revision 1; otherwise it answers ErrorBadRequestHeader), skips
// the parameters map and lets the stub's routine answer at the smaller of the component's and
// the request's version. One per process, made on first use with the progress component's stub
// (186) in it; requests may arrive on several conversations' threads at once.
#include "common/error.h"
#include "connectivity/message.h"
#include "ipc/conversation/conversation.h"
#include "ipc/binding/calls/routine.h"

#include <cstdint>
#include <map>
#include <memory>

namespace Core {

inline constexpr uint32_t ErrorBadRequestHeader = 0x00B90001;

class Dispatcher : public Common::NonCopyable {
public:
    virtual ~Dispatcher() = default;
    // Enters the stub under its component id; an id already present keeps its stub. Success.
    virtual Common::Error AddComponentStub(std::unique_ptr<ComponentStub> stub) = 0;
};

class DispatcherImpl final : public Dispatcher, public Communication::ConversationHandler {
public:
    DispatcherImpl();
    Common::Error AddComponentStub(std::unique_ptr<ComponentStub> stub) override;

    void OnRequest(Communication::Conversation& conversation, const uint64_t& requestID,
                   Communication::RequestMessage& request, const uint64_t& parentRequestID) override;
    void OnClose(const Common::Guid&) override {}
    void OnCancel(const Common::Guid&, const uint64_t&, const uint64_t&) override {}
    void OnError(const Common::Error&) override {}

private:
    std::map<uint32_t, std::shared_ptr<ComponentStub>> Stubs;
    std::shared_ptr<Communication::MessageFactory> Factory;
};

// The process-wide dispatcher, made on first use.
DispatcherImpl& GetClientDispatcher();

}  // namespace Core
