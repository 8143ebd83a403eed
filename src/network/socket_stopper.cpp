/*
 * Blocks a thread in poll on the caller's descriptor together with a wake channel's read end, then
 * turns the outcome into a yes or no. Interrupt and Break store their state first and write the
 * wake byte after, so the woken thread finds the state in place. The pair keeps separate channels
 * for writing and reading, so waking one direction does not use up the other's byte.
 */
#include "network/socket_stopper.h"

#include "common/assertion.h"
#include "common/error.h"
#include "common/safe_close.h"
#include "common/trace.h"
#include "network/wake_channel.h"

#include <poll.h>

#include <cerrno>

namespace Network {

namespace {
constexpr int FD_STOPPER_NUM = 0;

[[noreturn]] void ThrowStopperFailure(int err);
}  // namespace

namespace {
[[noreturn]] void ThrowStopperFailure(int err) {
    Common::Error error(0x3042E, COMMON_LINE_TAG);
    error.AddPosixError(err);
    Common::ThrowError(error);
}
}  // namespace

SocketStopper::SocketStopper() {
    if (!Detail::CreateWakeChannel(FDs))
        CreateError = errno != 0 ? errno : EMFILE;
}

void SocketStopper::Close() {
    for (int& fd : FDs) {
        if (fd != -1 && Common::SafeClose(fd) != 0)
            Common::ReportAssertion("!\"close failed!\"", __FILE__, __LINE__);
        fd = -1;
    }
}

void SocketStopper::Wake(bool interrupt) {
    // A break's false overwrites an interrupt that no wait has consumed yet.
    Interrupted.store(interrupt);
    if (FDs[1] != -1)
        Detail::WriteWakeByte(FDs[1]);
}

SocketStopper::Result SocketStopper::Wait(int descriptor, int mode) {
    if (mode != READ && mode != WRITE) {
        Common::ReportAssertion("mode == READ || mode == WRITE", __FILE__, __LINE__);
        mode = WRITE;
    }
    pollfd fds[2];
    fds[FD_STOPPER_NUM] = pollfd{FDs[0], POLLIN | POLLPRI, 0};
    fds[1] = pollfd{descriptor, static_cast<short>(mode == READ ? POLLIN | POLLPRI : POLLOUT), 0};
    const int result = poll(fds, 2, -1);
    if (result <= 0) {
        Common::TraceMessage(1, 0x0003, 0x042F, u"poll() failed.");
        return kPollFailed;
    }
    // The stopper is checked first, so a wake wins when both are signalled. An error on the
    // descriptor counts as ready, and the caller's next read or write meets it.
    if ((fds[FD_STOPPER_NUM].revents & (POLLIN | POLLPRI)) == 0)
        return kReady;
    COMMON_ASSERT(fds[FD_STOPPER_NUM].fd == FDs[0]);
    Detail::DrainWakeChannel(FDs[0]);
    // The exchange clears the flag, so one interrupt ends one wait.
    return Interrupted.exchange(false) ? kInterrupted : kWoken;
}

SocketStopperPair::SocketStopperPair() {
    // Stoppers record a failure instead of throwing and have no destructor, so the half that was
    // made must be closed here.
    if (Writer.CreateError != 0) {
        Reader.Close();
        ThrowStopperFailure(Writer.CreateError);
    }
    if (Reader.CreateError != 0) {
        Writer.Close();
        ThrowStopperFailure(Reader.CreateError);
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
    case SocketStopper::kReady:
    case SocketStopper::kWoken:
        // Broken is read again because a break may have come during the poll.
        return direction == SocketStopper::WRITE ? !Broken.load() : true;
    case SocketStopper::kInterrupted:
        return false;
    default:
        // After a failed poll, later write waits stop at the Broken check.
        Break();
        return false;
    }
}

}  // namespace Network
