#pragma once
// Network addresses as bytes and bytes as text: ParseIpAddress turns the text form of an IPv4 or
// IPv6 address into its bytes in network order (as inet_pton reads it), BytesToHexString writes
// bytes as lower-case hexadecimal digits. Pure functions; any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace Common {

// Family 2 (AF_INET): 4 bytes when the text is a dotted-quad IPv4 address. Family 10 (AF_INET6):
// 16 bytes when the text is an IPv6 address (no zone suffix such as "%eth0"). Empty for text the
// family does not accept and for any other family.
std::vector<uint8_t> ParseIpAddress(int family, const std::string& text);

// Two lower-case digits per byte, in byte order, no separators; no bytes give the empty text.
std::string BytesToHexString(const std::vector<uint8_t>& bytes);

}  // namespace Common
