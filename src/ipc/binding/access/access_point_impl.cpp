#include "ipc/binding/access/access_point_impl.h"

#include "common/error_params.h"
#include "common/format.h"
#include "common/guid.h"
#include "common/peer_text.h"
#include "ipc/binding/access/connect_utils.h"
#include "ipc/binding/calls/request.h"
#include "ipc/binding/calls/rtm_metadata.h"
#include "ipc/binding/calls/service_calls_manager.h"
#include "ipc/binding/calls/service_manager.h"
#include "network/socket/connect_wait.h"

#include <algorithm>
#include <chrono>

namespace Binding {
namespace {

std::atomic<uint64_t> AccessPointCounter{0};

constexpr uint32_t DefaultHandshakeWaitMs = 300000;
std::atomic<uint32_t> HandshakeWaitMs{DefaultHandshakeWaitMs};

constexpr uint32_t ServiceManagerInterface = 221;
constexpr uint32_t ServiceCallsManagerInterface = 198;
// The service-calls-manager version from which a client session can be registered.
constexpr uint32_t SessionVersion = 4;

Common::Error VersionNotSupported() {
    Common::Error error(ErrorNotConnected, u"Failed to establish connection.",
                        COMMON_LINE_TAG);
    error.SetSubError(Common::Error(ErrorVersionNotSupported,
                                    u"Remote connectivity version is not supported",
                                    COMMON_LINE_TAG));
    return error;
}

std::u16string GuidText16(const Common::Guid& guid) {
    const std::string text = Common::GuidToText(guid);
    return std::u16string(text.begin(), text.end());
}

// The wait for the peer's client information: its own bound, cut to what is left of the
// calling thread's connect deadline (rounded up, so that the deadline has passed when the wait
// ends unanswered).
uint32_t HandshakeWaitWithinDeadline() {
    const uint32_t own = HandshakeWaitMs.load();
    const auto deadline = Network::ConnectBudget::Deadline();
    if (deadline == std::chrono::steady_clock::time_point::max())
        return own;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    const int64_t leftMs =
        std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return uint32_t(std::min<int64_t>(own, leftMs));
}

}  // namespace

uint64_t NextAccessPointID() { return AccessPointCounter.fetch_add(1) + 1; }

void Detail::SetHandshakeWaitMs(uint32_t milliseconds) {
    HandshakeWaitMs = milliseconds ? milliseconds : DefaultHandshakeWaitMs;
}

// What the connection calls back: reaches the access point through a weak reference, since its
// notifications come from the receive thread and may outlive the access point. Its lock guards
// the status handler pointer and is held while the handler is told, so that closing the access
// point waits for a notice in flight and no notice follows it: the handler may go right after.
class AccessPointImpl::WrapAccessPointHandler final : public Connectivity::ConnectionStatusHandler {
public:
    WrapAccessPointHandler(std::weak_ptr<AccessPointImpl> owner, StatusHandler* handler,
                           AccessPoint* outer)
        : Owner(std::move(owner)), Handler(handler), Outer(outer) {}

    void OnDisconnect(Connectivity::Connection&) override {
        std::shared_ptr<AccessPointImpl> owner = Owner.lock();
        if (!owner)
            return;
        owner->OnConnectionLost(true);
        TellDisconnected();
    }

    void OnError(Connectivity::Connection&, const Common::Error& error) override {
        std::shared_ptr<AccessPointImpl> owner = Owner.lock();
        if (!owner)
            return;
        owner->OnConnectionLost(false, &error);
        MutexLock held(Lock);
        if (Handler)
            Handler->OnConnectionError(*Outer, error);
    }

    void OnConnectionInfo(Connectivity::Connection&,
                          const Connectivity::ConnectionInfo& info) override {
        if (std::shared_ptr<AccessPointImpl> owner = Owner.lock())
            owner->SetConnectivityVersion(info.RemoteMinVersion, info.RemoteVersion);
    }

    // Tells the handler of the end of the connection, at most once; the handler hears nothing
    // after.
    void TellDisconnected() {
        MutexLock held(Lock);
        if (StatusHandler* handler = std::exchange(Handler, nullptr))
            handler->OnDisconnected(*Outer);
    }

private:
    const std::weak_ptr<AccessPointImpl> Owner;
    ::Mutex Lock;
    StatusHandler* Handler;
    AccessPoint* const Outer;
};

AccessPointImpl::AccessPointImpl(uint32_t serviceId, std::unique_ptr<Connector::Base> connector,
                                 StatusHandler* handler)
    : Connects(std::move(connector)),
      Handler(handler),
      ID(NextAccessPointID()),
      ServiceID(serviceId),
      Interfaces(std::make_shared<InterfaceList>()) {
    // A previous-generation peer speaks connectivity version 1 and sends no version of its own.
    if (Connects->GetConnectionInfo().ProtocolVersion < 2) {
        ConnectivityVersion = 1;
        Factory = Communication::CreateConversationFactory(1);
    }
}

AccessPointImpl::~AccessPointImpl() {
    ResetConnection();
    Connects->MarkConnectionLost();
}

uint8_t AccessPointImpl::GetConnectivityVersion() {
    std::lock_guard<std::mutex> held(StateLock);
    return ConnectivityVersion;
}

std::shared_ptr<AccessPoint> AccessPointImpl::Unowned() {
    return std::shared_ptr<AccessPoint>(static_cast<AccessPoint*>(this), [](AccessPoint*) {});
}

void AccessPointImpl::Connect(const Common::Guid* clientSession) {
    // Signalled when the peer's connectivity version arrives or the connection ends; it exists
    // only while this call waits for it, so a late notification finds it gone.
    std::shared_ptr<::Event> handshake;
    {
        std::lock_guard<std::mutex> held(StateLock);
        if (ConnectivityVersion == Connectivity::CONNECTIVITY_VERSION_UNKNOWN) {
            handshake = std::make_shared<::Event>(true, false);
            HandshakeEnded = handshake;
        }
    }
    CredentialsProvider* provider = Handler ? Handler->GetCredentialsProvider() : nullptr;
    SecurityContext* context = Handler ? Handler->GetSecurityContext() : nullptr;
    ResetConnection();

    for (int started = 0;;) {
        {
            MutexLock held(ConnectionLock);
            if (Connection)
                break;
        }
        const bool attemptLeft = ++started < 2;
        std::unique_ptr<Connectivity::Connection> fresh;
        Common::Error error = Connects->Connect(fresh, provider, context);
        if (!error.IsSuccess())
            throw error;
        ResetConnection();
        Wrapper = std::make_unique<WrapAccessPointHandler>(weak_from_this(), Handler, Outer);
        Connectivity::Connection* opened = fresh.get();
        {
            MutexLock held(ConnectionLock);
            Connection = std::move(fresh);
        }
        opened->SetStatusHandler(Wrapper.get());
        opened->StartReceiving();

        // The peer's client information is a step of the connect: it waits no longer than
        // the connect's shared deadline, and a wait it cut short is named as that deadline.
        if (handshake && !handshake->TimedWait(HandshakeWaitWithinDeadline()))
            throw Network::ConnectBudget::NameSpent(Common::Error(
                ErrorHandshakeTimeout,
                Common::FormatPlaceholders(
                    Common::LocalizeMessage(
                        u"Connection to {0} is refused due to a handshake timeout."),
                    GetServiceDisplayName(ServiceID)),
                COMMON_LINE_TAG));
        {
            std::lock_guard<std::mutex> held(StateLock);
            // A connection that ended before the peer named its version says why; only a peer
            // that answered without one has no supported version.
            if (ConnectivityVersion == Connectivity::CONNECTIVITY_VERSION_UNKNOWN)
                StoredError = EndedInHandshake.IsSuccess() ? VersionNotSupported()
                                                           : EndedInHandshake;
            if (!StoredError.IsSuccess())
                throw Common::Error(StoredError);
        }
        if (!ConnectOnce(clientSession, attemptLeft, provider))
            continue;
        if (!attemptLeft)
            break;
    }
    Connected = true;
}

bool AccessPointImpl::ConnectOnce(const Common::Guid* clientSession, bool attemptLeft,
                                  CredentialsProvider* provider) {
    Interfaces->clear();
    if (Connects->GetConnectionInfo().ProtocolVersion < 2) {
        // A service without a built-in schema keeps an empty list.
        GetRTMSchema(ServiceID, *Interfaces);
    } else {
        const ServiceManagement::InterfaceInfo serviceManager{ServiceManagerInterface, 1, 1, 0};
        Interfaces->push_back(serviceManager);
        std::vector<ServiceManagement::InterfaceInfo> received;
        Common::Error error =
            ServiceManagement::ServiceManager_Proxy(Unowned()).GetServiceSchema(received);
        if (!error.IsSuccess()) {
            OnAttemptFailure(error, attemptLeft, provider);
            return false;
        }
        received.push_back(serviceManager);
        Interfaces->swap(received);
        uint32_t version = 0, minVersion = 0;
        if (GetInterfaceInfo(ServiceCallsManagerInterface, version, minVersion).IsSuccess())
            ServiceCallsManagerVersion = version;
        else
            Interfaces->push_back({ServiceCallsManagerInterface, 1, 1, 0});
    }

    Core::ServiceCallsManager_Proxy calls(Unowned());
    if (clientSession && *clientSession != Common::Guid{} &&
        ServiceCallsManagerVersion >= SessionVersion) {
        Common::Error error = calls.SetClientSessionID(*clientSession);
        if (!error.IsSuccess()) {
            OnAttemptFailure(error, attemptLeft, provider);
            return false;
        }
        ClientSessionID = *clientSession;
        HasSession = true;
    }
    Common::Error error = calls.GetConnectedUserInfo(User);
    if (!error.IsSuccess())
        OnAttemptFailure(error, attemptLeft, provider);  // the attempt goes on with the list
    Core::AccessControlList acl;
    error = calls.GetAcl(acl);
    if (error.IsSuccess())
        Acl = std::move(acl);
    else if (!attemptLeft)
        throw error;
    return true;
}

void AccessPointImpl::OnAttemptFailure(const Common::Error& error, bool attemptLeft,
                                       CredentialsProvider* provider) {
    if (!attemptLeft)
        throw error;
    Common::Error processed = ProcessRequestError(error, provider);
    if (!processed.IsSuccess())
        throw processed;
}

Common::Error AccessPointImpl::ProcessRequestError(const Common::Error& error,
                                                   CredentialsProvider* provider) {
    const Connector::ConnectionInfo info = Connects->GetConnectionInfo();
    ResetConnection();
    // Only a refusal of the credentials, when none were given, is worth asking the provider: the
    // peer's, in its answer.
    if (!Connects->HasNoCredentials() || !provider ||
        Common::FindPeerRecord(error, ErrorCredentialsRefused).IsSuccess())
        return error;
    Common::String user, password;
    if (!provider->GetCredentials(info.HostName, user, password))
        return Common::Error(ErrorCredentialsDeclined, COMMON_LINE_TAG);
    Connects->SetCredentials(user, password);
    return Common::Success;
}

void AccessPointImpl::SetConnectivityVersion(uint8_t minimum, uint8_t remote) {
    std::shared_ptr<::Event> known;
    {
        std::lock_guard<std::mutex> held(StateLock);
        if (minimum > Connectivity::CurrentConnectivityVersion)
            StoredError = VersionNotSupported();
        // A peer that names no version leaves it unknown, which fails the handshake.
        ConnectivityVersion = std::min(remote, Connectivity::CurrentConnectivityVersion);
        if (ConnectivityVersion != Connectivity::CONNECTIVITY_VERSION_UNKNOWN)
            Factory = Communication::CreateConversationFactory(ConnectivityVersion);
        known = HandshakeEnded.lock();
    }
    if (known)
        known->Set();
}

void AccessPointImpl::OnConnectionLost(bool clearConnected, const Common::Error* cause) {
    if (clearConnected)
        Connected = false;
    Connects->MarkConnectionLost();
    ResetConnection();
    std::shared_ptr<::Event> waiting;
    {
        std::lock_guard<std::mutex> held(StateLock);
        waiting = HandshakeEnded.lock();
        if (waiting && ConnectivityVersion == Connectivity::CONNECTIVITY_VERSION_UNKNOWN &&
            EndedInHandshake.IsSuccess()) {
            Common::Error ended(ErrorNotConnected, u"Failed to establish connection.",
                                COMMON_LINE_TAG);
            Common::Error lost(ErrorConnectivity,
                               u"The connection was closed during the hand-shake.",
                               COMMON_LINE_TAG);
            if (cause)
                lost.SetSubError(*cause);
            EndedInHandshake = ended.SetSubError(lost);
        }
    }
    if (waiting)
        waiting->Set();
}

void AccessPointImpl::ResetConnection() {
    std::unique_ptr<Connectivity::Connection> old;
    {
        MutexLock held(ConnectionLock);
        old = std::move(Connection);
    }
    // Waits for a notification the connection is running on another thread.
    if (old)
        old->SetStatusHandler(nullptr);
}

Common::Error AccessPointImpl::CreateJob(std::unique_ptr<Request>& request,
                                         std::unique_ptr<JobManagement::Job>& job) {
    if (!request)
        return Common::Error(ErrorEmptyRequest, COMMON_LINE_TAG);
    if (HasSession)
        request->SetParameter("ClientSessionID", GuidText16(ClientSessionID));
    std::shared_ptr<Communication::ConversationFactory> factory;
    {
        std::lock_guard<std::mutex> held(StateLock);
        factory = Factory;
    }
    job = Binding::CreateJob(std::move(request), Connects, std::move(factory), Interfaces);
    return Common::Success;
}

Common::Error AccessPointImpl::GetServiceSchema(
    std::vector<ServiceManagement::InterfaceInfo>& schema) {
    schema = *Interfaces;
    return Common::Success;
}

Common::Error AccessPointImpl::GetInterfaceInfo(uint32_t interfaceId, uint32_t& version,
                                                uint32_t& minVersion) {
    for (const auto& entry : *Interfaces)
        if (entry.ID == interfaceId) {
            version = entry.Version;
            minVersion = entry.MinVersion;
            return Common::Success;
        }
    // Shown to users (a previous-generation or unusable service lacks the interface): the
    // error says which one.
    const std::string digits = std::to_string(interfaceId);
    return Common::MakeParameterError(
        ErrorNoInterface,
        u"The service does not offer the component with ID '" +
            std::u16string(digits.begin(), digits.end()) + u"'.",
        COMMON_LINE_TAG, {Common::NumberParameter("ComponentID", interfaceId)});
}

std::unique_ptr<ServerRole> AccessPointImpl::CreateServerRole() {
    return std::make_unique<ClientAccessControl>(Acl);
}

void AccessPointImpl::Close() {
    HasSession = false;
    if (Connected && ServiceCallsManagerVersion >= SessionVersion &&
        ClientSessionID != Common::Guid{})
        Core::ServiceCallsManager_Proxy(Unowned()).ResetClientSessionID(ClientSessionID);
    if (Wrapper)
        Wrapper->TellDisconnected();
    Handler = nullptr;
}

void CreateAccessPoint(uint32_t serviceId, const Common::Guid* clientSession,
                       std::unique_ptr<Connector::Base> connector,
                       AccessPoint::StatusHandler* handler, std::unique_ptr<AccessPoint>& out) {
    out.reset();
    auto impl = std::make_shared<AccessPointImpl>(serviceId, std::move(connector), handler);
    auto proxy = std::make_unique<AccessPointImplProxy>(impl);
    impl->SetOuter(proxy.get());
    // A failure destroys the proxy, which closes the access point.
    impl->Connect(clientSession);
    out = std::move(proxy);
}

}  // namespace Binding
