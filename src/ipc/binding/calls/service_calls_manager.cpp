/*
 * Builds the requests of component 198 and runs them. A proxy method gives CallProxy a lambda that
 * calls the matching creator; the creator ties the caller's argument to a typed request, which
 * then runs on the shared access point. The interface's description enters the process-wide
 * registry while the statics are built.
 */
#include "ipc/binding/calls/service_calls_manager.h"

#include "ipc/binding/calls/stub_support.h"

namespace Core {
namespace {

using Binding::Detail::RequestImpl;
using Binding::Detail::RequestInfo;

constexpr uint32_t ServiceCallsManagerId = 198;
constexpr const char* ServiceCallsManagerName = "ServiceCallsManager";

// The fixed 4 is the top of each method's version range and equals the version in the component's
// description; GetAcl, passing 3, thus covers 3 to 4.
RequestInfo ServiceCallsInfo(uint32_t index, const char* method, uint64_t minVersion) {
    return RequestInfo(ServiceCallsManagerId, index, ServiceCallsManagerName, method, 4,
                       minVersion);
}

// Methods 3 and 4 differ only in index and name, so one builder serves both.
std::unique_ptr<Binding::Request> CreateSessionRequest(uint32_t index, const char* method,
                                                       const Common::Guid& clientSessionID) {
    return Binding::Detail::MakeRequest([&]() -> std::unique_ptr<Binding::Request> {
        return std::make_unique<RequestImpl<void(const Common::Guid&)>>(
            ServiceCallsInfo(index, method, 4),
            Binding::Detail::ParameterHolder<const Common::Guid&>("clientSessionID",
                                                                  clientSessionID));
    });
}

// Going through the getter guarantees that the description is constructed before its address is
// registered, whatever the order of static initialisation.
const Binding::Detail::ComponentRegistrar ServiceCallsManagerRegistrar(
    GetServiceCallsManagerComponentInfo());

}  // namespace

const ComponentInfo& GetServiceCallsManagerComponentInfo() {
    // Positional values: flags, method count, version, lowest version, features. With a count of
    // 4, GetMethodInfo accepts 1 to 4; index 0 wraps to 4294967295 in the unsigned index - 1 and
    // is refused by the same comparison.
    static const Binding::Detail::ComponentInfoImpl<ServiceCallsManagerId> info(
        {0, 4, 4, 1, 0}, COMMON_LINE_TAG);
    return info;
}

std::unique_ptr<Binding::Request> CreateGetConnectedUserInfoRequest(User& info) {
    return Binding::Detail::MakeRequest([&]() -> std::unique_ptr<Binding::Request> {
        return std::make_unique<RequestImpl<void(User&)>>(
            ServiceCallsInfo(1, "GetConnectedUserInfo", 1),
            Binding::Detail::ParameterHolder<User&>("info", info));
    });
}

std::unique_ptr<Binding::Request> CreateGetAclRequest(AccessControlList& acl) {
    return Binding::Detail::MakeRequest([&]() -> std::unique_ptr<Binding::Request> {
        return std::make_unique<RequestImpl<void(AccessControlList&)>>(
            ServiceCallsInfo(2, "GetAcl", 3),
            Binding::Detail::ParameterHolder<AccessControlList&>("acl", acl));
    });
}

std::unique_ptr<Binding::Request> CreateSetClientSessionIDRequest(
    const Common::Guid& clientSessionID) {
    return CreateSessionRequest(3, "SetClientSessionID", clientSessionID);
}

std::unique_ptr<Binding::Request> CreateResetClientSessionIDRequest(
    const Common::Guid& clientSessionID) {
    return CreateSessionRequest(4, "ResetClientSessionID", clientSessionID);
}

// The pointer must not be null, since the methods dereference it without a test.
ServiceCallsManager_Proxy::ServiceCallsManager_Proxy(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint)
    : AccessPoint(accessPoint) {}

// MakeRequest has already caught a Common::Error raised while building, so such a failure reaches
// RunRequest as an empty request, with the original error only in the trace.
Common::Error ServiceCallsManager_Proxy::GetConnectedUserInfo(User& info) {
    return Binding::Detail::CallProxy(*AccessPoint,
                                      [&] { return CreateGetConnectedUserInfoRequest(info); });
}

Common::Error ServiceCallsManager_Proxy::GetAcl(AccessControlList& acl) {
    return Binding::Detail::CallProxy(*AccessPoint, [&] { return CreateGetAclRequest(acl); });
}

Common::Error ServiceCallsManager_Proxy::SetClientSessionID(const Common::Guid& clientSessionID) {
    return Binding::Detail::CallProxy(
        *AccessPoint, [&] { return CreateSetClientSessionIDRequest(clientSessionID); });
}

Common::Error ServiceCallsManager_Proxy::ResetClientSessionID(
    const Common::Guid& clientSessionID) {
    return Binding::Detail::CallProxy(
        *AccessPoint, [&] { return CreateResetClientSessionIDRequest(clientSessionID); });
}

}  // namespace Core
