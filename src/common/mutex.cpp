#include "common/mutex.h"

#include "common/assertion.h"

#include <cstdint>
#include <unistd.h>

// The bounds of the program's static storage (initialised data and bss), set by the linker.
extern "C" char __data_start;  // NOLINT(bugprone-reserved-identifier)
extern "C" char _end;          // NOLINT(bugprone-reserved-identifier)

namespace {

// Every layer is linked statically into the program, so each static Mutex (a global, a class
// static or a function-local static) lives between these bounds.
bool InStaticStorage(const void* object) {
    const auto address = reinterpret_cast<uintptr_t>(object);
    return address >= reinterpret_cast<uintptr_t>(&__data_start) &&
           address < reinterpret_cast<uintptr_t>(&_end);
}

}  // namespace

// A destroyed POSIX mutex no longer locks (lock fails, unlock reports), but threads that still
// run while the process exits may use a static instance after its destructor. Its POSIX mutex
// holds no resource in a process-private mutex, so a static instance simply stays intact.
Mutex::~Mutex() {
    if (!InStaticStorage(this))
        pthread_mutex_destroy(&Handle);
}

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
