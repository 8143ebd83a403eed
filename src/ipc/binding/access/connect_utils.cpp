/*
 * Answers questions about addresses and words the failures that go with them. Host checks resolve
 * a name through Network::ResolveAddresses and, for the "is it this machine" question, compare the
 * rendered text with a list of interface addresses that is filled on first use and then shared by
 * all threads. Resolution and enumeration failures are thrown, except in GetPreferredAddress,
 * which returns its error. The service errors are built in two layers: one picks the wording, the
 * other attaches the service id.
 */
#include "ipc/binding/access/connect_utils.h"

#include "common/error_params.h"
#include "common/format.h"
#include "common/trace.h"
#include "connectivity/service_table.h"
#include "network/socket/interface_addresses.h"

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <mutex>

namespace Binding {

namespace {

// Buffer size for one numeric address. A plain IPv6 text needs at most 46 bytes with its
// terminator, so 64 leaves some room for a scope suffix.
constexpr unsigned AddressTextSize = 64;

// The list and the flag that publishes it: a reader that finds the flag set sees the list whole.
struct LocalAddressList {
    // A once_flag cannot be reset, so flag and texts live in one object and listing again means
    // replacing the whole object.
    std::once_flag Filled;
    std::vector<std::string> Texts;
};

// Readers load this pointer once per call and then work on that object, so a swap in between
// cannot mix two lists.
std::atomic<LocalAddressList*> CurrentLocalAddresses{new LocalAddressList};

Common::Error InvalidAddress(Common::LineTag tag) {
    return Common::Error(ErrorInvalidAddress,
                         Common::LocalizeMessage(u"An invalid address has been specified."), tag);
}

// The message of a pair: the form naming the service when it has a protocol name, else the
// other form, with the host in the placeholder that form has.
Common::Error MakeNamedServiceError(Common::LineTag tag, uint32_t code, const std::string& host,
                                    uint32_t serviceId, const char16_t* named,
                                    const char16_t* unnamed, bool unnamedHostIsSecond) {
    const Common::String hostText = Common::FromUtf8(host.c_str());
    Common::String name;
    Common::String message;
    // The lookup result picks the text. An unnamed text may hold only '{1}', as the unreachable
    // one does; the host must then be the second argument, with an empty string filling slot 0.
    // The unnamed connection text holds '{0}' and takes the host alone.
    if (Connectivity::GetProtocolName(static_cast<int>(serviceId), name).IsSuccess())
        message = Common::FormatWith2Args(Common::LocalizeMessage(named), name, hostText);
    else if (unnamedHostIsSecond)
        message = Common::FormatWith2Args(Common::LocalizeMessage(unnamed), Common::String(),
                                          hostText);
    else
        message = Common::FormatWith1Arg(Common::LocalizeMessage(unnamed), hostText);
    return MakeServiceError(tag, code, message, serviceId);
}

}  // namespace

Common::Error MakeServiceError(Common::LineTag tag, uint32_t code, const Common::String& message,
                               uint32_t serviceId) {
    return Common::MakeParameterError(code, message.empty() ? nullptr : message.c_str(), tag,
                                      {Common::NumberParameter(ServiceIdParameter, serviceId)});
}

// One address that fails to render costs only its own entry, whereas a failed listing throws,
// since a list of loopbacks alone would make this machine's other addresses look remote.
std::vector<std::string> EnumLocalAddresses() {
    std::vector<InterfaceRecord> interfaces;
    if (!Network::ListInterfaceAddresses(interfaces, 0))
        Common::ThrowError(Common::Error(
            ErrorNoChannel, Common::LocalizeMessage(u"Failed to enumerate local network interfaces."),
            COMMON_LINE_TAG));
    std::vector<std::string> texts;
    for (const InterfaceRecord& record : interfaces) {
        for (const InterfaceAddress& address : record.Addresses) {
            char text[AddressTextSize] = {};
            if (SocketAddress::GetHostName(address.Address, text, sizeof(text), false)) {
                texts.emplace_back(text);
                continue;
            }
            Common::TraceError(
                3, Common::Error(ErrorNoChannel,
                                 Common::LocalizeMessage(
                                     u"Failed to enumerate local network interface addresses."),
                                 COMMON_LINE_TAG));
        }
    }
    // Added whatever the interfaces reported, so both loopback texts can appear twice. Lookups by
    // equality are not affected.
    texts.emplace_back("127.0.0.1");
    texts.emplace_back("::1");
    return texts;
}

// Concurrent first callers wait in call_once until one of them has filled the list; later calls
// only read it, which is why no lock is needed around the returned reference.
const std::vector<std::string>& GetLocalAddresses() {
    LocalAddressList& list = *CurrentLocalAddresses.load(std::memory_order_acquire);
    // A throwing fill leaves the flag unset, so the next caller lists again.
    std::call_once(list.Filled, [&list] { list.Texts = EnumLocalAddresses(); });
    return list.Texts;
}

namespace Detail {
// Publishes an empty list with an unused flag, so the next GetLocalAddresses runs the enumeration
// again.
void ForgetLocalAddresses() {
    // The old list is kept: references to it stay valid.
    CurrentLocalAddresses.store(new LocalAddressList, std::memory_order_release);
}
}  // namespace Detail

bool IsLocalConnect(const std::string& host) {
    std::vector<SocketAddress> addresses;
    if (!Network::ResolveAddresses(addresses, host.c_str(), 0, 0, 0, 0, false))
        Common::ThrowError(InvalidAddress(COMMON_LINE_TAG));
    // Iterates over copies because UnmapIPv4 is called on the address itself.
    for (SocketAddress address : addresses) {
        if (!address.UnmapIPv4() || address.Length == 0 || !address.IsIPv4())
            continue;
        char text[AddressTextSize] = {};
        if (!SocketAddress::GetHostName(address, text, sizeof(text), false))
            continue;
        const std::string rendered = text;
        if (rendered.size() >= 4 && rendered.compare(0, 4, "127.") == 0)
            return true;
        for (const std::string& local : GetLocalAddresses())
            if (local == rendered)
                return true;
        return false;
    }
    Common::ThrowError(InvalidAddress(COMMON_LINE_TAG));
}

// On failure the output address is left as it was.
Common::Error GetPreferredAddress(const std::string& host, uint32_t serviceId,
                                  SocketAddress& address) {
    std::vector<SocketAddress> addresses;
    if (!Network::ResolveAddresses(addresses, host.c_str(), 0, 0, 0, 0, false) ||
        addresses.empty())
        return MakeServiceUnreachableError(COMMON_LINE_TAG, ErrorInvalidAddress, host, serviceId);
    for (const SocketAddress& candidate : addresses) {
        // 16 is the size of an IPv4 socket address, so a shorter record is passed over. Unlike
        // IsLocalConnect, nothing is unmapped here: an IPv4-mapped IPv6 address does not count as
        // IPv4 and is chosen only as the fallback.
        if (candidate.Length >= 16 && candidate.Family() == AF_INET) {
            address = candidate;
            return Common::Error();
        }
    }
    address = addresses.front();
    return Common::Error();
}

AddressParts SplitAddressScheme(const std::string& text) {
    AddressParts parts;
    const size_t mark = text.find("://");
    if (mark == std::string::npos) {
        parts.Address = text;
        return parts;
    }
    parts.Scheme = text.substr(0, mark);
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 127 can have.
    for (char& c : parts.Scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parts.Address = text.substr(mark + 3);
    return parts;
}

Common::Error MakeServiceUnreachableError(Common::LineTag tag, uint32_t code,
                                          const std::string& host, uint32_t serviceId) {
    return MakeNamedServiceError(
        tag, code, host, serviceId,
        u"Failed to connect to service '{0}'. Destination host '{1}' is unreachable or a "
        u"firewall may be blocking the connection.",
        u"Failed to connect to the service. Destination host '{1}' is unreachable or a firewall "
        u"may be blocking the connection.",
        true);
}

Common::Error MakeServiceConnectionError(Common::LineTag tag, uint32_t code,
                                         const std::string& host, uint32_t serviceId) {
    return MakeNamedServiceError(
        tag, code, host, serviceId,
        u"Cannot establish connection with service '{0}' on host '{1}'. Ensure that the agent "
        u"is installed on the machine. Also, check the configuration of the machine's firewall.",
        u"Cannot establish connection with the service on host '{0}'. Ensure that the agent is "
        u"installed on the machine. Also, check the configuration of the machine's firewall.",
        false);
}

Common::String GetServiceDisplayName(uint32_t serviceId) {
    switch (serviceId) {
    case 33:
        return Common::LocalizeMessage(u"Corvane Brightmoor Management Server Service");
    case 34:
        return Common::LocalizeMessage(u"Corvane Storage Node Service");
    case 35:
        return Common::LocalizeMessage(u"Corvane Managed Machine Service");
    case 45:
        return Common::LocalizeMessage(u"Corvane Removable Storage Manager Service");
    default:
        return Common::FormatWithNumber(Common::LocalizeMessage(u"Corvane Service {0}"),
                                        serviceId);
    }
}

bool IsManagementServerProcess() {
    int id = 0;
    // The id is compared only after a successful lookup, so a failure reads as "not the management
    // server".
    return Connectivity::AcquireCurrentServiceID(id).IsSuccess() && id == 33;
}

bool IsLocalPipeAllowed() { return false; }

}  // namespace Binding
