/*
 * Turns a connection target, the local machine or a pipe name into a service browser or an access
 * point. Each public bind method of BinderImpl first looks for a process-wide replacement binder
 * and does its own work only when there is none. Shutdown installs such a replacement, which makes
 * binders created earlier fail as well. Remote binds share one ComputerBrowser, except for targets
 * that set their own DeadSessionInterval. InitializeClient holds the shared browser so that it
 * outlives single binds, and ShutdownClient lets it go.
 */
#include "ipc/binding/access/binder.h"

#include "common/critical_section.h"
#include "connectivity/packet_processor.h"
#include "ipc/binding/access/connect_utils.h"
#include "ipc/binding/access/local_service_browser.h"
#include "ipc/binding/access/number_text.h"
#include "ipc/binding/access/service_browser.h"
#include "network/discovery/computer_browser.h"
#include "network/session/dead_session_aborter.h"

#include <mutex>

namespace Binding {
namespace {

// What every binder answers once the client is shut down.
class InvalidBinder final : public Binder {
public:
    explicit InvalidBinder(const Common::Error& error) : Failure(error) {}
    // The output pointer is left as the caller passed it, here and in the other two methods.
    Common::Error Bind(const ConnectionTarget&, std::unique_ptr<ServiceBrowser>&) override {
        return Failure;
    }
    Common::Error BindLocal(std::unique_ptr<ServiceBrowser>&) override { return Failure; }
    Common::Error BindProcess(const std::string&, AccessPoint::StatusHandler*,
                              std::unique_ptr<AccessPoint>&) override {
        return Failure;
    }

private:
    const Common::Error Failure;
};

// Each mutex guards the one field declared after it. No function here takes two of them at once,
// so they need no order among themselves.
struct ProcessState {
    std::mutex ReplacementLock;
    // Empty until Shutdown fills it. Nothing clears it again, so later binds in the process stay
    // refused, even after another InitializeClient.
    std::shared_ptr<Binder> Replacement;
    std::mutex BrowserLock;
    // Weak, so this entry alone does not keep the browser and its threads alive. ClientBrowser is
    // the strong reference held between InitializeClient and ShutdownClient.
    std::weak_ptr<ComputerBrowser> Browser;
    std::mutex ClientLock;
    std::shared_ptr<ComputerBrowser> ClientBrowser;
    std::mutex ClockLock;
    std::function<std::unique_ptr<Network::AborterClock>()> ClockMaker;
};

ProcessState& State() {
    static ProcessState state;
    return state;
}

// Returns a shared copy, so the bind that follows runs without ReplacementLock.
std::shared_ptr<Binder> GetReplacement() {
    std::lock_guard<std::mutex> held(State().ReplacementLock);
    return State().Replacement;
}

// The port comes in 64 bits so that the message shows the number as given, 70000 for instance, and
// not its lower 16 bits.
[[noreturn]] void ThrowPortOutOfRange(const std::string& host, uint64_t port) {
    Common::ThrowError(Common::Error(
        ErrorInvalidAddress,
        Common::FromUtf8("The port " + std::to_string(port) + " of host '" + host +
                         "' is outside 1-65535."),
        COMMON_LINE_TAG));
}

// The target with the port of a "name:port" or "[IPv6 address]:port" host moved into Port, and
// the brackets of "[IPv6 address]" removed. A port above 65535 is refused: cut to 16 bits it
// would name another port.
ConnectionTarget SplitHostPort(const ConnectionTarget& target) {
    // "srv:8080" becomes host "srv" with port 8080, and "[fe80::1]:9000" becomes "fe80::1" with
    // port 9000. A host that fits neither form is returned unchanged. So is a bare "fe80::1": what
    // follows its first colon is ":1", which is not a number.
    ConnectionTarget split = target;
    std::string& host = split.Host;
    size_t colon = host.find(':');
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        // An unclosed bracket, or text other than a colon after it as in "[::1]x", leaves the host
        // as it is.
        if (close == std::string::npos ||
            (close + 1 != host.size() && host[close + 1] != ':'))
            return split;
        const std::string address = host.substr(1, close - 1);
        // "[::1]" alone loses its brackets and keeps the Port that the target already had.
        if (close + 1 == host.size()) {
            host = address;
            return split;
        }
        colon = close + 1;
        uint64_t port = 0;
        // An empty, unreadable or zero port leaves the host whole, brackets included, and Port
        // untouched.
        if (colon + 1 == host.size() || !ParseUInt64(port, host.c_str() + colon + 1, 10) ||
            port == 0)
            return split;
        // Checked before host is shortened, so the error names the host as the caller wrote it.
        if (port > 0xFFFF)
            ThrowPortOutOfRange(host, port);
        split.Port = static_cast<uint32_t>(port);
        host = address;
        return split;
    }
    if (colon == std::string::npos || colon + 1 == host.size())
        return split;
    uint64_t port = 0;
    if (ParseUInt64(port, host.c_str() + colon + 1, 10) && port != 0) {
        if (port > 0xFFFF)
            ThrowPortOutOfRange(host, port);
        split.Port = static_cast<uint32_t>(port);
        // Cuts the colon and the port off together; "srv:8080" has its colon at 3 and keeps three
        // characters.
        host.resize(colon);
    }
    return split;
}

std::shared_ptr<ComputerBrowser> MakePrivateBrowser(uint32_t deadSessionInterval) {
    // A copy, since the interval and the checker set below must not reach the configuration that
    // the shared browser uses.
    ComputerBrowserConfig config = GetBrowserConfig();
    config.Checker.Interval = deadSessionInterval;
    std::function<std::unique_ptr<Network::AborterClock>()> maker;
    {
        std::lock_guard<std::mutex> held(State().ClockLock);
        // Copied out so that the maker runs without ClockLock. With no maker set, the aborter is
        // created with a null clock.
        maker = State().ClockMaker;
    }
    config.Checker.Checker = Network::CreateDeadSessionAborter(maker ? maker() : nullptr);
    // Not recorded in the process state, so no other bind finds this browser and it ends with its
    // last holder.
    return std::make_shared<ComputerBrowser>(config);
}

}  // namespace

Common::Error InitializeClient() {
    try {
        // The browser is started before ClientLock is taken. On a repeated call this is the
        // browser already held, and the swap changes nothing.
        std::shared_ptr<ComputerBrowser> browser = StartComputerBrowser();
        {
            std::lock_guard<std::mutex> held(State().ClientLock);
            State().ClientBrowser.swap(browser);
        }
        Connectivity::InstallPacketProcessorHolder();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Success;
}

Common::Error ShutdownClient() {
    try {
        // Goes first so that new binds are refused before the browser is let go. The packet
        // processor holder is removed last, after the browser's threads have ended if this was its
        // last holder.
        Shutdown();
        std::shared_ptr<ComputerBrowser> browser;
        {
            std::lock_guard<std::mutex> held(State().ClientLock);
            State().ClientBrowser.swap(browser);
        }
        // The browser's threads end here when this was its last holder.
        browser.reset();
        Connectivity::RemovePacketProcessorHolder();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Success;
}

void Shutdown() {
    auto shutDown = std::make_shared<InvalidBinder>(
        Common::Error(ErrorBindingShutDown, u"Binding infrastructure is shut down.",
                      COMMON_LINE_TAG));
    std::lock_guard<std::mutex> held(State().ReplacementLock);
    // The first replacement stays, so calling this again has no further effect.
    if (!State().Replacement)
        State().Replacement = std::move(shutDown);
}

std::shared_ptr<ComputerBrowser> StartComputerBrowser() {
    // Held across the creation too; otherwise two threads that both found no live browser would
    // each make one.
    std::lock_guard<std::mutex> held(State().BrowserLock);
    // Once every holder has gone, the lock on the weak pointer yields null and a new browser is
    // made.
    if (std::shared_ptr<ComputerBrowser> live = State().Browser.lock())
        return live;
    auto browser = std::make_shared<ComputerBrowser>(GetBrowserConfig());
    State().Browser = browser;
    return browser;
}

const ComputerBrowserConfig& GetBrowserConfig() {
    // Without the multicast groups: the client reaches the hosts it is given and joins no group.
    static const ComputerBrowserConfig config = [] {
        ComputerBrowserConfig loaded;
        ComputerBrowserConfig::Load(loaded, false);
        return loaded;
    }();
    return config;
}

// Does not look at the replacement binder itself; BinderImpl::BindProcess does that before it gets
// here.
Common::Error CreateProcessAccessPoint(const std::string& pipeName,
                                       AccessPoint::StatusHandler* handler,
                                       std::unique_ptr<AccessPoint>& accessPoint) {
    return BindToProcess(pipeName, Common::Guid{}, handler, accessPoint);
}

Common::Error BinderImpl::Bind(const ConnectionTarget& target,
                               std::unique_ptr<ServiceBrowser>& browser) {
    // Looked up on each call and not when the binder is made, so a binder kept from before
    // Shutdown is refused too.
    if (std::shared_ptr<Binder> replacement = GetReplacement())
        return replacement->Bind(target, browser);
    return DoBind(target, browser);
}

Common::Error BinderImpl::BindLocal(std::unique_ptr<ServiceBrowser>& browser) {
    if (std::shared_ptr<Binder> replacement = GetReplacement())
        return replacement->BindLocal(browser);
    return DoBindLocal(browser);
}

Common::Error BinderImpl::BindProcess(const std::string& pipeName,
                                      AccessPoint::StatusHandler* handler,
                                      std::unique_ptr<AccessPoint>& accessPoint) {
    if (std::shared_ptr<Binder> replacement = GetReplacement())
        return replacement->BindProcess(pipeName, handler, accessPoint);
    return DoBindProcess(pipeName, handler, accessPoint);
}

Common::Error BinderImpl::DoBind(const ConnectionTarget& target,
                                 std::unique_ptr<ServiceBrowser>& browser) {
    try {
        const ConnectionTarget split = SplitHostPort(target);
        // The session checker's interval belongs to a whole browser, so a target with its own
        // interval cannot use the shared one.
        std::shared_ptr<ComputerBrowser> computers =
            split.DeadSessionInterval == 0 ? StartComputerBrowser()
                                           : MakePrivateBrowser(split.DeadSessionInterval);
        browser = std::make_unique<ServiceBrowserImpl>(std::move(computers), split);
    } catch (const Common::Error& error) {
        // A port out of range and a browser that failed to start both arrive here. The cause stays
        // attached as the sub-error, where a search through the chain, such as
        // IsConnectivityError, can find it.
        Common::Error failure(ErrorRemoteBinding,
                              u"Failed to create a remote binding while obtaining the service "
                              u"browser.",
                              COMMON_LINE_TAG);
        failure.SetSubError(error);
        return failure;
    }
    return Common::Success;
}

Common::Error BinderImpl::DoBindLocal(std::unique_ptr<ServiceBrowser>& browser) {
    CreateLocalServiceBrowser(browser);
    return Common::Success;
}

Common::Error BinderImpl::DoBindProcess(const std::string& pipeName,
                                        AccessPoint::StatusHandler* handler,
                                        std::unique_ptr<AccessPoint>& accessPoint) {
    return CreateProcessAccessPoint(pipeName, handler, accessPoint);
}

// Binders hold no shutdown state of their own, so each caller can have a new one and all of them
// still follow the same replacement.
std::unique_ptr<Binder> NewBinder() { return std::make_unique<BinderImpl>(); }

// Applies to private browsers made from now on; those that exist keep their clock, and an empty
// maker brings back the null clock.
void Detail::SetDeadSessionClockMaker(
    std::function<std::unique_ptr<Network::AborterClock>()> maker) {
    std::lock_guard<std::mutex> held(State().ClockLock);
    State().ClockMaker = std::move(maker);
}

}  // namespace Binding
