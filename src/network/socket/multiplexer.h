#pragma once
// The asynchronous multiplexer: one thread that waits on a set of descriptors and calls the
// owning Socket's OnReadable when one is readable (one socket per pass, with no multiplexer lock
// held), with an optional one-shot timer that calls OnTimer. The thread runs only while at least
// one socket is registered and no suspension is outstanding. AddSocket, RemoveAllSockets and
// SetTimer may be called from any thread, OnReadable and OnTimer included; other threads' changes
// are made while the thread is stopped (Suspend ... Resume), so the poll set never changes under
// a running poll. Sockets are not owned.
#include "common/mutex.h"
#include "network/socket/stream_socket.h"

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <ctime>
#include <set>
#include <vector>

class Multiplexer {
protected:
    Multiplexer();
    ~Multiplexer();

    // One pass of the wait: 0 a socket was served, TimerExpired, Stopped or Failed.
    uint32_t Wait();

    static constexpr uint32_t Stopped = 0x4000F;
    static constexpr uint32_t Failed = 0x40015;
    static constexpr uint32_t TimerExpired = 0x40016;

    bool TimerArmed = false;
    timespec Deadline{};
    std::atomic<bool> StopRequested{false};
    // The wake channel's read end first, then one entry per socket in order of addition.
    std::vector<pollfd> PollSet;
    std::set<Socket*> Sockets;
    int WakeFds[2] = {-1, -1};
};

class AsyncMultiplexer : private Multiplexer {
public:
    AsyncMultiplexer();
    virtual ~AsyncMultiplexer();
    AsyncMultiplexer(const AsyncMultiplexer&) = delete;
    AsyncMultiplexer& operator=(const AsyncMultiplexer&) = delete;

    // Called on the multiplexer thread when the timer set by SetTimer has expired.
    virtual void OnTimer() {}

    // Stops the thread (nested; the first suspension waits for it to end).
    void Suspend();
    // Ends one suspension; the last one starts the thread when sockets are registered.
    void Resume();
    // Registers the socket (ignored without a descriptor or when already there); answers the
    // number of registered sockets.
    int AddSocket(Socket* socket);
    // Unregisters every socket, so the thread stays stopped.
    void RemoveAllSockets();
    // Arms the one-shot timer to expire after ms milliseconds.
    void SetTimer(unsigned ms);

    // Whether a multiplexer thread was started and not yet stopped by Suspend.
    bool IsThreadRunning();

private:
    static void* ThreadRoutine(void* argument);
    // Runs change directly on the multiplexer thread, otherwise between Suspend and Resume.
    template <typename Change>
    void Modify(Change change);

    Mutex ControlLock;
    Mutex RegistrationLock;
    int SuspendCount = 0;
    int SocketCount = 0;
    pthread_t ThreadHandle{};
    bool HasThread = false;
    std::atomic<pthread_t> ThreadId{0};
};
