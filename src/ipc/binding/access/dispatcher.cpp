/*
 * Turns a request arriving on a conversation into a routine run, and the routine's result into a
 * reply on that same conversation. OnRequest looks up the stub, checks and strips the front of the
 * body, then has the stub make a routine that gets a completion handler carrying the conversation
 * and request id. Stubs is read without a lock, so stubs must be in place before requests come in;
 * GetClientDispatcher adds its own before it hands the dispatcher out.
 */
#include "ipc/binding/access/dispatcher.h"

#include "common/trace.h"
#include "connectivity/parameters_map.h"
#include "ipc/conversation/progress.h"

#include <algorithm>
#include <mutex>

namespace Core {

namespace {

constexpr size_t BodyHeaderSize = 6;
constexpr uint16_t BodySignature = 0x4B6C;

void SendReply(Communication::Conversation& conversation, uint64_t requestID,
               Communication::MessageFactory& factory, const Common::Error& error,
               const void* data, size_t size) {
    auto reply = factory.CreateReplyMessage(error, data, size);
    conversation.SendReply(*reply, requestID);
}

// Answers one request on its conversation; the routine holds it weakly.
class CompletionHandlerImpl final : public CompletionHandler {
public:
    // Keeps the conversation by reference, so the conversation must outlive the handler; the
    // factory is shared.
    CompletionHandlerImpl(Communication::Conversation& conversation, uint64_t requestID,
                          std::shared_ptr<Communication::MessageFactory> factory)
        : Conversation(conversation), RequestID(requestID), Factory(std::move(factory)) {}
    void Complete(const Common::Error& result, const void* data, size_t size) override {
        SendReply(Conversation, RequestID, *Factory, result, data, size);
    }

private:
    Communication::Conversation& Conversation;
    const uint64_t RequestID;
    std::shared_ptr<Communication::MessageFactory> Factory;
};

// Low byte first, whatever the host's byte order: 6C 4B reads as 0x4B6C. The caller makes sure two
// bytes are there.
uint16_t ReadWord(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

DispatcherImpl::DispatcherImpl() : Factory(Communication::CreateMessageFactory()) {}

Common::Error DispatcherImpl::AddComponentStub(std::unique_ptr<ComponentStub> stub) {
    // The id is read first because the move below empties stub.
    const uint32_t id = stub->GetComponentInfo().GetID();
    Stubs.emplace(id, std::shared_ptr<ComponentStub>(std::move(stub)));
    return Common::Success;
}

void DispatcherImpl::OnRequest(Communication::Conversation& conversation, const uint64_t& requestID,
                               Communication::RequestMessage& request, const uint64_t&) {
    auto found = Stubs.find(request.GetComponentID());
    if (found == Stubs.end())
        return;
    const Connectivity::Packet& body = request.GetBody();
    const auto* data = static_cast<const char*>(body.GetData());
    uint64_t size = body.GetSize();
    // This local pointer keeps the handler alive while the routine, which holds it weakly, runs.
    auto handler = std::make_shared<CompletionHandlerImpl>(conversation, requestID, Factory);
    const auto* header = reinterpret_cast<const uint8_t*>(data);
    ParametersMap skipped;
    // The null and size tests come first, so the words are read only when all six bytes exist. A
    // body of exactly six passes here and leaves size 0 for the parameters map.
    bool readable = data != nullptr && size >= BodyHeaderSize &&
                    ReadWord(header) == BodySignature && ReadWord(header + 2) == 1 &&
                    ReadWord(header + 4) == 1;
    if (readable) {
        data += BodyHeaderSize;
        size -= BodyHeaderSize;
        readable = ReadParametersMap(data, size, skipped);
    }
    if (!readable) {
        const Common::Error error(ErrorBadRequestHeader, COMMON_LINE_TAG);
        auto factory = Communication::CreateMessageFactory();
        SendReply(conversation, requestID, *factory, error, nullptr, 0);
        Common::TraceError(1, error);
        return;
    }
    // A component at version 3 asked at version 5 is served at 3; asked at 2, at 2.
    const uint64_t version =
        std::min<uint64_t>(found->second->GetComponentInfo().GetVersion(), request.GetVersion());
    std::unique_ptr<Routine> routine;
    try {
        found->second->GetRoutine(routine, request.GetMethodIndex(), data,
                                  static_cast<size_t>(size), version, handler);
    } catch (const Common::Error& error) {
        // A routine that cannot be made answers nothing.
        Common::TraceError(1, error);
        return;
    }
    if (routine)
        routine->Run();
}

DispatcherImpl& GetClientDispatcher() {
    static std::mutex creation;
    static DispatcherImpl* dispatcher = nullptr;
    std::lock_guard<std::mutex> held(creation);
    // The pointer is set only after the stub is in, so if adding it throws, the next call tries
    // again on the same instance.
    if (dispatcher == nullptr) {
        static DispatcherImpl instance;
        instance.AddComponentStub(std::make_unique<ProgressesComponentStub>(*GetProgresses()));
        dispatcher = &instance;
    }
    return *dispatcher;
}

}  // namespace Core
