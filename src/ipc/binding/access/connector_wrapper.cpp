/*
 * Makes packet connections over streams that a socket factory supplies, and keeps a record of the
 * peer that is refreshed on each successful address lookup. The peer record and the credentials
 * have a lock each, while the lost mark is an atomic that Connect tests before it asks the factory
 * for anything.
 */
#include "ipc/binding/access/connector_wrapper.h"

#include "common/trace.h"
#include "file/dir.h"
#include "ipc/binding/access/connect.h"
#include "ipc/binding/access/connect_utils.h"

namespace Binding::Detail {

BaseConnector::BaseConnector(std::shared_ptr<SocketFactory> factory, uint32_t serviceId,
                             uint32_t protocolVersion, const Common::String& hostName,
                             const ConnectionTarget& target,
                             const Connectivity::ConnectionInfo& options,
                             std::shared_ptr<i_dir> browser)
    : Factory(std::move(factory)),
      ServiceID(serviceId),
      Target(target),
      Options(options),
      UserName(target.UserName),
      Password(target.Password),
      Browser(std::move(browser)) {
    // The peer's address is not known yet; Connect fills it in.
    Info.HostName = hostName;
    Info.ProtocolVersion = protocolVersion;
}

Common::Error BaseConnector::Connect(std::unique_ptr<Connectivity::Connection>& connection,
                                     CredentialsProvider* provider, SecurityContext* context) {
    // Tested once, on entry: a Connect already past this point when the mark is set still runs to
    // its end.
    if (Lost.load() == 1)
        return MakeServiceError(COMMON_LINE_TAG, ErrorConnectionLost,
                                GetConnectionLostMessage(ServiceID), ServiceID);
    SocketRequest request;
    request.ServiceID = ServiceID;
    request.Target = Target;
    request.Options = Options;
    request.Provider = provider;
    request.Context = context;
    std::unique_ptr<Network::StreamSocket> stream = Factory->CreateSocket(request);
    if (!stream)
        return Common::Error(ErrorNotConnected, COMMON_LINE_TAG);
    try {
        // The stream is questioned here because it is moved away at the end. The address text is
        // made before the lock is taken, and if that throws, neither IsLocal nor Address changes.
        const bool pipe = stream->GetKind() == Network::PipeStream;
        const Common::String address =
            Common::FromUtf8(GetPeerAddressText(*stream, ServiceID).c_str());
        std::lock_guard<std::mutex> held(InfoLock);
        // Only ever set, so one pipe stream marks the peer local for the connector's life.
        if (pipe)
            Info.IsLocal = true;
        Info.Address = address;
    } catch (const Common::Error& error) {
        // The connection works without knowing its peer: the record keeps what it had.
        Common::TraceError(1, error);
    }
    return Connectivity::CreateStreamSocketConnection(std::move(stream), Options, connection);
}

Connector::ConnectionInfo BaseConnector::GetConnectionInfo() {
    std::lock_guard<std::mutex> held(InfoLock);
    return Info;
}

void BaseConnector::MarkConnectionLost() {
    uint64_t expected = 0;
    // Goes from 0 to 1 once; repeated calls change nothing.
    Lost.compare_exchange_strong(expected, 1);
}

bool BaseConnector::HasNoCredentials() {
    std::lock_guard<std::mutex> held(CredentialsLock);
    return UserName.empty() && Password.empty();
}

void BaseConnector::SetCredentials(const Common::String& user, const Common::String& password) {
    // Both strings change under one lock, so HasNoCredentials cannot see a new user with an old
    // password.
    std::lock_guard<std::mutex> held(CredentialsLock);
    UserName = user;
    Password = password;
}

}  // namespace Binding::Detail
