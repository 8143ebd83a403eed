#pragma once
// The connection target that names a computer and how to reach it, and the two interfaces that
// turn it into access points: a Binding::Binder makes a Binding::ServiceBrowser for the target's
// computer, and the service browser makes an access point to one of that computer's services.
// Every field of a target is carried unchanged by the binder and the service browser unless
// the operation that reads it says otherwise.
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "ipc/binding/calls/access_point.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Network {
class CertificateObject;
}

namespace Binding {

// A computer and how to reach it, carried by value from the caller to the connector. A
// reconnecting access point may reconnect for ReconnectTimeout, and tolerates a connectivity
// failure while it is made, only when Reconnect is set.
struct ConnectionTarget {
    std::string Host;  // a name or address, possibly with ":port" or "scheme://" in front
    Common::String UserName;
    Common::String Password;
    std::string FourthText;  // carried unchanged
    uint32_t Port = 0;       // 0: the service's default
    std::map<uint32_t, std::shared_ptr<Network::CertificateObject>> ProtocolCertificates;
    uint32_t Flags = 0;  // bit 0: connect plainly (no local pipe, no preferred authentication)
    uint32_t ReconnectTimeout = 0;  // milliseconds
    bool Reconnect = false;
    uint32_t DeadSessionInterval = 0;  // milliseconds; 0: no private browser
    std::array<uint8_t, 16> Reserved{};  // carried unchanged
};

// What a binder hands out for one computer. The connect settings are the client session GUID
// (null for none) that the access point registers with the service.
class ServiceBrowser : public Common::NonCopyable {
public:
    virtual ~ServiceBrowser() = default;
    virtual Common::Error GetRemoteName(Common::String& name) = 0;
    virtual Common::Error GetServicesList(std::vector<uint16_t>& services) = 0;
    // The handler may be null.
    virtual Common::Error ConnectService(uint16_t serviceId, AccessPoint::StatusHandler* handler,
                                         std::unique_ptr<AccessPoint>& accessPoint,
                                         const Common::Guid& connectSettings) = 0;
};

class Binder : public Common::NonCopyable {
public:
    virtual ~Binder() = default;
    virtual Common::Error Bind(const ConnectionTarget& target,
                               std::unique_ptr<ServiceBrowser>& browser) = 0;
    virtual Common::Error BindLocal(std::unique_ptr<ServiceBrowser>& browser) = 0;
    // The handler may be null.
    virtual Common::Error BindProcess(const std::string& pipeName,
                                      AccessPoint::StatusHandler* handler,
                                      std::unique_ptr<AccessPoint>& accessPoint) = 0;
};

}  // namespace Binding
