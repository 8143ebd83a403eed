#pragma once
// Connected descriptor pairs for the network tests: loopback TCP (127.0.0.1 only) and unix
// stream socket pairs. Each helper fails the test (ASSERT) when the system refuses.
#include "network/socket/socket_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

namespace NetworkTest {

// A listening TCP socket on 127.0.0.1 with a port the system chose.
inline int ListenLoopback(uint16_t& port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return listener;
}

// 127.0.0.1 with the port, as the program's address record.
inline SocketAddress LoopbackAddress(uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocketAddress address;
    std::memcpy(address.Storage, &in, sizeof(in));
    address.Length = sizeof(in);
    return address;
}

// {client, server} of one loopback TCP connection.
inline std::pair<int, int> LoopbackTcpPair() {
    uint16_t port = 0;
    const int listener = ListenLoopback(port);
    EXPECT_GE(listener, 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(server, 0);
    close(listener);
    return {client, server};
}

inline std::pair<int, int> UnixPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
}

// Reads exactly count bytes (fewer when the stream ends).
inline std::string ReadExactly(int fd, size_t count) {
    std::string data;
    char buffer[65536];
    while (data.size() < count) {
        const ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), count - data.size()), 0);
        if (got <= 0)
            break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

inline bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

inline std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

}  // namespace NetworkTest

#include "support/child_process.h"

#include <cstdio>

namespace NetworkTest {

// For bodies run in a child (TestSupport::RunInNetworkNamespace): prints the failed check and
// ends the body with 1.
#define NETWORK_CHECK(condition)                                                  \
    do {                                                                          \
        if (!(condition)) {                                                       \
            std::printf("check failed at line %d: %s\n", __LINE__, #condition);   \
            return 1;                                                             \
        }                                                                         \
    } while (0)

// For bodies run in a new user namespace: maps the outer user and group to root of the
// namespace, so programs such as `ip` keep their rights after exec. False when a write fails.
inline bool MapToNamespaceRoot(unsigned outerUid, unsigned outerGid) {
    const auto write = [](const char* path, const std::string& text) {
        FILE* file = std::fopen(path, "w");
        const bool written = file && std::fputs(text.c_str(), file) >= 0;
        return file && std::fclose(file) == 0 && written;
    };
    return write("/proc/self/setgroups", "deny") &&
           write("/proc/self/uid_map", "0 " + std::to_string(outerUid) + " 1") &&
           write("/proc/self/gid_map", "0 " + std::to_string(outerGid) + " 1");
}

}  // namespace NetworkTest
