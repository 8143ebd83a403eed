#pragma once
// The connectors that reach a service: the pipe connector (a service on this machine, over one
// cached local-pipe session, one channel per connection) and the agent connector (a service on
// any computer, through the computer's directory in the computer browser and the computer's
// agent, with the caller's credentials), with what they share: the services' pipe names and
// failure messages, the peer address text of a stream, and the computer guards that serialise,
// process-wide, setting credentials on one computer address and connecting to it. Connectors
// are made by the creators below and may be used from several threads at once.
#include "common/error.h"
#include "common/mutex.h"
#include "common/string.h"
#include "connectivity/connection.h"
#include "ipc/binding/access/connector.h"
#include "network/discovery/computer_identifier.h"
#include "network/socket/socket_address.h"
#include "network/socket/stream_socket.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class i_dir;

namespace Binding {

// The local pipe of a service ("Corvane/local_cms_pipe" for 33), null for one without a pipe.
const char* GetServicePipeName(uint32_t serviceId);
// "Failed to establish the local connection with <service>. Ensure that ..." and "Connection
// to the specified <service> has been lost."; services without a name of their own share the
// agent's wording and "Connection has been lost.".
Common::String GetLocalConnectionFailureMessage(uint32_t serviceId);
Common::String GetConnectionLostMessage(uint32_t serviceId);

// The peer of a stream as numeric text: "localhost" for a local pipe, else the socket's peer
// address, a loopback peer becoming the first local address. Throws 0xAD0003 "Failed to
// establish connection." (with "ServiceID") when there is no socket, no peer or no text.
std::string GetPeerAddressText(Network::StreamSocket& stream, uint32_t serviceId);

// A pipe connector for the process pipe pipeName (service 43, no host, no credentials).
std::unique_ptr<Connector::Base> CreateProcessPipeConnector(
    const std::string& pipeName, uint32_t protocolVersion,
    const Connectivity::ConnectionInfo& options);
// A pipe connector for the service's own pipe; its caller names the host "localhost".
std::unique_ptr<Connector::Base> CreateServicePipeConnector(
    const Common::String& host, uint32_t serviceId, uint32_t protocolVersion,
    const Connectivity::ConnectionInfo& options);
// As CreateServicePipeConnector, with credentials: they travel nowhere (the pipe carries the
// thread's token) but changing them drops the cached session.
std::unique_ptr<Connector::Base> CreatePipeConnector(
    const Common::String& host, uint32_t serviceId, uint32_t protocolVersion,
    const Common::String& userName, const Common::String& password,
    const Connectivity::ConnectionInfo& options);

// An agent connector for services 33, 34, 35 and 49 (any other fails every Connect with
// 0xAD0004). browser is the computer browser's directory, whose OpenDir of the identifier opens
// the computer; guard is the computer guard of the identifier's address. The connector keeps
// the three for its life; local is not used.
std::unique_ptr<Connector::Base> CreateAgentConnector(
    const Common::String& host, uint32_t serviceId, uint32_t protocolVersion, bool local,
    std::shared_ptr<i_dir> browser, std::shared_ptr<ComputerIdentifier> identifier,
    std::shared_ptr<::Mutex> guard, const Common::String& userName,
    const Common::String& password, const Connectivity::ConnectionInfo& options);

namespace Detail {

// The computer guards: one mutex per computer address (ports do not count), alive while anyone
// holds it. Callers lock and unlock the mutex themselves.
class CompIdentGuards {
public:
    // The live guard of the address, or a new one.
    static std::shared_ptr<::Mutex> Acquire(const SocketAddress& address);
    // Addresses that have a live guard.
    static size_t CountAddresses();

private:
    struct AddressLess {
        bool operator()(const SocketAddress& a, const SocketAddress& b) const {
            return CompareSocketAddresses(a, b) < 0;
        }
    };
    struct Entry {
        ::Mutex* Raw = nullptr;
        std::weak_ptr<::Mutex> Weak;
    };
    // The deleter of every guard: it keeps the guards alive and erases its entry unless a newer
    // guard took the address over.
    class MutexReleaser {
    public:
        MutexReleaser(std::shared_ptr<CompIdentGuards> guards, const SocketAddress& address)
            : Guards(std::move(guards)), Address(address) {}
        void operator()(::Mutex* mutex) const;

    private:
        std::shared_ptr<CompIdentGuards> Guards;
        SocketAddress Address;
    };

    ::Mutex Lock;
    std::map<SocketAddress, Entry, AddressLess> Map;
};

// Test seam: how a connector turns a stream into a packet connection (by default
// Connectivity::CreateStreamSocketConnection); an empty function restores it. Not for use
// while connectors connect.
using PacketConnectionMaker = std::function<Common::Error(
    std::unique_ptr<Network::StreamSocket>, const Connectivity::ConnectionInfo&,
    std::unique_ptr<Connectivity::Connection>&)>;
void SetPacketConnectionMaker(PacketConnectionMaker maker);

// The rendering part of GetPeerAddressText, for an address already read.
std::string PeerAddressText(const SocketAddress& address, uint32_t serviceId);

}  // namespace Detail
}  // namespace Binding
