/*
 * Lists and connects the services of one target machine, and makes access points over local pipes
 * without a browser. A remote connect resolves the host, finds the computer's identifier, hands
 * over credentials under a per-address guard, negotiates a protocol version and builds a
 * connector; the local functions replace all of that with a locally computed version and a pipe
 * connector. Both ways end in MakeAccessPoint. CheckLocalTarget runs before listing and connecting
 * because it may rewrite the host that the later steps read. Failures reach the caller as returned
 * Common::Error values, often with the underlying cause as sub-error.
 */
#include "ipc/binding/access/service_browser.h"

#include "common/text_utils.h"
#include "common/trace.h"
#include "connectivity/service_table.h"
#include "ipc/binding/access/access_point_impl.h"
#include "ipc/binding/access/connect.h"
#include "network/discovery/computer_browser.h"
#include "security/security_client.h"

#include <algorithm>

namespace Binding {
namespace {

constexpr uint32_t ErrorServiceUnavailable = 0x00030431;

// Each byte of the text as one code unit.
Common::String Widen(const std::string& text) {
    return Common::String(text.begin(), text.end());
}

// The options every connector of a browser gets: no name, the first flag set, and whether the
// calling thread's effective token is a privileged caller's.
Common::Error GetConnectionOptions(Connectivity::ConnectionInfo& options) {
    options = Connectivity::ConnectionInfo();
    options.Number = 1;
    // The token lookup reports failure by throwing. Catching it here lets both connect paths treat
    // it as an ordinary returned error, before any connector is made.
    try {
        options.PrivilegedCaller = Security::GetEffectiveToken(COMMON_LINE_TAG).HasPrivilegeBit3();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Success;
}

// Makes the access point over the connector and hands it to the caller, whose pointer changes
// only when it is made; the handler hears of it.
Common::Error MakeAccessPoint(uint16_t serviceId, const Common::Guid& connectSettings,
                              std::unique_ptr<Connector::Base> connector,
                              AccessPoint::StatusHandler* handler,
                              std::unique_ptr<AccessPoint>& accessPoint) {
    try {
        std::unique_ptr<AccessPoint> made;
        CreateAccessPoint(serviceId, &connectSettings, std::move(connector), handler, made);
        accessPoint = std::move(made);
        // The handler is told after the pointer is stored, because it receives the object through
        // it. A Common::Error thrown by the handler is returned too, and accessPoint is already
        // filled then.
        if (handler)
            handler->OnConnected(*accessPoint);
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Success;
}

// The local roads: options, the local version, then the connector the creator makes.
Common::Error ConnectThroughCreator(
    uint16_t serviceId, const Common::Guid& connectSettings, AccessPoint::StatusHandler* handler,
    const std::function<std::unique_ptr<Connector::Base>(
        uint16_t, uint16_t, const Connectivity::ConnectionInfo&)>& create,
    std::unique_ptr<AccessPoint>& accessPoint) {
    Connectivity::ConnectionInfo options;
    Common::Error error = GetConnectionOptions(options);
    if (!error.IsSuccess())
        return error;
    uint16_t version = 0;
    error = GetLocalCommonVersion(serviceId, version);
    if (!error.IsSuccess())
        return error;
    std::unique_ptr<Connector::Base> connector;
    // The creator signals failure by throwing, which becomes a returned error here. It runs before
    // this function returns, so it may capture the caller's locals by reference.
    try {
        connector = create(serviceId, version, options);
    } catch (const Common::Error& thrown) {
        return thrown;
    }
    return MakeAccessPoint(serviceId, connectSettings, std::move(connector), handler, accessPoint);
}

}  // namespace

// Starts from the version reported for the service, or from 2 for service 46, which is not looked
// up, and caps it at the highest in the service table. Services 43 and 46 are then raised to at
// least 2, even above the table. A reported 5 with a table limit of 3 gives 3; for 43 a limit of 1
// still gives 2. On failure version is left unchanged.
Common::Error GetLocalCommonVersion(uint32_t serviceId, uint16_t& version) {
    uint16_t local = 2;
    if (serviceId != 46) {
        const Common::Error error = Connectivity::GetProtocolVersion(int(serviceId), local);
        if (!error.IsSuccess())
            return error;
    }
    unsigned index = 0;
    const Common::Error error = Connectivity::GetProtocolIndex(int(serviceId), index);
    if (!error.IsSuccess())
        return error;
    local = std::min(local, Connectivity::GetServiceTableRow(index).HighestProtocolVersion);
    if ((serviceId == 43 || serviceId == 46) && local < 2)
        local = 2;
    version = local;
    return Common::Success;
}

ServiceBrowserImpl::ServiceBrowserImpl(std::shared_ptr<ComputerBrowser> browser,
                                       const ConnectionTarget& target)
    : Browser(std::move(browser)), Target(target) {
    // HostText is built from the trimmed host before the scheme is split off and is not changed
    // afterwards, so it keeps what the caller wrote while Target.Host may lose its scheme or
    // become "localhost". Host "fe80::1" with port 8080 gives "[fe80::1]:8080"; without a port it
    // gets no brackets.
    Target.Host = Common::ToUtf8(Common::Trim(Common::FromUtf8(target.Host)));
    // An IPv6 address is written in brackets before its port.
    HostText = Target.Port != 0 && Target.Host.find(':') != std::string::npos
                   ? u"[" + Widen(Target.Host) + u"]"
                   : Widen(Target.Host);
    if (Target.Port != 0)
        HostText += u":" + Widen(std::to_string(Target.Port));
    try {
        Parts = SplitAddressScheme(Target.Host);
        if (!Parts.Address.empty())
            Target.Host = Parts.Address;
    } catch (const Common::Error& error) {
        // A host that cannot be split does not fail the construction: the error is only traced and
        // Target.Host stays as trimmed.
        Common::TraceError(4, error);
    }
}

// Returns a copy taken under the lock, since CheckLocalTarget may replace the host from another
// thread.
std::string ServiceBrowserImpl::GetHost() {
    MutexLock held(Lock);
    return Target.Host;
}

// Decides once whether the target is this machine. The lock is held across the lookup, so a second
// caller waits and then sees the final host and IsLocal.
void ServiceBrowserImpl::CheckLocalTarget() {
    MutexLock held(Lock);
    if (LocalChecked)
        return;
    // Set before the lookup, so a host whose lookup throws is not looked up again by later
    // operations.
    LocalChecked = true;
    try {
        if (Parts.Scheme.empty() && IsLocalConnect(Target.Host)) {
            IsLocal = true;
            Target.Host = "localhost";
        }
    } catch (const Common::Error&) {
        // A host that does not resolve stays as given; the operation reports it.
    }
}

// Opens the computer and passes it the target's credentials. The request borrows its strings from
// Target rather than owning copies. A null result means the computer could not be opened. The
// IOCTL result is not looked at, so callers test Bad() as well. Both callers hold the address
// guard around this call.
std::unique_ptr<i_dir> ServiceBrowserImpl::OpenComputer(ComputerIdentifier& identifier) {
    std::unique_ptr<i_dir> computer(Browser->OpenDir(&identifier));
    if (!computer)
        return computer;
    CredentialsRequest credentials;
    credentials.Code = CredentialsRequestCode;
    credentials.UserName = Target.UserName.c_str();
    credentials.Password = Target.Password.c_str();
    computer->IOCTL(&credentials);
    return computer;
}

// Does not run the local check, so it asks for the host as given unless an earlier listing or
// connect has already turned it into "localhost".
Common::Error ServiceBrowserImpl::GetRemoteName(Common::String& name) {
    std::unique_ptr<ComputerIdentifier> identifier =
        Browser->GetIdentifierByName(GetHost().c_str(), Target.Port);
    if (!identifier)
        return Common::Error(ErrorNoRemoteName, COMMON_LINE_TAG);
    name = identifier->GetComputerName();
    return Common::Success;
}

Common::Error ServiceBrowserImpl::GetServicesList(std::vector<uint16_t>& services) {
    CheckLocalTarget();
    // Cleared before anything can fail, so an error never leaves entries of an earlier listing
    // behind.
    services.clear();
    const std::string host = GetHost();
    std::unique_ptr<ComputerIdentifier> identifier =
        Browser->GetIdentifierByName(host.c_str(), Target.Port);
    if (!identifier)
        return Common::Error(ErrorNoComputer, COMMON_LINE_TAG);
    SocketAddress address;
    if (!identifier->GetAddress(address))
        return MakeServiceUnreachableError(COMMON_LINE_TAG, ErrorInvalidAddress, host, 0);
    // The guard is chosen by address, so listings and connects that reach the same machine share
    // it. It is held for the whole scan here, and the computer, declared after the lock, closes
    // before the lock is released.
    const std::shared_ptr<::Mutex> guard = Detail::CompIdentGuards::Acquire(address);
    MutexLock guarded(*guard);
    const std::unique_ptr<i_dir> computer = OpenComputer(*identifier);
    if (!computer || computer->Bad())
        return Common::Error(ErrorNoComputer, COMMON_LINE_TAG);
    // Probes the table's services in table order. One that does not connect is left out rather
    // than reported, so success with an empty list is possible. The certificate, null when the
    // target names none, has to be set before the probe that uses it.
    for (unsigned index = 0; index < Connectivity::ServiceCount; ++index) {
        const Connectivity::ServiceTableRow& row = Connectivity::GetServiceTableRow(index);
        const auto id = static_cast<uint16_t>(row.ComponentId);
        const auto certificate = Target.ProtocolCertificates.find(id);
        identifier->SetProtocolCertificate(
            id, certificate != Target.ProtocolCertificates.end() ? certificate->second : nullptr);
        uint16_t version = 0;
        if (identifier->ConnectProtocol(id, row.LowestProtocolVersion, row.HighestProtocolVersion,
                                        version))
            services.push_back(id);
    }
    return Common::Success;
}

Common::Error ServiceBrowserImpl::ConnectService(uint16_t serviceId,
                                                 AccessPoint::StatusHandler* handler,
                                                 std::unique_ptr<AccessPoint>& accessPoint,
                                                 const Common::Guid& connectSettings) {
    // Must come before LegacyConnectService, which reads the host and IsLocal that this call
    // settles.
    CheckLocalTarget();
    // No connector is registered for any protocol word.
    if (!Parts.Scheme.empty())
        return MakeServiceError(COMMON_LINE_TAG, ErrorUnknownProtocol, Widen(Parts.Scheme),
                                serviceId);
    return LegacyConnectService(serviceId, handler, accessPoint, connectSettings);
}

// Takes the full remote path: table row, preferred address, identifier, credentials, version,
// connector, access point. Each step returns early on failure, and accessPoint is handed on
// untouched until MakeAccessPoint.
Common::Error ServiceBrowserImpl::LegacyConnectService(uint16_t serviceId,
                                                       AccessPoint::StatusHandler* handler,
                                                       std::unique_ptr<AccessPoint>& accessPoint,
                                                       const Common::Guid& connectSettings) {
    unsigned index = 0;
    Common::Error error = Connectivity::GetProtocolIndex(serviceId, index);
    if (!error.IsSuccess())
        return error;
    const Connectivity::ServiceTableRow& row = Connectivity::GetServiceTableRow(index);
    const std::string host = GetHost();
    SocketAddress preferred;
    error = GetPreferredAddress(host, serviceId, preferred);
    if (!error.IsSuccess())
        return error;
    // A port above 16 bits would reach another port once cut to them.
    if (Target.Port > 0xFFFF)
        return MakeServiceError(COMMON_LINE_TAG, ErrorInvalidAddress,
                                u"Port " + Widen(std::to_string(Target.Port)) +
                                    u" is outside 1-65535.",
                                serviceId);
    // Port 0 means the target names none, and the preferred address keeps its own. The check above
    // makes the cast lossless: 70000 would otherwise turn into 4464.
    if (Target.Port != 0)
        preferred.SetPort(static_cast<uint16_t>(Target.Port));
    Common::Error unanswered;
    std::shared_ptr<ComputerIdentifier> identifier =
        Browser->GetIdentifierByAddress(preferred, unanswered);
    if (!identifier) {
        // The browse query's failure says why: refused, closed, silent or another protocol.
        Common::Error unreachable =
            MakeServiceUnreachableError(COMMON_LINE_TAG, ErrorNoIdentifier, host, serviceId);
        // Attached only when the browser reported a cause, so the error chain never holds a
        // success record.
        if (!unanswered.IsSuccess())
            unreachable.SetSubError(unanswered);
        return unreachable;
    }
    SocketAddress address;
    // The guard is keyed by the identifier's own address, as in GetServicesList, and not by the
    // preferred address computed above.
    if (!identifier->GetAddress(address))
        return MakeServiceUnreachableError(COMMON_LINE_TAG, ErrorInvalidAddress, host, serviceId);
    const std::shared_ptr<::Mutex> guard = Detail::CompIdentGuards::Acquire(address);
    {
        // The guard is held while the computer takes the credentials; the connector takes it
        // again for each connection it makes.
        MutexLock guarded(*guard);
        const std::unique_ptr<i_dir> computer = OpenComputer(*identifier);
        if (!computer)
            return MakeServiceConnectionError(COMMON_LINE_TAG, ErrorNotConnected, host,
                                              serviceId);
        // The computer was opened but is unusable. Its last error becomes the cause and has to be
        // taken here, while the object still exists.
        if (computer->Bad())
            return MakeServiceError(COMMON_LINE_TAG, ErrorNotConnected,
                                    u"Failed to connect to the machine with the specified "
                                    u"credentials.",
                                    serviceId)
                .SetSubError(computer->TakeLastError());
        // Certificate and connect flags go onto the identifier before ConnectProtocol below, which
        // works on that same identifier. Only the lowest bit of Target.Flags is used here.
        const auto certificate = Target.ProtocolCertificates.find(serviceId);
        identifier->SetProtocolCertificate(
            serviceId,
            certificate != Target.ProtocolCertificates.end() ? certificate->second : nullptr);
        identifier->SetConnectFlags((Target.Flags & 1u) != 0);
    }
    Connectivity::ConnectionInfo options;
    error = GetConnectionOptions(options);
    if (!error.IsSuccess())
        return error;
    uint16_t version = 0;
    // Negotiates a version between the table's lowest and highest, and the result goes on to the
    // connector. The call gives just true or false, so the cause is composed here.
    if (!identifier->ConnectProtocol(serviceId, row.LowestProtocolVersion,
                                     row.HighestProtocolVersion, version))
        return MakeServiceError(COMMON_LINE_TAG, ErrorNotConnected,
                                u"Failed to establish connection.", serviceId)
            .SetSubError(Common::Error(ErrorServiceUnavailable,
                                       u"The required service is unavailable on the remote "
                                       u"machine.",
                                       COMMON_LINE_TAG));
    std::unique_ptr<Connector::Base> connector;
    try {
        // Browser, identifier and guard go in as shared pointers, so the connector can keep them
        // beyond this call and lock the same guard for later connections. The lock taken above was
        // released at the end of its block.
        connector = CreateAgentConnector(HostText, serviceId, version, IsLocal, Browser,
                                         identifier, guard, Target.UserName, Target.Password,
                                         options);
    } catch (const Common::Error& thrown) {
        return thrown;
    }
    return MakeAccessPoint(serviceId, connectSettings, std::move(connector), handler, accessPoint);
}

// Needs no identifier, credentials or negotiation: the version comes from GetLocalCommonVersion
// and the pipe connector is made from the service id.
Common::Error ConnectLocalService(uint16_t serviceId, const Common::Guid& connectSettings,
                                  AccessPoint::StatusHandler* handler,
                                  std::unique_ptr<AccessPoint>& accessPoint) {
    return ConnectThroughCreator(
        serviceId, connectSettings, handler,
        [](uint16_t id, uint16_t version, const Connectivity::ConnectionInfo& options) {
            return CreateServicePipeConnector(u"localhost", id, version, options);
        },
        accessPoint);
}

Common::Error BindToProcess(const std::string& pipeName, const Common::Guid& connectSettings,
                            AccessPoint::StatusHandler* handler,
                            std::unique_ptr<AccessPoint>& accessPoint) {
    // The service is fixed at 43, so the version passed on is at least 2. The creator ignores the
    // id because the pipe name alone selects the process, and capturing that name by reference
    // holds since the creator runs within this call.
    return ConnectThroughCreator(
        43, connectSettings, handler,
        [&pipeName](uint16_t, uint16_t version, const Connectivity::ConnectionInfo& options) {
            return CreateProcessPipeConnector(pipeName, version, options);
        },
        accessPoint);
}

}  // namespace Binding
