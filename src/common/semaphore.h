#pragma once
// Common::Semaphore is a counting semaphore over one process-private POSIX unnamed semaphore.
// Failures of the system calls are raised as Common::Error values (codes 20 create, 21 signal,
// 22 wait) with the errno value attached as POSIX cause. Any thread may signal and wait.
#include "common/error.h"

#include <semaphore.h>

namespace Common {

class Semaphore {
public:
    explicit Semaphore(unsigned initialCount = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Increments the count once.
    void Signal();
    // Increments the count n times (nothing for 0).
    void Signal(unsigned n);
    // Blocks until the count is positive and decrements it; interruptions by signals are
    // resumed.
    void Wait();

private:
    sem_t Handle;
};

namespace Detail {
// The POSIX semaphore calls behind Common::Semaphore and Common::CriticalSection. Tests replace
// them to inject failures or count creations; replace them only while no other thread uses a
// semaphore, and put the saved table back afterwards.
struct SemaphoreCalls {
    int (*Init)(sem_t* semaphore, int shared, unsigned value);
    int (*Destroy)(sem_t* semaphore);
    int (*Post)(sem_t* semaphore);
    int (*Wait)(sem_t* semaphore);
};
extern SemaphoreCalls SemaphoreSystemCalls;
}  // namespace Detail

}  // namespace Common
