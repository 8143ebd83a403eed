#pragma once
// A TCP listener on 127.0.0.1, on a port the system chose, that never accepts on its own: a
// client's connection completes in its backlog and then hears nothing. Accepted tells, after the
// fact, how many connections were made to it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace TestSupport {

class SilentListener {
public:
    SilentListener() {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(Fd, 16) != 0 ||
            ::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        Port = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (Fd >= 0)
            ::close(Fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    // The number of connections made to it since the last call.
    int Accepted() {
        int count = 0;
        for (int taken; (taken = ::accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count)
            ::close(taken);
        return count;
    }
    int Fd = -1;
    uint16_t Port = 0;  // 0 when no socket could be made
};

}  // namespace TestSupport
