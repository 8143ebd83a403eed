#pragma once
// What the connectors, the access point and the service browser share when they decide where
// to connect and how to word a failure: this machine's own addresses, whether a host is this
// machine, one address for a host, the scheme prefix of an address, the service errors that
// name a service and a host, and the services' display names. The local address list is
// filled once per process; everything else keeps no state. Callable from any thread.
#include "common/error.h"
#include "common/string.h"
#include "network/socket/socket_address.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Binding {

inline constexpr uint32_t ErrorNoChannel = 0x00AD0001;
inline constexpr uint32_t ErrorNotConnected = 0x00AD0003;
inline constexpr uint32_t ErrorInvalidAddress = 0x00AD0011;
inline constexpr uint32_t ErrorConnectionLost = 0x00AD0012;
// Anywhere in a cause chain: the peer refused the credentials (access denied).
inline constexpr uint32_t ErrorAuthenticationFailed = 0x00040014;

// The named number parameter of connection errors.
inline constexpr const char* ServiceIdParameter = "ServiceID";

// An error with the code, the message (none when empty) and "ServiceID"; code 0 gives success.
Common::Error MakeServiceError(Common::LineTag tag, uint32_t code, const Common::String& message,
                               uint32_t serviceId);

// The numeric address texts of every interface address (in the kernel's order), then
// "127.0.0.1" and "::1". Throws 0xAD0001 when the interfaces cannot be listed; an address that
// cannot be rendered is traced and skipped.
std::vector<std::string> EnumLocalAddresses();
// EnumLocalAddresses, taken once per process (a failure is thrown, and the next call tries
// again). The reference stays valid for the life of the process.
const std::vector<std::string>& GetLocalAddresses();

// Whether the host is this machine: its first resolved address that is IPv4 (after unmapping)
// decides: "127.x.x.x", or one of the local address texts. Throws 0xAD0011 "An invalid address
// has been specified." when it does not resolve or has no usable IPv4 address.
bool IsLocalConnect(const std::string& host);

// The host's first IPv4 address, else its first address; the unreachable error of the service
// (0xAD0011) when it does not resolve.
Common::Error GetPreferredAddress(const std::string& host, uint32_t serviceId,
                                  SocketAddress& address);

// An address split at its first "://": the scheme in lower case (empty without one) and the
// rest.
struct AddressParts {
    std::string Scheme;
    std::string Address;
};
AddressParts SplitAddressScheme(const std::string& text);

// "Failed to connect to service '<name>'. Destination host '<host>' is unreachable ..." and
// "Cannot establish connection with service '<name>' on host '<host>'. Ensure that the agent is
// installed ...", each with "ServiceID"; a service without a protocol name gets the form
// without it.
Common::Error MakeServiceUnreachableError(Common::LineTag tag, uint32_t code,
                                          const std::string& host, uint32_t serviceId);
Common::Error MakeServiceConnectionError(Common::LineTag tag, uint32_t code,
                                         const std::string& host, uint32_t serviceId);

// "Corvane Brightmoor Management Server Service" (33) and the other named services; any other
// id "Corvane Service <id>".
Common::String GetServiceDisplayName(uint32_t serviceId);

// Whether this process is the management server (service 33); false when it cannot tell.
bool IsManagementServerProcess();
// Whether a local target may be reached over a pipe instead of the agent: never here.
bool IsLocalPipeAllowed();

namespace Detail {
// Test seam for a single-threaded (forked) test process: the next GetLocalAddresses lists the
// interfaces again. Lists handed out before stay valid.
void ForgetLocalAddresses();
}  // namespace Detail

}  // namespace Binding
