// The pipe and agent connectors over their shared base, the computer guards, and the service
// tables they word their failures with.
#include "ipc/binding/access/connect.h"

#include "common/assertion.h"
#include "common/critical_section.h"
#include "common/peer_text.h"
#include "common/trace.h"
#include "file/dir.h"
#include "ipc/binding/access/callbacks.h"
#include "network/discovery/computer_browser.h"
#include "ipc/binding/access/connect_utils.h"
#include "ipc/binding/calls/rtm_metadata.h"
#include "network/tls/certificate.h"
#include "network/session/connection.h"
#include "network/session/session.h"
#include "security/security_client.h"

#include <atomic>
#include <mutex>

namespace Binding {

namespace {

// ---- the service tables ------------------------------------------------------------------

struct ServiceMessages {
    const char16_t* LocalFailure;
    const char16_t* Lost;
};

// The row order is tied to the indexes in MessagesOf, and the last row also to NoAgentMessage, so
// a new row has to go in together with changes there.
const ServiceMessages ServiceMessageTable[] = {
    {u"Failed to establish the local connection with Corvane Managed Machine Service. Ensure "
     u"that the service is installed and its status is Started.",
     u"Connection to the specified Corvane Managed Machine Service has been lost."},
    {u"Failed to establish the local connection with Corvane Brightmoor Management Server "
     u"Service. Ensure that the service is installed and its status is Started.",
     u"Connection to the specified Corvane Brightmoor Management Server Service has been lost."},
    {u"Failed to establish the local connection with Corvane Storage Node Service. Ensure that "
     u"the service is installed and its status is Started.",
     u"Connection to the specified Corvane Storage Node Service has been lost."},
    {u"Failed to establish the local connection with Corvane Removable Storage Manager Service. "
     u"Ensure that the service is installed and its status is Started.",
     u"Connection to the specified Corvane Removable Storage Manager Service has been lost."},
    {u"Cannot establish connection. Ensure that the agent is installed on the machine. Also, "
     u"check the configuration of the machine's firewall.",
     u"Connection has been lost."},
};

// Picks the wording by service: 35 gets row 0 and 33 gets row 1, so the rows do not follow the
// numeric order. A service without a row of its own, such as 43 or 49, gets the general agent
// wording of row 4.
const ServiceMessages& MessagesOf(uint32_t serviceId) {
    switch (serviceId) {
    case 35:
        return ServiceMessageTable[0];
    case 33:
        return ServiceMessageTable[1];
    case 34:
        return ServiceMessageTable[2];
    case 45:
        return ServiceMessageTable[3];
    default:
        return ServiceMessageTable[4];
    }
}

// The agent's wording, also when the browser cannot open the computer.
const char16_t* const NoAgentMessage = ServiceMessageTable[4].LocalFailure;
const char16_t* const FailedToConnect = u"Failed to establish connection.";

// ---- the packet-connection seam ----------------------------------------------------------

std::mutex MakerLock;
// Empty unless a maker was set, in which case it replaces the normal packet connection for pipe
// and agent connectors alike.
Detail::PacketConnectionMaker Maker;

// Takes over the stream whichever way the connection is made. The maker is copied under the lock
// and called outside it, because a connection may take long and a maker that called
// SetPacketConnectionMaker would otherwise block on a mutex its own thread holds.
Common::Error MakePacketConnection(std::unique_ptr<Network::StreamSocket> stream,
                                   const Connectivity::ConnectionInfo& options,
                                   std::unique_ptr<Connectivity::Connection>& connection) {
    Detail::PacketConnectionMaker maker;
    {
        std::lock_guard<std::mutex> held(MakerLock);
        maker = Maker;
    }
    if (maker)
        return maker(std::move(stream), options, connection);
    return Connectivity::CreateStreamSocketConnection(std::move(stream), options, connection);
}

// The tag comes from the caller, so the error names the place that failed and not this helper.
Common::Error ServiceError(Common::LineTag tag, uint32_t code, const char16_t* message,
                           uint32_t serviceId) {
    return MakeServiceError(tag, code, Common::LocalizeMessage(message), serviceId);
}

// ---- the base of the pipe and agent connectors -------------------------------------------

class BaseConnector : public Connector::Base {
public:
    BaseConnector(const Common::String& host, uint32_t serviceId, uint32_t protocolVersion,
                  const Common::String& userName, const Common::String& password,
                  const Connectivity::ConnectionInfo& options)
        : HostName(host),
          ServiceID(serviceId),
          ProtocolVersion(protocolVersion),
          Options(options),
          UserName(userName),
          Password(password) {}

    // Checks the lost mark once, before the derived connector starts; a loss marked while
    // DoConnect runs does not interrupt that attempt. Nothing sets the mark back, so after
    // MarkConnectionLost each later call fails here with the service's lost wording.
    Common::Error Connect(std::unique_ptr<Connectivity::Connection>& connection,
                          CredentialsProvider* provider, SecurityContext* context) override {
        if (Lost.load() == 1)
            return ServiceError(COMMON_LINE_TAG, ErrorConnectionLost,
                                GetConnectionLostMessage(ServiceID).c_str(), ServiceID);
        return DoConnect(connection, provider, context);
    }
    void MarkConnectionLost() override {
        // Moves the mark from 0 to 1; when it is 1 already the exchange does nothing, so repeated
        // calls are harmless.
        uint64_t expected = 0;
        Lost.compare_exchange_strong(expected, 1);
    }
    // Both must be empty: a user name with an empty password counts as having credentials.
    bool HasNoCredentials() override {
        std::lock_guard<std::mutex> held(CredentialsLock);
        return UserName.empty() && Password.empty();
    }
    // Both values change under one lock, so a connecting thread cannot pair the new user name with
    // the old password.
    void SetCredentials(const Common::String& user, const Common::String& password) override {
        std::lock_guard<std::mutex> held(CredentialsLock);
        UserName = user;
        Password = password;
    }

protected:
    virtual Common::Error DoConnect(std::unique_ptr<Connectivity::Connection>& connection,
                                    CredentialsProvider* provider, SecurityContext* context) = 0;

    // Hands out a matching pair as copies, which lets the caller spend time on the network or in a
    // provider without holding CredentialsLock.
    void CopyCredentials(Common::String& user, Common::String& password) {
        std::lock_guard<std::mutex> held(CredentialsLock);
        user = UserName;
        password = Password;
    }

    const Common::String HostName;
    const uint32_t ServiceID;
    // Fixed at construction like the host and the service, so connecting threads read these
    // without a lock.
    const uint32_t ProtocolVersion;
    const Connectivity::ConnectionInfo Options;
    // Guards UserName and Password, which connecting threads read while others replace them.
    std::mutex CredentialsLock;
    Common::String UserName;
    Common::String Password;
    // 0 while usable, 1 once lost. Atomic, so marking the loss need not wait for a connect in
    // progress.
    std::atomic<uint64_t> Lost{0};
};

// ---- the pipe connector ------------------------------------------------------------------

class PipeConnector final : public BaseConnector {
public:
    // A given pipe name takes precedence over the service's own pipe; the service still decides
    // the wording of failures.
    PipeConnector(const Common::String& host, uint32_t serviceId, uint32_t protocolVersion,
                  const Common::String& userName, const Common::String& password,
                  const Connectivity::ConnectionInfo& options, const std::string& pipeName)
        : BaseConnector(host, serviceId, protocolVersion, userName, password, options),
          PipeName(pipeName) {}

    // The connection runs on a channel of the session, so it is let go before the session.
    ~PipeConnector() override {
        SessionConnection.reset();
        CachedSession.reset();
    }

    Connector::ConnectionInfo GetConnectionInfo() override {
        Connector::ConnectionInfo info;
        info.IsLocal = true;
        // Set before the list is read, so it stays the answer when the list is empty or cannot be
        // read. That failure is traced and not reported, since a missing address does not stop a
        // pipe from working.
        info.Address = u"localhost";
        try {
            const std::vector<std::string>& local = GetLocalAddresses();
            if (!local.empty())
                info.Address = Common::FromUtf8(local.front().c_str());
        } catch (const Common::Error& error) {
            Common::TraceError(1, error);
        }
        info.HostName = HostName;
        info.ProtocolVersion = ProtocolVersion;
        return info;
    }

    // Drops the cached session only when the credentials differ. With the same user name and
    // password the session stays, and the next connect opens another channel on it.
    // CredentialsLock is released before SessionLock is taken, so the two are not held together
    // here.
    void SetCredentials(const Common::String& user, const Common::String& password) override {
        bool changed;
        {
            std::lock_guard<std::mutex> held(CredentialsLock);
            changed = user != UserName || password != Password;
        }
        if (changed) {
            // The next pass opens the pipe anew; connections made on the old session keep it.
            std::shared_ptr<Network::Session> dropped;
            // Both locals are declared outside the locked block, so the old connection and session
            // are torn down after SessionLock is free. Being declared second, the connection is
            // destroyed first, before the session it runs on.
            std::unique_ptr<Connectivity::Connection> droppedConnection;
            {
                ::MutexLock held(SessionLock);
                dropped = std::move(CachedSession);
                droppedConnection = std::move(SessionConnection);
            }
        }
        BaseConnector::SetCredentials(user, password);
    }

protected:
    // Each pass takes the cached session or makes one, opens a channel on it and builds the
    // caller's connection. The loop ends on success, when there is no provider, when the failure
    // holds no ErrorAuthenticationFailed record, or when the provider declines. There is no limit
    // on the passes: a provider that keeps answering keeps the loop going as long as
    // authentication is refused.
    Common::Error DoConnect(std::unique_ptr<Connectivity::Connection>& connection,
                            CredentialsProvider* provider, SecurityContext*) override {
        for (;;) {
            Common::Error result;
            std::shared_ptr<Network::Session> session;
            {
                ::MutexLock held(SessionLock);
                // SessionLock stays held while a session is made, so of two threads that find no
                // session one opens the pipe and the other waits, then uses the cached result.
                if (CachedSession)
                    session = CachedSession;
                else
                    result = AcquireSession(session);
            }
            if (result.IsSuccess()) {
                // The caller gets a channel of its own. On a new session this is the second one,
                // as AcquireSession has already used the first for SessionConnection.
                std::unique_ptr<Network::StreamSocket> channel =
                    session->OpenChannel(nullptr, 0, true);
                if (!channel)
                    result = NoChannel(COMMON_LINE_TAG);
                else
                    result = MakePacketConnection(std::move(channel), Options, connection);
            }
            // Lets go of this thread's reference before the provider is asked, so that a session
            // dropped by SetCredentials is not kept alive from here.
            session.reset();
            if (result.IsSuccess() || provider == nullptr ||
                Common::FindOwnRecord(result, ErrorAuthenticationFailed).IsSuccess())
                return result;
            // Refused: the provider may offer other credentials; the same ones retry on the
            // cached session, others on a new one.
            Common::String user;
            Common::String password;
            // The provider receives the current pair and may change it in place. If it declines,
            // the caller gets the refusal that led to the question, not a new error.
            CopyCredentials(user, password);
            if (!provider->GetCredentials(u"localhost", user, password))
                return result;
            SetCredentials(user, password);
        }
    }

private:
    static Common::Error NoChannel(Common::LineTag tag) {
        return Common::Error(ErrorNoChannel,
                             Common::LocalizeMessage(u"Failed to create the channel."), tag);
    }

    // Under SessionLock: opens the pipe under the calling thread's token, makes the session and
    // the packet connection of its first channel, and caches them only when all succeeded.
    Common::Error AcquireSession(std::shared_ptr<Network::Session>& session) {
        Security::TokenSource token;
        try {
            // The token is that of the thread which happens to make the session; later connects on
            // the cached session do not open the pipe again and so do not look at their own token.
            token.Assign(Security::GetEffectiveToken(COMMON_LINE_TAG));
        } catch (const Common::Error& error) {
            return ServiceError(COMMON_LINE_TAG, ErrorNotConnected, FailedToConnect, ServiceID)
                .SetSubError(error);
        }
        // For example, service 34 without a given name uses "local_ss_pipe", while service 43
        // without one has no pipe and ends with ErrorNoServiceRoute.
        const char* pipe = PipeName.empty() ? GetServicePipeName(ServiceID) : PipeName.c_str();
        if (pipe == nullptr)
            return Common::Error(ErrorNoServiceRoute, COMMON_LINE_TAG);
        std::unique_ptr<Network::StreamSocket> stream;
        const Common::Error local =
            Connectivity::CreateLocalConnection(pipe, token.GetToken(), stream);
        // The service's own wording tells the user to check that the service is started; the cause
        // from the pipe travels as the sub-error.
        if (!local.IsSuccess())
            return ServiceError(COMMON_LINE_TAG, ErrorNotConnected,
                                GetLocalConnectionFailureMessage(ServiceID).c_str(), ServiceID)
                .SetSubError(local);
        std::shared_ptr<Network::Session> created;
        try {
            // A thrown error is turned into a returned one here, because DoConnect reports
            // failures by value and its loop examines them.
            created = Network::CreateSession(std::move(stream), nullptr, nullptr,
                                             Network::CreateDefaultBufferAllocator());
        } catch (const Common::Error& error) {
            return NoChannel(COMMON_LINE_TAG).SetSubError(error);
        }
        std::unique_ptr<Network::StreamSocket> first =
            created ? created->OpenChannel(nullptr, 0, true) : nullptr;
        // Covers both a session that was not created and one that gave no channel.
        if (!first)
            return NoChannel(COMMON_LINE_TAG);
        std::unique_ptr<Connectivity::Connection> firstConnection;
        const Common::Error made = MakePacketConnection(std::move(first), Options, firstConnection);
        if (!made.IsSuccess())
            return made;
        // Stored last, after the steps that can fail, so an early return leaves the cache empty
        // and the next connect starts afresh. The session goes to the cache as a copy and then
        // moves to the caller, giving two holders.
        SessionConnection = std::move(firstConnection);
        CachedSession = created;
        session = std::move(created);
        return Common::Error();
    }

    const std::string PipeName;  // empty: the ServiceID's pipe
    ::Mutex SessionLock;         // CachedSession and SessionConnection
    std::shared_ptr<Network::Session> CachedSession;
    // Made on the session's first channel; lives as long as the session is cached.
    std::unique_ptr<Connectivity::Connection> SessionConnection;
};

// ---- the agent connector -----------------------------------------------------------------

// Gives the calling thread its suspended impersonation back, at the latest when it goes.
class ImpersonateScopeGuard : public Common::NonCopyable {
public:
    // An exception leaving a destructor would end the process, so a failed restore is traced
    // instead.
    ~ImpersonateScopeGuard() {
        try {
            Restore();
        } catch (const Common::Error& error) {
            Common::TraceError(4, error);
        }
    }
    // Ends the thread's impersonation, if any, keeping its token. Throws the security error.
    void Suspend() {
        // An empty token means the thread was not impersonating; the guard stays unarmed and
        // Restore does nothing.
        Security::TokenSource current = Security::GetImpersonationToken(COMMON_LINE_TAG);
        if (current.IsEmpty())
            return;
        // The guard is armed after the reset succeeded. If the reset throws, the thread's state
        // was not taken over and there is nothing to give back.
        Security::ResetImpersonation();
        Token = current;
        Armed = true;
    }
    // Throws the security error.
    void Restore() {
        // Acts at most once, so an explicit call followed by the destructor impersonates a single
        // time.
        if (!Armed || Restored || Token.IsEmpty())
            return;
        // Marked before the attempt: if Impersonate throws, the destructor does not try again.
        Restored = true;
        Security::Impersonate(Token.GetToken());
    }

private:
    bool Restored = false;
    bool Armed = false;
    Security::TokenSource Token;
};

// The provider is the calling thread's password callback while it lives.
class PasswordCallbackScope : public Common::NonCopyable {
public:
    // The handle is the constructing thread, so the object must be destroyed on that same thread
    // for the earlier callback to come back.
    explicit PasswordCallbackScope(CredentialsProvider* provider)
        : Handle(RegisterCallbackInfo(provider)) {}
    ~PasswordCallbackScope() { UnregisterCallbackInfo(Handle); }

private:
    CallbackHandle Handle;
};

// The process-wide default client authentication provider, in the form the computer
// connection takes.
class DefaultAuthProvider final : public ::ClientAuthProvider {
    // Passes calls on to a network-layer handler and belongs to whoever holds it until Release,
    // which ends both objects.
    class Handler final : public ::ClientAuthHandler {
    public:
        explicit Handler(Network::ClientAuthHandler* inner) : Inner(inner) {}
        uint32_t GetMaxTokenSize() override { return Inner->GetMaxTokenSize(); }
        uint32_t Step(const void* input, uint32_t inputSize, void* output,
                      uint32_t* outputSize) override {
            // The size goes both ways: the caller's value is passed in by reference and whatever
            // the inner handler leaves there is written back, whatever the status.
            unsigned size = *outputSize;
            const int status = Inner->Step(input, inputSize, output, size);
            *outputSize = size;
            // The cast keeps the bits, so a negative status such as -1 reaches the caller as
            // 0xFFFFFFFF.
            return static_cast<uint32_t>(status);
        }
        // Deletes this object, so it must have come from new, as in CreateHandler, and must not be
        // touched afterwards.
        void Release() override {
            Inner->Release();
            delete this;
        }

    private:
        Network::ClientAuthHandler* Inner;
    };

public:
    uint32_t GetMethods() override {
        return static_cast<uint32_t>(Network::GetDefaultClientAuthProvider().GetMethods());
    }
    ::ClientAuthHandler* CreateHandler(uint32_t method, const Common::String& targetName,
                                       const Common::String& userName,
                                       const Common::String& password) override {
        Network::ClientAuthHandler* inner = Network::GetDefaultClientAuthProvider().CreateHandler(
            static_cast<int>(method), targetName.c_str(), userName.c_str(), password.c_str());
        // A null from the inner provider is passed on as null, so a wrapper always has a handler
        // behind it.
        return inner ? new Handler(inner) : nullptr;
    }
};

// Made on first use and kept for the life of the process, so the pointer handed to the computer
// connection does not dangle.
DefaultAuthProvider& DefaultAuthentication() {
    static DefaultAuthProvider provider;
    return provider;
}

// Reaches a service through its computer: opens the computer from the browser, gives it the
// credentials, asks the identifier for a stream to the service, then builds the packet connection
// on that stream. Unlike the pipe connector it caches no session, so each connect repeats the
// whole path.
class AgentConnector final : public BaseConnector {
public:
    AgentConnector(const Common::String& host, uint32_t serviceId, uint32_t protocolVersion,
                   std::shared_ptr<i_dir> browser, std::shared_ptr<ComputerIdentifier> identifier,
                   std::shared_ptr<::Mutex> guard, const Common::String& userName,
                   const Common::String& password, const Connectivity::ConnectionInfo& options)
        : BaseConnector(host, serviceId, protocolVersion, userName, password, options),
          Browser(std::move(browser)),
          Identifier(std::move(identifier)),
          Guard(std::move(guard)) {
        // The address is not known yet; it is filled in when a connect has obtained a stream.
        Info.HostName = HostName;
        Info.ProtocolVersion = ProtocolVersion;
    }

    // Returns a copy under the lock, as a connect on another thread may be writing the address.
    Connector::ConnectionInfo GetConnectionInfo() override {
        std::lock_guard<std::mutex> held(InfoLock);
        return Info;
    }

protected:
    Common::Error DoConnect(std::unique_ptr<Connectivity::Connection>& connection,
                            CredentialsProvider* provider, SecurityContext* context) override {
        // The computer connection names the service by its protocol at the agreed version.
        if (ServiceID != 33 && ServiceID != 34 && ServiceID != 35 && ServiceID != 49)
            return Common::Error(ErrorNoServiceRoute, COMMON_LINE_TAG);
        // The same version goes into both version fields, which leaves no other to choose; service
        // 33 at version 5 gives {33, 5, 5}. The values are narrowed to 16 bits.
        const ProtocolRequest request{static_cast<uint16_t>(ServiceID),
                                      static_cast<uint16_t>(ProtocolVersion),
                                      static_cast<uint16_t>(ProtocolVersion)};
        // Registered before the computer is opened and kept until return, so a logon prompt raised
        // on this thread by any step in between finds the provider. It is registered even when the
        // provider is null; the callback then answers 0.
        PasswordCallbackScope callback(provider);
        // Declared after the callback scope, so on an early return the impersonation comes back
        // first and the callback is removed after it. Both act on the calling thread.
        ImpersonateScopeGuard impersonation;
        std::unique_ptr<Network::StreamSocket> stream;
        {
            Common::String user;
            Common::String password;
            // Works on copies, so SetCredentials on another thread cannot change the strings while
            // the request below points into them.
            CopyCredentials(user, password);
            // Given credentials, not the thread's token, decide while the computer is opened.
            if (!user.empty() || !password.empty()) {
                try {
                    // A failure here ends the connect before the computer is opened, so given
                    // credentials are not tried under the thread's own token.
                    impersonation.Suspend();
                } catch (const Common::Error& error) {
                    return error;
                }
            }
            ::MutexLock guarded(*Guard);
            // Opened under the guard, so connectors sharing it open and connect one at a time.
            // Declared after the lock, the computer object is also destroyed before the guard is
            // released; the packet connection is made later, outside the guard.
            std::unique_ptr<i_dir> computer(Browser->OpenDir(Identifier.get()));
            if (!computer)
                return ServiceError(COMMON_LINE_TAG, ErrorNotConnected, NoAgentMessage,
                                    ServiceID);
            CredentialsRequest credentials;
            credentials.Code = CredentialsRequestCode;
            credentials.UserName = user.c_str();
            credentials.Password = password.c_str();
            // Sent even when both strings are empty. The result of the request itself is not
            // looked at; Bad on the next line tells whether the computer can be used.
            computer->IOCTL(&credentials);
            if (computer->Bad())
                return ServiceError(
                    COMMON_LINE_TAG, ErrorNotConnected,
                    u"Failed to connect to the machine with the specified credentials.",
                    ServiceID);
            uint16_t version = 0;
            // The stream is the real result; the agreed version returned here is not read. The
            // context serves as the certificate callback if it implements that interface;
            // otherwise, or when it is null, the cast gives null.
            Common::Error connected = Identifier->Connect(
                &request, version, &DefaultAuthentication(), stream,
                dynamic_cast<Network::CheckCertificateCallback*>(context));
            // The code below dereferences the stream, so a success without one is turned into a
            // failure here.
            if (connected.IsSuccess() && !stream) {
                Common::ReportAssertion("sock.get()", __FILE__, __LINE__);
                connected = Common::Error(ErrorNotConnected, COMMON_LINE_TAG);
            }
            if (connected.IsSuccess()) {
                // The password prompt may have changed them.
                BaseConnector::SetCredentials(Identifier->GetUserName(),
                                              Identifier->GetPassword());
            }
            try {
                // Comes before the result is checked, so success and failure alike give the token
                // back, and the packet connection is made with it in place. A failed restore is
                // traced and does not fail the connect.
                impersonation.Restore();
            } catch (const Common::Error& error) {
                Common::TraceError(4, error);
            }
            if (!connected.IsSuccess())
                return ServiceError(COMMON_LINE_TAG, ErrorNotConnected, FailedToConnect,
                                    ServiceID)
                    .SetSubError(connected);
        }
        // The address is read while the stream is still owned here, because the next step moves it
        // away. The text is worked out before InfoLock is taken, which keeps the lock short. Info
        // already names this peer if the packet connection then fails.
        try {
            const Common::String address =
                Common::FromUtf8(GetPeerAddressText(*stream, ServiceID).c_str());
            std::lock_guard<std::mutex> held(InfoLock);
            Info.Address = address;
        } catch (const Common::Error& error) {
            return ServiceError(COMMON_LINE_TAG, ErrorNotConnected, FailedToConnect, ServiceID)
                .SetSubError(error);
        }
        const Common::Error made = MakePacketConnection(std::move(stream), Options, connection);
        if (!made.IsSuccess())
            return ServiceError(COMMON_LINE_TAG, ErrorNotConnected, FailedToConnect, ServiceID)
                .SetSubError(made);
        return Common::Error();
    }

private:
    const std::shared_ptr<i_dir> Browser;
    const std::shared_ptr<ComputerIdentifier> Identifier;
    // Held for the connector's whole life, which keeps the mutex alive; for one from
    // CompIdentGuards it also keeps the address's entry in the map.
    const std::shared_ptr<::Mutex> Guard;
    std::mutex InfoLock;
    Connector::ConnectionInfo Info;
};

// ---- the computer guards -----------------------------------------------------------------

Common::CriticalSection GuardsSection;
// Created by the first Acquire. Each releaser holds a reference too, so a guard let go late still
// finds the map and its lock.
std::shared_ptr<Detail::CompIdentGuards> GuardsInstance;

}  // namespace

// Null means the service has no pipe of its own. The set is wider than the one the agent connector
// accepts: 39, 42, 45 and 46 have a pipe here but get ErrorNoServiceRoute from the agent
// connector.
const char* GetServicePipeName(uint32_t serviceId) {
    switch (serviceId) {
    case 33:
        return "Corvane/local_cms_pipe";
    case 34:
        return "local_ss_pipe";
    case 35:
        return "local_vov_pipe";
    case 39:
        return "local_console_test_automation_pipe";
    case 42:
        return "local_yukt_pipe";
    case 45:
        return "local_zold_pipe";
    case 46:
        return "local_dml_host_pipe";
    case 49:
        return "local_guest_service_pipe";
    default:
        return nullptr;
    }
}

Common::String GetLocalConnectionFailureMessage(uint32_t serviceId) {
    return Common::LocalizeMessage(MessagesOf(serviceId).LocalFailure);
}

Common::String GetConnectionLostMessage(uint32_t serviceId) {
    return Common::LocalizeMessage(MessagesOf(serviceId).Lost);
}

std::string GetPeerAddressText(Network::StreamSocket& stream, uint32_t serviceId) {
    // A pipe has no peer address to ask for, so it is answered before the socket is touched.
    if (stream.GetKind() == Network::PipeStream)
        return "localhost";
    Socket* socket = stream.GetSocket();
    SocketAddress address;
    // A missing socket and an unreadable address give the same thrown error, which the agent
    // connector catches and returns as a sub-error.
    if (socket == nullptr || !socket->GetPeerAddress(address))
        Common::ThrowError(
            ServiceError(COMMON_LINE_TAG, ErrorNotConnected, FailedToConnect, serviceId));
    return Detail::PeerAddressText(address, serviceId);
}

// Service 43 is in neither the pipe table nor the message table: the name must not be empty, or
// connecting finds no route, and failures use the general wording.
std::unique_ptr<Connector::Base> CreateProcessPipeConnector(
    const std::string& pipeName, uint32_t protocolVersion,
    const Connectivity::ConnectionInfo& options) {
    return std::make_unique<PipeConnector>(Common::String(), 43, protocolVersion,
                                           Common::String(), Common::String(), options, pipeName);
}

// Starts without credentials, so HasNoCredentials is true until SetCredentials supplies some. The
// empty pipe name selects the service's own pipe.
std::unique_ptr<Connector::Base> CreateServicePipeConnector(
    const Common::String& host, uint32_t serviceId, uint32_t protocolVersion,
    const Connectivity::ConnectionInfo& options) {
    return std::make_unique<PipeConnector>(host, serviceId, protocolVersion, Common::String(),
                                           Common::String(), options, std::string());
}

std::unique_ptr<Connector::Base> CreatePipeConnector(
    const Common::String& host, uint32_t serviceId, uint32_t protocolVersion,
    const Common::String& userName, const Common::String& password,
    const Connectivity::ConnectionInfo& options) {
    return std::make_unique<PipeConnector>(host, serviceId, protocolVersion, userName, password,
                                           options, std::string());
}

// The unnamed flag has no effect. The browser, the identifier and the guard are shared with the
// caller, and the guard must not be null, as connecting locks it without a check.
std::unique_ptr<Connector::Base> CreateAgentConnector(
    const Common::String& host, uint32_t serviceId, uint32_t protocolVersion, bool,
    std::shared_ptr<i_dir> browser, std::shared_ptr<ComputerIdentifier> identifier,
    std::shared_ptr<::Mutex> guard, const Common::String& userName,
    const Common::String& password, const Connectivity::ConnectionInfo& options) {
    return std::make_unique<AgentConnector>(host, serviceId, protocolVersion, std::move(browser),
                                            std::move(identifier), std::move(guard), userName,
                                            password, options);
}

namespace Detail {

// Throws when the address cannot be rendered. The comparison is by exact text, so just the two
// spellings below are replaced and any other loopback form stays as rendered.
std::string PeerAddressText(const SocketAddress& address, uint32_t serviceId) {
    char text[64] = {};
    if (!SocketAddress::GetHostName(address, text, sizeof(text), false))
        Common::ThrowError(
            ServiceError(COMMON_LINE_TAG, ErrorNotConnected, FailedToConnect, serviceId));
    std::string rendered = text;
    if (rendered == "127.0.0.1" || rendered == "::1") {
        // A loopback peer is named by this machine's first address; without a list it stays.
        try {
            const std::vector<std::string>& local = GetLocalAddresses();
            if (!local.empty())
                rendered = local.front();
        } catch (const Common::Error& error) {
            Common::TraceError(1, error);
        }
    }
    return rendered;
}

// Affects connections made from now on; an empty maker brings the normal ones back. A call already
// under way keeps the copy it took.
void SetPacketConnectionMaker(PacketConnectionMaker maker) {
    std::lock_guard<std::mutex> held(MakerLock);
    Maker = std::move(maker);
}

// Gives callers with equal addresses the same mutex for as long as one of them holds it. The
// global section covers just finding or creating the instance; the map has its own lock, held from
// the lookup until the entry is filled, so two callers cannot create separate mutexes for one
// address.
std::shared_ptr<::Mutex> CompIdentGuards::Acquire(const SocketAddress& address) {
    std::shared_ptr<CompIdentGuards> guards;
    {
        Common::CriticalSectionLock held(GuardsSection);
        if (!GuardsInstance)
            GuardsInstance = std::make_shared<CompIdentGuards>();
        guards = GuardsInstance;
    }
    ::MutexLock held(guards->Lock);
    // Adds an empty entry for a new address; its null Raw tells that no mutex was stored yet.
    Entry& entry = guards->Map[address];
    if (entry.Raw != nullptr) {
        // The lock fails when the last holder is gone but its releaser has not yet removed the
        // entry. A new mutex then takes over the same entry.
        if (std::shared_ptr<::Mutex> live = entry.Weak.lock())
            return live;
    }
    auto* mutex = new ::Mutex;
    // Should the control block not be allocated, the constructor runs the releaser on the new
    // mutex (the guards' lock nests) and the failure propagates.
    std::shared_ptr<::Mutex> guard(mutex, MutexReleaser(guards, address));
    entry.Raw = mutex;
    // The map keeps a weak reference, so an entry does not keep its mutex alive; the returned
    // pointer is the owner.
    entry.Weak = guard;
    return guard;
}

// Counts map entries, so an address whose last holder has just gone is still included until its
// releaser has run. Does not create the instance: 0 before the first Acquire.
size_t CompIdentGuards::CountAddresses() {
    std::shared_ptr<CompIdentGuards> guards;
    {
        Common::CriticalSectionLock held(GuardsSection);
        guards = GuardsInstance;
    }
    if (!guards)
        return 0;
    ::MutexLock held(guards->Lock);
    return guards->Map.size();
}

// Runs when the last holder lets go. By the time the lock is obtained another thread may have
// stored a new mutex for the address, so the entry is removed only if its weak reference is dead.
// Erasing without that check would drop the live mutex from the map, and the next Acquire would
// make a second one for the same computer.
void CompIdentGuards::MutexReleaser::operator()(::Mutex* mutex) const {
    delete mutex;
    ::MutexLock held(Guards->Lock);
    const auto found = Guards->Map.find(Address);
    if (found != Guards->Map.end() && !found->second.Weak.lock())
        Guards->Map.erase(found);
}

}  // namespace Detail
}  // namespace Binding
