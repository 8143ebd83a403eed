/*
 * Runs one thread that polls the registered sockets and a wake channel, and calls OnReadable or
 * OnTimer from it. ThreadRoutine calls Wait again and again; each call serves one socket, reports
 * the timer, or says that the thread must end. Another thread changes the sockets or the timer
 * through Modify, which stops and joins the thread, makes the change and starts it again. Changes
 * from within a handler are made directly, as the thread is not polling then.
 */
#include "network/socket/multiplexer.h"

#include "common/assertion.h"
#include "common/error.h"
#include "common/safe_close.h"
#include "common/trace.h"
#include "network/socket/wake_channel.h"

#include <algorithm>
#include <cerrno>

namespace {

// Uses the same clock as SetTimer, as the two times could not be compared otherwise. From 9.9 s to
// a deadline at 10.2 s it gives 1000 - 700 = 300; the answer is negative once the deadline is a
// full millisecond past.
int64_t MillisecondsUntil(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000 +
           (static_cast<int64_t>(deadline.tv_nsec) - now.tv_nsec) / 1000000;
}

}  // namespace

Multiplexer::Multiplexer() {
    // Without the wake channel the multiplexer never runs; that is not reported.
    if (Network::Detail::CreateWakeChannel(WakeFds))
        PollSet.push_back(pollfd{WakeFds[0], POLLIN | POLLPRI, 0});
}

Multiplexer::~Multiplexer() {
    for (int fd : WakeFds)
        if (fd != -1)
            Common::SafeClose(fd);
}

uint32_t Multiplexer::Wait() {
    for (;;) {
        if (Sockets.empty())
            return Failed;
        if (StopRequested.load())
            return Stopped;
        // poll writes its results into the entries, so it works on a copy and PollSet keeps only
        // what to watch.
        std::vector<pollfd> set = PollSet;
        int timeout = -1;
        if (TimerArmed) {
            const int64_t left = MillisecondsUntil(Deadline);
            if (left < 0) {
                TimerArmed = false;
                return TimerExpired;
            }
            // poll takes an int, so a longer wait is capped; -1 above means no time limit.
            timeout = static_cast<int>(std::min<int64_t>(left, 0x7FFFFFFF));
        }
        const int result = poll(set.data(), set.size(), timeout);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return Failed;
        }
        if (result == 0) {
            // Only a timer bounds the poll.
            TimerArmed = false;
            return TimerExpired;
        }
        int served = -1;
        bool woken = false;
        for (const pollfd& entry : set) {
            if ((entry.revents & (POLLIN | POLLPRI)) == 0)
                continue;
            if (entry.fd == WakeFds[0])
                woken = true;
            else
                served = entry.fd;
        }
        // The wake channel goes before the sockets. Nothing is lost by that: a socket left
        // unserved is still readable, and the next poll reports it again.
        if (woken) {
            Network::Detail::DrainWakeChannel(WakeFds[0]);
            if (StopRequested.load())
                return Stopped;
            continue;
        }
        if (served == -1)
            continue;
        // The function returns right after OnReadable, because the handler may change Sockets and
        // that could invalidate this loop's iterator.
        for (Socket* socket : Sockets) {
            if (socket->SocketHandle == served) {
                socket->OnReadable();
                return 0;
            }
        }
    }
}

AsyncMultiplexer::AsyncMultiplexer() = default;

AsyncMultiplexer::~AsyncMultiplexer() {
    Suspend();
}

void AsyncMultiplexer::Suspend() {
    MutexLock held(ControlLock);
    // Only the first suspension stops the thread; nested ones just count. The flag is set before
    // the wake byte is written, or the thread could wake, find no stop request and go back to
    // poll.
    if (SuspendCount++ == 0 && HasThread) {
        StopRequested.store(true);
        if (WakeFds[1] != -1)
            Network::Detail::WriteWakeByte(WakeFds[1]);
        // Also collects a thread that had already ended by itself, since HasThread stays true
        // until this point.
        pthread_join(ThreadHandle, nullptr);
        HasThread = false;
    }
}

void AsyncMultiplexer::Resume() {
    MutexLock held(ControlLock);
    if (--SuspendCount == 0 && SocketCount != 0) {
        // Has to be cleared before the thread starts, or its first Wait would answer Stopped.
        StopRequested.store(false);
        // A plain thread; when it cannot be made the multiplexer stays stopped, unreported.
        HasThread = pthread_create(&ThreadHandle, nullptr, &ThreadRoutine, this) == 0;
    }
}

template <typename Change>
void AsyncMultiplexer::Modify(Change change) {
    // On its own thread a Suspend would have the thread wait for its own end, so the change is
    // made without it.
    if (pthread_equal(ThreadId.load(), pthread_self())) {
        change();
        return;
    }
    // Held over the whole change, so that no other thread's Resume can start the thread in
    // between. Suspend and Resume take it again, which needs a re-entrant lock.
    MutexLock control(ControlLock);
    Suspend();
    {
        MutexLock held(RegistrationLock);
        change();
    }
    Resume();
}

int AsyncMultiplexer::AddSocket(Socket* socket) {
    int count = 0;
    Modify([&] {
        // The poll entry is added only if the set took the socket, so a socket added twice is not
        // polled twice. A refused socket still gets the current count as the answer.
        if (socket && socket->SocketHandle != INVALID_SOCKET && Sockets.insert(socket).second)
            PollSet.push_back(pollfd{socket->SocketHandle, POLLIN | POLLPRI, 0});
        SocketCount = static_cast<int>(Sockets.size());
        count = SocketCount;
    });
    return count;
}

void AsyncMultiplexer::RemoveAllSockets() {
    Modify([&] {
        for (Socket* socket : Sockets) {
            if (!COMMON_ASSERT(socket->SocketHandle != INVALID_SOCKET))
                continue;
            // The search starts behind the wake channel's entry, which is first when it exists and
            // must stay for the next sockets.
            auto entry = std::find_if(PollSet.begin() + (WakeFds[0] != -1 ? 1 : 0),
                                      PollSet.end(), [socket](const pollfd& polled) {
                                          return polled.fd == socket->SocketHandle;
                                      });
            if (entry != PollSet.end())
                PollSet.erase(entry);
        }
        Sockets.clear();
        // A count of 0 keeps Resume from starting the thread. On the multiplexer thread itself,
        // the next Wait finds no sockets and ends the loop. An armed timer stays armed.
        SocketCount = 0;
    });
}

void AsyncMultiplexer::SetTimer(unsigned ms) {
    Modify([&] {
        clock_gettime(CLOCK_REALTIME, &Deadline);
        Deadline.tv_sec += ms / 1000;
        Deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
        // Both parts are below one second, so one carry is enough: 1500 ms from 10.7 s gives 11 s
        // and 1200000000 ns, which becomes 12.2 s.
        if (Deadline.tv_nsec >= 1000000000) {
            Deadline.tv_nsec -= 1000000000;
            ++Deadline.tv_sec;
        }
        TimerArmed = true;
    });
}

bool AsyncMultiplexer::IsThreadRunning() {
    MutexLock held(ControlLock);
    return HasThread;
}

void* AsyncMultiplexer::ThreadRoutine(void* argument) {
    auto* self = static_cast<AsyncMultiplexer*>(argument);
    COMMON_ASSERT(self->ThreadId.load() == pthread_t{});
    // Stored before the first Wait, so that Modify can recognise calls from handlers. It is
    // cleared on both ways out, because a later thread may get the same id.
    self->ThreadId.store(pthread_self());
    try {
        for (;;) {
            const uint32_t result = self->Wait();
            if (result == TimerExpired)
                self->OnTimer();
            else if (result != 0)
                break;
        }
    } catch (const Common::Error& error) {
        // An error thrown by a handler ends the loop; it is traced here as the cause of a new
        // error and goes no further.
        self->ThreadId.store(pthread_t{});
        Common::Error traced(0x30002, COMMON_LINE_TAG);
        traced.SetSubError(error);
        Common::TraceError(3, traced);
        return nullptr;
    }
    self->ThreadId.store(pthread_t{});
    return nullptr;
}
