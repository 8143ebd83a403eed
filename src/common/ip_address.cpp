#include "common/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace Common {

std::vector<uint8_t> ParseIpAddress(int family, const std::string& text) {
    // inet_pton reads a C string: text with an embedded zero byte would be cut short and could
    // pass as the address before the zero, so it is refused as a whole.
    if (text.find('\0') != std::string::npos)
        return {};
    if (family == AF_INET) {
        in_addr address{};
        if (inet_pton(AF_INET, text.c_str(), &address) != 1)
            return {};
        std::vector<uint8_t> bytes(sizeof(address));
        std::memcpy(bytes.data(), &address, sizeof(address));
        return bytes;
    }
    if (family == AF_INET6) {
        in6_addr address{};
        if (inet_pton(AF_INET6, text.c_str(), &address) != 1)
            return {};
        return std::vector<uint8_t>(address.s6_addr, address.s6_addr + sizeof(address.s6_addr));
    }
    return {};
}

std::string BytesToHexString(const std::vector<uint8_t>& bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text.push_back(Digits[byte >> 4]);
        text.push_back(Digits[byte & 0x0F]);
    }
    return text;
}

}  // namespace Common
