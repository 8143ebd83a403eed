#pragma once
// The client side of the service manager (component 221, "ServiceManager"), through which a
// client learns which remote interfaces a service offers in which versions, and the service's
// id, identifier and version.
//
// Methods (index, parameter, versions): 1 GetServiceSchema "schema" 1-5; 2 GetServiceID
// "serviceID" 3-5; 3 GetServiceIdentifier "identifier" 5-5; 4 GetServiceVersion "info" 4-5. Each
// parameter is sent with the caller's value and read back into the caller's variable.
#include "common/error.h"
#include "common/string.h"
#include "ipc/binding/calls/access_point.h"
#include "ipc/binding/calls/routine.h"
#include "ipc/binding/calls/service_management_types.h"

#include <memory>
#include <vector>

namespace ServiceManagement {

class ServiceManager {
public:
    virtual Common::Error GetServiceSchema(std::vector<InterfaceInfo>& schema) = 0;
    virtual Common::Error GetServiceID(unsigned int& serviceID) = 0;
    virtual Common::Error GetServiceIdentifier(Common::String& identifier) = 0;
    virtual Common::Error GetServiceVersion(VersionInfo& info) = 0;
    virtual ~ServiceManager() = default;
};

// Runs each method synchronously on the access point it shares.
class ServiceManager_Proxy final : public ServiceManager {
public:
    explicit ServiceManager_Proxy(const std::shared_ptr<Binding::AccessPoint>& accessPoint);
    Common::Error GetServiceSchema(std::vector<InterfaceInfo>& schema) override;
    Common::Error GetServiceID(unsigned int& serviceID) override;
    Common::Error GetServiceIdentifier(Common::String& identifier) override;
    Common::Error GetServiceVersion(VersionInfo& info) override;

private:
    std::shared_ptr<Binding::AccessPoint> AccessPoint;
};

// Request creators; an empty request when building failed. The argument must outlive the
// request.
std::unique_ptr<Binding::Request> CreateGetServiceSchemaRequest(std::vector<InterfaceInfo>& schema);
std::unique_ptr<Binding::Request> CreateGetServiceIDRequest(unsigned int& serviceID);
std::unique_ptr<Binding::Request> CreateGetServiceIdentifierRequest(Common::String& identifier);
std::unique_ptr<Binding::Request> CreateGetServiceVersionRequest(VersionInfo& info);

// The description of component 221, registered before main: flags 1, four methods, version 5,
// lowest version 1, features 0.
const Core::ComponentInfo& GetServiceManagerComponentInfo();

}  // namespace ServiceManagement
