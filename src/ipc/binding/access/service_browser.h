#pragma once
// The service browser of one computer: Binding::ServiceBrowserImpl reaches the computer of a
// connection target through a computer browser (the process's or a private one) and its
// identifiers. It answers the computer's name, lists the services the computer answers for and
// makes access points to single services over agent connectors. A host that names this machine
// becomes "localhost" on the first operation that needs it. Beside it, the two roads that need
// no computer browser: a service of this machine over its local pipe, and a named process pipe.
// Operations may be called from several threads; the computer guard of an address lets one
// thread at a time hand credentials to that computer and probe it.
#include "common/error.h"
#include "common/guid.h"
#include "common/mutex.h"
#include "common/string.h"
#include "ipc/binding/access/binding.h"
#include "ipc/binding/access/connect_utils.h"
#include "ipc/binding/calls/access_point.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ComputerBrowser;
class ComputerIdentifier;
class i_dir;

namespace Binding {

inline constexpr uint32_t ErrorNoComputer = 0x00AD0002;
inline constexpr uint32_t ErrorNoRemoteName = 0x00AD0018;
inline constexpr uint32_t ErrorNoIdentifier = 0x00AD0026;
inline constexpr uint32_t ErrorUnknownProtocol = 0x00AD0028;

class ServiceBrowserImpl final : public ServiceBrowser {
public:
    ServiceBrowserImpl(std::shared_ptr<ComputerBrowser> browser, const ConnectionTarget& target);

    Common::Error GetRemoteName(Common::String& name) override;
    // The services of the protocol table the computer offers in a version the table accepts,
    // in table order.
    Common::Error GetServicesList(std::vector<uint16_t>& services) override;
    // A target written "scheme://address" names a protocol no connector is registered for:
    // 0x00AD0028 with the scheme as its message.
    Common::Error ConnectService(uint16_t serviceId, AccessPoint::StatusHandler* handler,
                                 std::unique_ptr<AccessPoint>& accessPoint,
                                 const Common::Guid& connectSettings) override;

    // The host the operations use (after the first of them, "localhost" for this machine) and
    // the host text the connectors name ("host:port" when the target gave a port).
    std::string GetHost();
    const Common::String& GetHostText() const { return HostText; }
    uint32_t GetPort() const { return Target.Port; }
    // The computer browser the binder chose for the target.
    const std::shared_ptr<ComputerBrowser>& GetComputerBrowser() const { return Browser; }

private:
    void CheckLocalTarget();
    // The computer's directory, handed the target's credentials (its last error set when it
    // refused them); null when the computer cannot be opened.
    std::unique_ptr<i_dir> OpenComputer(ComputerIdentifier& identifier);
    Common::Error LegacyConnectService(uint16_t serviceId, AccessPoint::StatusHandler* handler,
                                       std::unique_ptr<AccessPoint>& accessPoint,
                                       const Common::Guid& connectSettings);

    const std::shared_ptr<ComputerBrowser> Browser;
    ConnectionTarget Target;  // Host as the operations use it
    Common::String HostText;
    AddressParts Parts;
    bool IsLocal = false;
    bool LocalChecked = false;
    ::Mutex Lock;
};

// A service of this machine over its local pipe (on the host "localhost", no credentials).
Common::Error ConnectLocalService(uint16_t serviceId, const Common::Guid& connectSettings,
                                  AccessPoint::StatusHandler* handler,
                                  std::unique_ptr<AccessPoint>& accessPoint);
// The named process pipe, as service 43.
Common::Error BindToProcess(const std::string& pipeName, const Common::Guid& connectSettings,
                            AccessPoint::StatusHandler* handler,
                            std::unique_ptr<AccessPoint>& accessPoint);

// The protocol version a local connection to the service uses: 2 for service 46, otherwise the
// registry's version capped at the table's highest; 43 and 46 never below 2.
Common::Error GetLocalCommonVersion(uint32_t serviceId, uint16_t& version);

}  // namespace Binding
