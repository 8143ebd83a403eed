#pragma once
// The connector wrapper: a connector whose stream comes from a socket factory that the service
// browser chose by the scheme written in front of "://" in the address. It carries the
// connection target it was made for, asks the factory for one connected stream per connection
// and turns the stream into a packet connection. Also the connection target record and the
// socket factory interface. The wrapper may be used from several threads at once.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "connectivity/connection.h"
#include "ipc/binding/access/binding.h"
#include "ipc/binding/access/connector.h"
#include "network/tls/certificate.h"
#include "network/socket/stream_socket.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class i_dir;

namespace Binding {

// What a socket factory is asked for: one connected stream to the service on the target.
struct SocketRequest {
    uint32_t ServiceID = 0;
    ConnectionTarget Target;
    Connectivity::ConnectionInfo Options;
    CredentialsProvider* Provider = nullptr;  // may be null
    SecurityContext* Context = nullptr;       // may be null
};

class SocketFactory : public Common::NonCopyable {
public:
    virtual ~SocketFactory() = default;
    // A connected stream, or a thrown Common::Error.
    virtual std::unique_ptr<Network::StreamSocket> CreateSocket(const SocketRequest& request) = 0;
};

namespace Detail {

class BaseConnector final : public Connector::Base {
public:
    // The credentials start as the target's; browser is kept for the connector's life.
    BaseConnector(std::shared_ptr<SocketFactory> factory, uint32_t serviceId,
                  uint32_t protocolVersion, const Common::String& hostName,
                  const ConnectionTarget& target, const Connectivity::ConnectionInfo& options,
                  std::shared_ptr<i_dir> browser);

    // Fails with 0xAD0012 once lost; what the factory throws leaves as thrown. The request
    // carries the target's own credentials, not those SetCredentials stored.
    Common::Error Connect(std::unique_ptr<Connectivity::Connection>& connection,
                          CredentialsProvider* provider, SecurityContext* context) override;
    Connector::ConnectionInfo GetConnectionInfo() override;
    void MarkConnectionLost() override;
    bool HasNoCredentials() override;
    void SetCredentials(const Common::String& user, const Common::String& password) override;

private:
    const std::shared_ptr<SocketFactory> Factory;
    const uint32_t ServiceID;
    const ConnectionTarget Target;
    const Connectivity::ConnectionInfo Options;
    std::mutex CredentialsLock;  // UserName, Password
    Common::String UserName;
    Common::String Password;
    std::mutex InfoLock;  // Info
    Connector::ConnectionInfo Info;
    const std::shared_ptr<i_dir> Browser;
    std::atomic<uint64_t> Lost{0};
};

}  // namespace Detail
}  // namespace Binding
