#pragma once
// Starting and stopping the IPC client, and the binder. InitializeClient starts (or finds) the
// process's computer browser and keeps it, and installs the packet-processor holder; it sends
// nothing on the network. ShutdownClient shuts every binder for good, lets go of the browser
// (whose threads end with its last holder) and removes the holder, which stops the packet
// processors still registered; every thread routine the client started has ended when it
// returns. Between the two, a binder turns a connection target into the service browser of its
// computer, hands out the local service browser, or connects a process pipe. Binders keep no
// state; any number may exist on any thread.
#include "common/error.h"
#include "ipc/binding/access/binding.h"
#include "ipc/binding/calls/access_point.h"
#include "network/discovery/browser_config.h"

#include <functional>
#include <memory>
#include <string>

class ComputerBrowser;

namespace Network {
class AborterClock;
}

namespace Binding {

inline constexpr uint32_t ErrorRemoteBinding = 0x00AD0022;
inline constexpr uint32_t ErrorBindingShutDown = 0x00AD0025;

Common::Error InitializeClient();
Common::Error ShutdownClient();

// Makes every binder, also those made before, answer 0x00AD0025 "Binding infrastructure is shut
// down." from now on; the process cannot bind again.
void Shutdown();

// The process's computer browser: the live one, or a new one over the process-wide
// configuration.
std::shared_ptr<ComputerBrowser> StartComputerBrowser();
// The process-wide browser configuration, loaded once.
const ComputerBrowserConfig& GetBrowserConfig();

// Connects the named process pipe as service 43, without a client session.
Common::Error CreateProcessAccessPoint(const std::string& pipeName,
                                       AccessPoint::StatusHandler* handler,
                                       std::unique_ptr<AccessPoint>& accessPoint);

class BinderImpl : public Binder {
public:
    // Each asks the shut-down binder once there is one, otherwise the Do form below.
    Common::Error Bind(const ConnectionTarget& target,
                       std::unique_ptr<ServiceBrowser>& browser) override;
    Common::Error BindLocal(std::unique_ptr<ServiceBrowser>& browser) override;
    Common::Error BindProcess(const std::string& pipeName, AccessPoint::StatusHandler* handler,
                              std::unique_ptr<AccessPoint>& accessPoint) override;

protected:
    // A host "name:port" (a decimal port other than 0 after the first ":") binds the name with
    // that port; any other host stays whole. A target with a DeadSessionInterval gets a private
    // computer browser whose sessions are checked at that interval; others share the process's.
    // A failure is 0x00AD0022 with the thrown error as its cause, the pointer unchanged.
    virtual Common::Error DoBind(const ConnectionTarget& target,
                                 std::unique_ptr<ServiceBrowser>& browser);
    virtual Common::Error DoBindLocal(std::unique_ptr<ServiceBrowser>& browser);
    virtual Common::Error DoBindProcess(const std::string& pipeName,
                                        AccessPoint::StatusHandler* handler,
                                        std::unique_ptr<AccessPoint>& accessPoint);
};

std::unique_ptr<Binder> NewBinder();

namespace Detail {
// Test seam: the clock of the dead-session checkers that private computer browsers get; an
// empty function restores the wall clock.
void SetDeadSessionClockMaker(std::function<std::unique_ptr<Network::AborterClock>()> maker);
}  // namespace Detail

}  // namespace Binding
