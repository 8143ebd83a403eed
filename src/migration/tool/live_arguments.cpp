/*
 * Checks the live-service words of a command line by looking at their text alone; nothing is
 * resolved or connected. CheckLiveArguments uses the action and argument count to find the host
 * and service word, and ParseLiveHost splits the host and leaves the port's text to ParsePort. A
 * refusal comes back as the line to show, an empty string means accepted, and no state is kept
 * between calls.
 */
#include "migration/tool/live_arguments.h"

#include "common/format.h"

#include <algorithm>

namespace Dml::Migration {
namespace {

constexpr uint32_t HighestPort = 65535;

// The port text after a host: decimal digits only, 1 to 65535. Empty when accepted.
Common::String ParsePort(const std::string& digits, const std::string& hostText, uint16_t& port) {
    const Common::String refusal = Common::FormatPlaceholders(
        u"Host '{0}' has no valid port: a port is a number from 1 to 65535.",
        Common::FromUtf8(hostText));
    // At most five digits reach std::stoul, so it can neither throw nor overflow 32 bits. Leading
    // zeros count: "00080" is port 80, "000080" is refused.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refusal;
    const uint32_t value = uint32_t(std::stoul(digits));
    // Five digits can still be too large, such as 70000, which the cast below would turn into
    // 4464.
    if (value == 0 || value > HighestPort)
        return refusal;
    port = uint16_t(value);
    return Common::String();
}

}  // namespace

Common::String LiveHost::Describe(uint16_t defaultPort) const {
    // A colon in the name marks an IPv6 address: "::1" without a port and a default of 5000 gives
    // "[::1]:5000".
    const std::string name = Name.find(':') == std::string::npos ? Name : "[" + Name + "]";
    return Common::FromUtf8(name + ":" + std::to_string(Port != 0 ? Port : defaultPort));
}

Common::String ParseLiveHost(const std::string& text, LiveHost& host) {
    // Clears what an earlier parse left. A refused port still leaves the name set: "db:0" ends
    // with Name "db" and Port 0.
    host = LiveHost{};
    const Common::String quoted = Common::FromUtf8(text);
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos)
        return Common::FormatPlaceholders(u"Host '{0}' is not a host name or address.", quoted);
    // A connection string or a path in the host's place: the arguments are in another order.
    if (text.find('/') != std::string::npos)
        return Common::FormatPlaceholders(
            u"Host '{0}' is not a host name or address (a live service is given as <hostname> "
            u"<user> <password>).",
            quoted);
    if (text.front() == '[') {
        const size_t close = text.find(']');
        // Refuses a missing or stray bracket, empty brackets, and brackets without a colon inside:
        // in "[db]:80" the first colon, at 4, lies after the closing bracket at 3.
        if (close == std::string::npos || close == 1 ||
            text.find(':') > close || text.find_first_of("[]", 1) != close ||
            text.find_first_of("[]", close + 1) != std::string::npos)
            return Common::FormatPlaceholders(
                u"Host '{0}' is not a host name or address: an IPv6 address with a port is "
                u"written [address]:port.",
                quoted);
        // "[::1]:5000" closes at 4: the name is "::1", the colon is at 5 and the port text starts
        // at 6.
        host.Name = text.substr(1, close - 1);
        if (close + 1 == text.size())
            return Common::String();
        // The bracket is not the last character here, so this index is within the text.
        if (text[close + 1] != ':')
            return Common::FormatPlaceholders(
                u"Host '{0}' is not a host name or address: an IPv6 address with a port is "
                u"written [address]:port.",
                quoted);
        return ParsePort(text.substr(close + 2), text, host.Port);
    }
    if (text.find_first_of("[]") != std::string::npos)
        return Common::FormatPlaceholders(u"Host '{0}' is not a host name or address.", quoted);
    const size_t colon = text.find(':');
    // Two colons or more: an IPv6 address, which carries a port only in brackets.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        host.Name = text;
        return Common::String();
    }
    if (colon == 0)
        return Common::FormatPlaceholders(u"Host '{0}' is not a host name or address.", quoted);
    host.Name = text.substr(0, colon);
    // "db:" passes an empty port text, which ParsePort refuses.
    return ParsePort(text.substr(colon + 1), text, host.Port);
}

int32_t ParseServiceType(const char* word) {
    if (!word)
        return 0;
    std::string upper = word;
    // Only ASCII letters are raised, so the result does not depend on the locale.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    if (upper == "KRV")
        return 33;
    if (upper == "WQT")
        return 34;
    if (upper == "VOV")
        return 35;
    if (upper == "DML")
        return 46;
    if (upper == "ZOLD")
        return 45;
    return 0;
}

Common::String CheckLiveArguments(std::u16string_view action, int argumentCount,
                                  char** arguments) {
    // Only the refusal line is wanted; the parsed host is dropped.
    LiveHost host;
    // The count includes the program and the action word: a live source has its host at 2, user at
    // 3, password at 4, service word at 5 and the target at 6.
    if (action == u"copy" && argumentCount == 7) {
        if (ParseServiceType(arguments[5]) != 0)
            return ParseLiveHost(arguments[2], host);
        // Neither word is quoted: in the usage's live-target form the fifth is the password.
        if (ParseServiceType(arguments[6]) != 0)
            return u"A live service cannot be the target of a copy: the target is a database "
                   u"connection string, and a live service is a source only (<hostname> <user> "
                   u"<password> <KRV | WQT | VOV> <target>).";
        return u"Unknown service word: a live source is given as <hostname> <user> <password> "
               u"<KRV | WQT | VOV>.";
    }
    if (action == u"export" && argumentCount == 6)
        return ParseLiveHost(arguments[2], host);
    // The host of an import stands one place later than that of an export.
    if (action == u"import" && argumentCount == 6)
        return ParseLiveHost(arguments[3], host);
    // Other actions and counts pass without their words being looked at.
    return Common::String();
}

}  // namespace Dml::Migration
