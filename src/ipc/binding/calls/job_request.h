#pragma once
// Binding::JobRequestImpl: the wrapper that gives any request the Binding::JobRequest face a job
// and a conversation send through. It puts the request adapter in front of a typed request and
// a request script in front of a script, and forwards each operation to the adapter or to the
// request. A request that is neither is refused when the wrapper is made (ErrorEmptyRequest):
// there would be nothing to send.
#include "ipc/binding/calls/request.h"

#include <memory>
#include <string>

namespace Binding {

class JobRequestImpl final : public Request, public JobRequest {
public:
    // Takes the request over (a job).
    explicit JobRequestImpl(std::unique_ptr<Request> request);
    // Borrows the request for the time of a send (a conversation); GetParameters, Serialize and
    // Deserialize have no target then and throw ErrorEmptyRequest.
    explicit JobRequestImpl(Request& request);
    ~JobRequestImpl() override;

    void SetParameter(const std::string& name, const std::u16string& value) override;
    uint64_t GetVersion() override;
    uint32_t GetComponentId() override;
    uint32_t GetMethodId() override;
    std::unique_ptr<Serialization::Deserializer> CreateReader(uint32_t version) override;
    ParametersMap GetParameters() override;
    uint64_t GetClientVersion() override;
    void Serialize(Serialization::Serializer& serializer) override;
    void Deserialize(Serialization::Deserializer& deserializer) override;

    // "Component.Method" of the wrapped request, for reasons that name the call.
    std::string GetCallName();

    Communication::RequestMessage& CreateMessage() override;
    Common::Error HandleReply(const Communication::ReplyMessage& reply) override;
    void SetVersion(uint64_t version) override;
    uint64_t GetSinceVersion() override;

private:
    void MakeAdapter();
    Request& Owned();

    std::unique_ptr<Request> OwnedRequest;
    Request& Wrapped;
    std::unique_ptr<JobRequest> InnerJob;  // the adapter or the script
    Request* Inner = nullptr;              // its request side
};

}  // namespace Binding
