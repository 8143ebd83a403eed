/*
 * Builds the requests of component 221 and runs them. The four creators share one template and
 * supply only index, method name, lowest version, parameter name and variable. The proxy methods
 * pass these creators to CallProxy, which runs the result on the shared access point. The
 * component's description is registered during static initialisation.
 */
#include "ipc/binding/calls/service_manager.h"

#include "ipc/binding/calls/stub_support.h"

namespace ServiceManagement {
namespace {

constexpr uint32_t ServiceManagerId = 221;

// The request of a method with one parameter of type T read back into the caller's variable.
template <typename T>
std::unique_ptr<Binding::Request> CreateServiceManagerRequest(uint32_t index, const char* method,
                                                              uint64_t minVersion,
                                                              const char* name, T& value) {
    // T is deduced from the caller's variable, and the signature void(T&) has to keep its
    // non-const reference: on the serving side RoutineImpl returns only such parameters in the
    // reply. The fixed 5 is the highest version of each method and matches the description below.
    return Binding::Detail::MakeRequest([&]() -> std::unique_ptr<Binding::Request> {
        return std::make_unique<Binding::Detail::RequestImpl<void(T&)>>(
            Binding::Detail::RequestInfo(ServiceManagerId, index, "ServiceManager", method, 5,
                                         minVersion),
            Binding::Detail::ParameterHolder<T&>(name, value));
    });
}

// The registry keeps only the address, so the getter must return an object with static lifetime,
// not a temporary.
const Binding::Detail::ComponentRegistrar ServiceManagerRegistrar(
    GetServiceManagerComponentInfo());

}  // namespace

const Core::ComponentInfo& GetServiceManagerComponentInfo() {
    // The count 4 and the version 5 are neighbours of the same type, so swapping them would still
    // compile. With a count of 4, index 4 is accepted (3 < 4) and index 5 answers
    // ErrorBadMethodIndex.
    static const Binding::Detail::ComponentInfoImpl<ServiceManagerId> info({1, 4, 5, 1, 0},
                                                                          COMMON_LINE_TAG);
    return info;
}

std::unique_ptr<Binding::Request> CreateGetServiceSchemaRequest(std::vector<InterfaceInfo>& schema) {
    return CreateServiceManagerRequest(1, "GetServiceSchema", 1, "schema", schema);
}

std::unique_ptr<Binding::Request> CreateGetServiceIDRequest(unsigned int& serviceID) {
    return CreateServiceManagerRequest(2, "GetServiceID", 3, "serviceID", serviceID);
}

// Index order is not version order: method 3 needs version 5, while method 4 is already there in
// version 4.
std::unique_ptr<Binding::Request> CreateGetServiceIdentifierRequest(Common::String& identifier) {
    return CreateServiceManagerRequest(3, "GetServiceIdentifier", 5, "identifier", identifier);
}

std::unique_ptr<Binding::Request> CreateGetServiceVersionRequest(VersionInfo& info) {
    return CreateServiceManagerRequest(4, "GetServiceVersion", 4, "info", info);
}

// Sharing ownership keeps the access point alive as long as the proxy; the pointer must not be
// null.
ServiceManager_Proxy::ServiceManager_Proxy(const std::shared_ptr<Binding::AccessPoint>& accessPoint)
    : AccessPoint(accessPoint) {}

Common::Error ServiceManager_Proxy::GetServiceSchema(std::vector<InterfaceInfo>& schema) {
    return Binding::Detail::CallProxy(*AccessPoint,
                                      [&] { return CreateGetServiceSchemaRequest(schema); });
}

Common::Error ServiceManager_Proxy::GetServiceID(unsigned int& serviceID) {
    return Binding::Detail::CallProxy(*AccessPoint,
                                      [&] { return CreateGetServiceIDRequest(serviceID); });
}

// The lambda may capture by reference because CallProxy calls it before returning.
Common::Error ServiceManager_Proxy::GetServiceIdentifier(Common::String& identifier) {
    return Binding::Detail::CallProxy(*AccessPoint,
                                      [&] { return CreateGetServiceIdentifierRequest(identifier); });
}

Common::Error ServiceManager_Proxy::GetServiceVersion(VersionInfo& info) {
    return Binding::Detail::CallProxy(*AccessPoint,
                                      [&] { return CreateGetServiceVersionRequest(info); });
}

}  // namespace ServiceManagement
