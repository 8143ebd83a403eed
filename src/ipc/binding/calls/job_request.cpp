/*
 * Routes the operations on a wrapped request either to an adapter built for its kind or straight
 * to the request itself. Both constructors end in MakeAdapter, so a finished wrapper has Inner and
 * InnerJob set, two views of one object. GetParameters, Serialize and Deserialize pass through
 * Owned instead and need the constructor that takes the request over.
 */
#include "ipc/binding/calls/job_request.h"

#include "ipc/binding/calls/request_adapter.h"
#include "ipc/binding/calls/request_script.h"

namespace Binding {

// OwnedRequest is declared before Wrapped and so is initialised first; swapping the two members
// would bind the reference through an empty pointer. When MakeAdapter throws, the request taken
// over is destroyed with the members.
JobRequestImpl::JobRequestImpl(std::unique_ptr<Request> request)
    : OwnedRequest(std::move(request)), Wrapped(*OwnedRequest) {
    MakeAdapter();
}

JobRequestImpl::JobRequestImpl(Request& request) : Wrapped(request) { MakeAdapter(); }

JobRequestImpl::~JobRequestImpl() = default;

void JobRequestImpl::MakeAdapter() {
    RegisterInterface(JobRequestImplName, static_cast<JobRequestImpl*>(this));
    if (Wrapped.DynamicCast(RequestBaseName) != nullptr) {
        auto adapter = std::make_unique<Server::RequestImpl>(Wrapped);
        // The raw pointer is taken before the move, which leaves adapter empty; InnerJob keeps the
        // object alive for Inner.
        Inner = adapter.get();
        InnerJob = std::move(adapter);
    } else if (Wrapped.DynamicCast(RequestScriptName) != nullptr) {
        auto script = std::make_unique<RequestScriptImpl>(Wrapped);
        Inner = script.get();
        InnerJob = std::move(script);
    } else {
        throw Common::Error(ErrorEmptyRequest, COMMON_LINE_TAG);
    }
}

std::string JobRequestImpl::GetCallName() {
    Detail::RequestInfo info;
    if (auto* typed = static_cast<Detail::RequestBase*>(Wrapped.DynamicCast(RequestBaseName)))
        info = typed->GetInfo();
    else if (auto* script =
                 static_cast<RequestScriptBase*>(Wrapped.DynamicCast(RequestScriptName)))
        info = script->GetRequestInfo();
    // One missing name is enough to fall back to the numbers: method 12 of component 5 gives "call
    // 12 of component 5".
    if (info.ComponentName.empty() || info.MethodName.empty())
        return "call " + std::to_string(Wrapped.GetMethodId()) + " of component " +
               std::to_string(Wrapped.GetComponentId());
    return info.ComponentName + "." + info.MethodName;
}

// Turns a borrowed request into an exception, although Wrapped would still reach it.
Request& JobRequestImpl::Owned() {
    if (!OwnedRequest)
        throw Common::Error(ErrorEmptyRequest, COMMON_LINE_TAG);
    return *OwnedRequest;
}

void JobRequestImpl::SetParameter(const std::string& name, const std::u16string& value) {
    Inner->SetParameter(name, value);
}
uint64_t JobRequestImpl::GetVersion() { return Inner->GetVersion(); }
uint32_t JobRequestImpl::GetComponentId() { return Inner->GetComponentId(); }
uint32_t JobRequestImpl::GetMethodId() { return Inner->GetMethodId(); }
std::unique_ptr<Serialization::Deserializer> JobRequestImpl::CreateReader(uint32_t version) {
    return Inner->CreateReader(version);
}
ParametersMap JobRequestImpl::GetParameters() { return Owned().GetParameters(); }
uint64_t JobRequestImpl::GetClientVersion() { return InnerJob->GetClientVersion(); }
void JobRequestImpl::Serialize(Serialization::Serializer& serializer) {
    Owned().Serialize(serializer);
}
void JobRequestImpl::Deserialize(Serialization::Deserializer& deserializer) {
    Owned().Deserialize(deserializer);
}
Communication::RequestMessage& JobRequestImpl::CreateMessage() {
    return InnerJob->CreateMessage();
}
Common::Error JobRequestImpl::HandleReply(const Communication::ReplyMessage& reply) {
    return InnerJob->HandleReply(reply);
}
void JobRequestImpl::SetVersion(uint64_t version) { InnerJob->SetVersion(version); }
uint64_t JobRequestImpl::GetSinceVersion() { return InnerJob->GetSinceVersion(); }

}  // namespace Binding
