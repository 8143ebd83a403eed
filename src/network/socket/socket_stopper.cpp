/*
 * Lets a thread wait for a socket while other threads can end that wait. A wait polls the socket
 * together with an eventfd; Wake records its kind in PendingWake and signals the eventfd if a
 * waiter has announced itself. The pair keeps one stopper per direction, so reader and writer wait
 * independently, and adds a broken state that refuses writes.
 */
#include "network/socket/socket_stopper.h"

#include "common/assertion.h"
#include "common/error.h"
#include "common/safe_close.h"
#include "common/trace.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace Network {

namespace {

void TraceStopperFailure(int err) {
    Common::Error error(0x3042E, COMMON_LINE_TAG);
    error.AddPosixError(err);
    Common::TraceError(1, error);
}

}  // namespace

void SocketStopper::Close() {
    // A second Close finds -1 here and does not close the same number again.
    const int fd = WakeDescriptor.exchange(-1);
    if (fd != -1 && Common::SafeClose(fd) != 0)
        Common::ReportAssertion("!\"close failed!\"", __FILE__, __LINE__);
}

void SocketStopper::Wake(bool interrupt) {
    // Stored before Waiting is read, while Wait sets Waiting before it looks at PendingWake. With
    // either order reversed, each side could miss the other and the waiter would sleep on. Without
    // a waiter the wake is kept for the next Wait.
    PendingWake.store(interrupt ? InterruptPending : WakePending);
    if (!Waiting.load())
        return;
    // The waiter made the descriptor before it announced itself.
    const int fd = WakeDescriptor.load();
    const uint64_t one = 1;
    // EAGAIN means the counter is full, so the descriptor is readable already and the waiter wakes
    // anyway.
    if (fd != -1 && write(fd, &one, sizeof one) < 0 && errno != EAGAIN)
        Common::TraceMessage(1, 0x0003, 0x042F, u"Failed to wake a socket wait.");
}

SocketStopper::Result SocketStopper::TakePending() {
    const int pending = PendingWake.exchange(Nothing);
    if (pending == InterruptPending)
        return Interrupted;
    return pending == WakePending ? Woken : Ready;
}

// Serves one waiting thread at a time: a second would take wakes meant for the first.
SocketStopper::Result SocketStopper::Wait(int descriptor, int mode) {
    if (mode != READ && mode != WRITE) {
        Common::ReportAssertion("mode == READ || mode == WRITE", __FILE__, __LINE__);
        mode = WRITE;
    }
    Result pending = TakePending();
    if (pending != Ready)
        return pending;
    int fd = WakeDescriptor.load();
    if (fd == -1) {
        fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd == -1) {
            TraceStopperFailure(errno != 0 ? errno : EMFILE);
            return PollFailed;
        }
        WakeDescriptor.store(fd);
    }
    pollfd fds[2];
    fds[0] = pollfd{fd, POLLIN, 0};
    fds[1] = pollfd{descriptor, static_cast<short>(mode == READ ? POLLIN | POLLPRI : POLLOUT), 0};
    for (;;) {
        Waiting.store(true);
        pending = TakePending();
        if (pending != Ready) {
            Waiting.store(false);
            return pending;
        }
        const int result = poll(fds, 2, -1);
        Waiting.store(false);
        if (result <= 0) {
            Common::TraceMessage(1, 0x0003, 0x042F, u"poll() failed.");
            return PollFailed;
        }
        // Ready also covers a socket error or hang-up, which the caller's next send or recv
        // reports.
        if ((fds[0].revents & POLLIN) == 0)
            return Ready;
        uint64_t count;
        // Resets the counter; left set, it would make the next poll return at once.
        [[maybe_unused]] const ssize_t drained = read(fd, &count, sizeof count);
        pending = TakePending();
        if (pending != Ready)
            return pending;
        // A signal that outlived its wake (the waiter took the wake before the waker wrote):
        // wait again.
    }
}

void SocketStopperPair::Close() {
    Reader.Close();
    Writer.Close();
}

bool SocketStopperPair::Interrupt() {
    Writer.Wake(true);
    Reader.Wake(true);
    return true;
}

void SocketStopperPair::Break() {
    // Set before the wakes, so that a writer they release finds it and gives up.
    Broken.store(true);
    Writer.Wake(false);
    Reader.Wake(false);
}

bool SocketStopperPair::Wait(int descriptor, int direction) {
    SocketStopper::Result result;
    if (direction == SocketStopper::WRITE) {
        if (Broken.load())
            return false;
        result = Writer.Wait(descriptor, SocketStopper::WRITE);
    } else if (direction == SocketStopper::READ) {
        result = Reader.Wait(descriptor, SocketStopper::READ);
    } else {
        result = Writer.Wait(descriptor, SocketStopper::WRITE);
    }
    switch (result) {
    case SocketStopper::Ready:
    case SocketStopper::Woken:
        // A woken reader goes on to recv and takes what is still queued or sees the end; a writer
        // stops once the pair is broken.
        return direction == SocketStopper::WRITE ? !Broken.load() : true;
    case SocketStopper::Interrupted:
        return false;
    default:
        Break();
        return false;
    }
}

}  // namespace Network
