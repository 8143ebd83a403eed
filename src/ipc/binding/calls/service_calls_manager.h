#pragma once
// The client side of the service-calls manager (component 198, "ServiceCallsManager"): as whom
// the client is connected, what it may call, and the client session it works in. The access
// point calls it while it connects and disconnects.
//
// Methods (index, parameter, versions): 1 GetConnectedUserInfo "info" 1-4; 2 GetAcl "acl" 3-4;
// 3 SetClientSessionID "clientSessionID" 4-4; 4 ResetClientSessionID "clientSessionID" 4-4.
// The user and the list are read back into the caller's records; the session GUID is only sent.
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "ipc/binding/calls/access_point.h"
#include "ipc/binding/calls/routine.h"
#include "ipc/binding/calls/user_types.h"

#include <memory>

namespace Core {

class ServiceCallsManager : public Common::NonCopyable {
public:
    virtual ~ServiceCallsManager() = default;
    virtual Common::Error GetConnectedUserInfo(User& info) = 0;
    virtual Common::Error GetAcl(AccessControlList& acl) = 0;
    virtual Common::Error SetClientSessionID(const Common::Guid& clientSessionID) = 0;
    virtual Common::Error ResetClientSessionID(const Common::Guid& clientSessionID) = 0;
};

// Runs each method synchronously on the access point it shares.
class ServiceCallsManager_Proxy final : public ServiceCallsManager {
public:
    explicit ServiceCallsManager_Proxy(const std::shared_ptr<Binding::AccessPoint>& accessPoint);
    Common::Error GetConnectedUserInfo(User& info) override;
    Common::Error GetAcl(AccessControlList& acl) override;
    Common::Error SetClientSessionID(const Common::Guid& clientSessionID) override;
    Common::Error ResetClientSessionID(const Common::Guid& clientSessionID) override;

private:
    std::shared_ptr<Binding::AccessPoint> AccessPoint;
};

// Request creators; an empty request when building failed. Reference arguments must outlive the
// request.
std::unique_ptr<Binding::Request> CreateGetConnectedUserInfoRequest(User& info);
std::unique_ptr<Binding::Request> CreateGetAclRequest(AccessControlList& acl);
std::unique_ptr<Binding::Request> CreateSetClientSessionIDRequest(
    const Common::Guid& clientSessionID);
std::unique_ptr<Binding::Request> CreateResetClientSessionIDRequest(
    const Common::Guid& clientSessionID);

// The description of component 198, registered before main: flags 0, four methods, version 4,
// lowest version 1, features 0.
const ComponentInfo& GetServiceCallsManagerComponentInfo();

}  // namespace Core
