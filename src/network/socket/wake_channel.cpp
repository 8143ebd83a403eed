/*
 * Makes, signals and empties a one-way socket pair; both descriptors are stored only once the pair
 * exists, so a failure leaves -1 in each.
 */
#include "network/socket/wake_channel.h"

#include <sys/socket.h>

namespace Network::Detail {

bool CreateWakeChannel(int fds[2]) {
    fds[0] = fds[1] = -1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    // Each end only goes one way.
    shutdown(pair[0], SHUT_WR);
    shutdown(pair[1], SHUT_RD);
    fds[0] = pair[0];
    fds[1] = pair[1];
    return true;
}

bool WriteWakeByte(int writeEnd) {
    const char zero = 0;
    return send(writeEnd, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

void DrainWakeChannel(int readEnd) {
    char scratch[32];
    // With 40 bytes queued, one read returns 32, the next 8, ending the loop.
    while (recv(readEnd, scratch, sizeof(scratch), MSG_DONTWAIT) == sizeof(scratch)) {
    }
}

}  // namespace Network::Detail
