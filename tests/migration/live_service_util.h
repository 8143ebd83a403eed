#pragma once
// What the tool tests need to point the tool's live roads somewhere on this machine: a registry
// root whose "ServerTCPPort" names the port the tool asks first, a loopback port held bound
// without listening (a connection to it is refused at once, nothing leaves the machine), and
// the loopback peer program serving one computer on 127.0.0.1.
#include "support/loopback_peer/peer_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace MigrationTest {

// A TCP port of 127.0.0.1 bound for the object's lifetime and never listened on.
class UnlistenedPort {
public:
    UnlistenedPort() {
        Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (Socket >= 0 && ::bind(Socket, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(Socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            Number = ntohs(address.sin_port);
        EXPECT_NE(Number, 0) << "no loopback port could be bound";
    }
    ~UnlistenedPort() {
        if (Socket >= 0)
            ::close(Socket);
    }
    UnlistenedPort(const UnlistenedPort&) = delete;
    UnlistenedPort& operator=(const UnlistenedPort&) = delete;

    uint16_t Port() const { return Number; }

private:
    int Socket = -1;
    uint16_t Number = 0;
};

// Writes the agent policy of the emulated local-machine root below root: "ServerTCPPort", the
// port a host given without one is asked on ("localhost" included).
inline void WriteServerTcpPort(const std::string& root, uint16_t port) {
    for (const char* sub : {"/etc", "/etc/Corvane", "/etc/Corvane/Policies"})
        ::mkdir((root + sub).c_str(), 0700);
    std::ofstream(root + "/etc/Corvane/Policies/Agent.config", std::ios::binary)
        << "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
           "<registry name=\"Agent\">\r\n"
           "\t<value name=\"ServerTCPPort\" type=\"TString\">\""
        << port
        << "\"</value>\r\n"
           "</registry>\r\n";
}

// The loopback peer program with these options, started at once; Port is the port it takes
// browse queries on (0 when it did not start), Host() what the tool is given for it.
struct PeerProgram : LoopbackPeer::PeerProcess {
    explicit PeerProgram(std::vector<std::string> options)
        : LoopbackPeer::PeerProcess(MERROWICK_LOOPBACK_PEER_PATH, std::move(options)) {}

    std::string Host() const { return "127.0.0.1:" + std::to_string(Port); }
};

}  // namespace MigrationTest
