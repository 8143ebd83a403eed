#pragma once
// Shared pieces of the computer browser tests: a registry fixture that writes the agent's
// discovery ports, loopback datagram senders, announcements built by python3 from the byte
// table, and readable forms of what the browser recorded.
#include "network/discovery/browse_server.h"
#include "network/discovery/computer_browser.h"

#include "support/child_process.h"
#include "support/registry_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace BrowserTest {

inline constexpr const char16_t* AgentKey = u"SOFTWARE\\Policies\\Corvane\\Agent";

class BrowserFixture : public TestSupport::RegistryTest {
protected:
    void SetAgent(const char16_t* name, unsigned value) {
        const std::string text = std::to_string(value);
        SetText(AgentKey, name, Common::String(text.begin(), text.end()).c_str());
    }
    // The configuration as the process would load it (with its multicast groups).
    static ComputerBrowserConfig LoadConfig() {
        ComputerBrowserConfig config;
        ComputerBrowserConfig::Load(config, true);
        return config;
    }
};

inline SocketAddress Ipv4(const char* text, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, text, &in.sin_addr);
    SocketAddress address;
    std::memcpy(address.Storage, &in, sizeof(in));
    address.Length = sizeof(in);
    return address;
}

// "a.b.c.d:port" of an IPv4 or IPv4-mapped address.
inline std::string AddressText(SocketAddress address) {
    address.UnmapIPv4();
    char text[64] = {};
    SocketAddress::GetHostName(address, text, sizeof(text), false);
    return std::string(text) + ":" + std::to_string(address.GetPort());
}

inline std::string Narrow(const Common::String& text) { return std::string(text.begin(), text.end()); }

// A datagram socket bound (with address reuse) to from:fromPort; -1 on failure.
inline int BoundDatagramSocket(const char* from, uint16_t fromPort) {
    const int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(fromPort);
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// A UDP port of 127.0.0.1 that was free a moment ago (the system chose it).
inline uint16_t FreeUdpPort() {
    const int reserve = BoundDatagramSocket("127.0.0.1", 0);
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(reserve, reinterpret_cast<sockaddr*>(&local), &length);
    close(reserve);
    return ntohs(local.sin_port);
}

inline bool SendDatagram(const std::vector<uint8_t>& bytes, const char* from, uint16_t fromPort,
                         uint16_t toPort) {
    const int sender = BoundDatagramSocket(from, fromPort);
    if (sender < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(toPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = sendto(sender, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<sockaddr*>(&to), sizeof(to)) == ssize_t(bytes.size());
    close(sender);
    return sent;
}

// Announcements of format 0 built by python3's struct from the byte table, all in one run
// (python3 starts slowly): a name, a tag, the TCP port and service entries {id, lowest,
// highest} each.
struct AnnouncementSpec {
    std::string Name;
    uint32_t Tag = 0;
    uint16_t TcpPort = 0;
    std::vector<std::vector<int>> Services;
};

inline std::vector<std::vector<uint8_t>> PythonAnnouncements(
    const std::vector<AnnouncementSpec>& specs) {
    std::string script =
        "import struct, sys\n"
        "def make(name, tag, port, table):\n"
        "    name = name.encode('utf-16-le')\n"
        "    header = struct.pack('<HHHHIHHHH', 0, 0, port, 0x24, tag, 20, len(name) // 2,\n"
        "                         20 + len(name), len(table))\n"
        "    return header + name + b''.join(struct.pack('<HHH', *e) for e in table)\n";
    for (const AnnouncementSpec& spec : specs) {
        std::string table = "[";
        for (const std::vector<int>& entry : spec.Services)
            table += "(" + std::to_string(entry[0]) + "," + std::to_string(entry[1]) + "," +
                     std::to_string(entry[2]) + "),";
        table += "]";
        script += "print(make('" + spec.Name + "', " + std::to_string(spec.Tag) + ", " +
                  std::to_string(spec.TcpPort) + ", " + table + ").hex())\n";
    }
    TestSupport::ChildResult python =
        TestSupport::ExecInChild("/usr/bin/python3", {"python3", "-c", script}, "");
    EXPECT_TRUE(python.Exited && python.ExitCode == 0) << python.Err;
    std::vector<std::vector<uint8_t>> out;
    std::istringstream lines(python.Out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            bytes.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
        out.push_back(std::move(bytes));
    }
    EXPECT_EQ(out.size(), specs.size());
    out.resize(specs.size());
    return out;
}

// Waits (bounded) until the condition holds; the browser takes datagrams on its own thread.
inline bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// "name[addresses...]" per computer, in the browser's order.
inline std::string Describe(ComputerBrowser& browser) {
    std::string out;
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    for (const auto& record : browser.GetData().ListComputers()) {
        out += (out.empty() ? "" : " ") + Narrow(record->HostName) + "[";
        for (size_t i = 0; i < record->Addresses.size(); ++i)
            out += (i ? "," : "") + AddressText(record->Addresses[i]);
        out += "]";
    }
    return out;
}

inline bool Knows(ComputerBrowser& browser, const std::string& name) {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    for (const auto& record : browser.GetData().ListComputers())
        if (Narrow(record->HostName) == name && !record->Addresses.empty())
            return true;
    return false;
}

}  // namespace BrowserTest
