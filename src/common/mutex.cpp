#include "common/mutex.h"

#include "common/assertion.h"

#include <unistd.h>

Mutex::~Mutex() { pthread_mutex_destroy(&Handle); }

void Mutex::Lock() { pthread_mutex_lock(&Handle); }

bool Mutex::TryLock() { return pthread_mutex_trylock(&Handle) == 0; }

void Mutex::Unlock() {
    // A recursive POSIX mutex checks its owner, so unlocking another thread's lock (or a free one)
    // fails with EPERM instead of corrupting the lock.
    int ret = pthread_mutex_unlock(&Handle);
    COMMON_ASSERT(ret == 0 && "Probably unlock from non-owner thread!");
}

namespace Common {

uint64_t GetCurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

int GetCurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace Common
