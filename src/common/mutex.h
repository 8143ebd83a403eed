#pragma once
// Mutex is the system's ordinary lock: exactly one recursive POSIX mutex. The owner may lock it
// again and must unlock it as often; any thread may use it. Static instances are initialised at
// compile time (no constructor runs) and their destructor leaves the POSIX mutex intact, so they
// work before main and while the process exits, also after static destruction has run.
// The name is global by design: every layer writes `Mutex`.
#include "common/thread_id.h"

#include <pthread.h>

class Mutex {
public:
    constexpr Mutex() noexcept : Handle(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP) {}
    // Destroys the POSIX mutex, except in a static instance (see mutex.cpp).
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Blocks until the calling thread owns the lock; re-entry by the owner nests.
    void Lock();
    // True when the lock was taken (or re-entered) without blocking.
    bool TryLock();
    // Releases one level. Unlocking a mutex the caller does not own reports an assertion and
    // changes nothing.
    void Unlock();

private:
    pthread_mutex_t Handle;
};

// Holds a Mutex for a scope, so that an error raised while it is held releases it; Unlock ends
// the hold early. Used on one thread only.
class MutexLock {
public:
    explicit MutexLock(Mutex& mutex) : Held(mutex) { Held.Lock(); }
    ~MutexLock() { Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() {
        if (Locked) {
            Locked = false;
            Held.Unlock();
        }
    }

private:
    Mutex& Held;
    bool Locked = true;
};
