/*
 * Routes each operation through the replaceable call table and raises a failed create, post or
 * wait as an error carrying errno.
 */
#include "common/semaphore.h"

#include <cerrno>

namespace Common {

namespace Detail {
SemaphoreCalls SemaphoreSystemCalls = {&sem_init, &sem_destroy, &sem_post, &sem_wait};
}  // namespace Detail

namespace {

[[noreturn]] void ThrowPosix(uint32_t code, int err, LineTag tag) {
    Error error(code, tag);
    error.AddPosixError(err, tag);
    ThrowError(error);
}

}  // namespace

Semaphore::Semaphore(unsigned initialCount) {
    if (Detail::SemaphoreSystemCalls.Init(&Handle, 0, initialCount) != 0)
        ThrowPosix(20, errno, COMMON_LINE_TAG);
}

Semaphore::~Semaphore() { Detail::SemaphoreSystemCalls.Destroy(&Handle); }

void Semaphore::Signal() {
    if (Detail::SemaphoreSystemCalls.Post(&Handle) != 0)
        ThrowPosix(21, errno, COMMON_LINE_TAG);
}

// A post that fails partway throws, and the increments already made stay.
void Semaphore::Signal(unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        Signal();
}

void Semaphore::Wait() {
    while (Detail::SemaphoreSystemCalls.Wait(&Handle) != 0) {
        // errno is copied before a later call can overwrite it; EINTR took no count, so the loop
        // waits again.
        int err = errno;
        if (err != EINTR)
            ThrowPosix(22, err, COMMON_LINE_TAG);
    }
}

}  // namespace Common
