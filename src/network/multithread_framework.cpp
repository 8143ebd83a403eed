/*
 * Runs a two-state start/stop cycle, with hooks before and after each atomic state change. A hook
 * that returns false makes the call fail, and a failed after-hook also moves the state back.
 */
#include "network/multithread_framework.h"

namespace Network {

MultithreadFramework::~MultithreadFramework() {
    // Runs with the base's hooks only: a derived object is already gone.
    Stop(0);
}

bool MultithreadFramework::CompareExchangeState(uint64_t expected, uint64_t desired) {
    return State.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}

// Does not retry: if another thread changes the state after it was read, the exchange fails and
// the caller gets false. Starting while running also gives false.
bool MultithreadFramework::ChangeState(Transition transition, uint64_t desired) {
    const uint64_t current = GetState();
    if (current == kStopped && desired == kRunning)
        return (this->*transition)(kStopped, kRunning);
    if (current == kRunning && desired == kStopped)
        return (this->*transition)(kRunning, kStopped);
    return false;
}

bool MultithreadFramework::Start(uint64_t argument) {
    // BeforeStart runs before the state is tested, so it can run even when the start then fails.
    if (!BeforeStart(argument) || !ChangeState(&MultithreadFramework::CompareExchangeState, kRunning))
        return false;
    if (!AfterStart(argument)) {
        ChangeState(&MultithreadFramework::CompareExchangeState, kStopped);
        return false;
    }
    return true;
}

bool MultithreadFramework::Stop(uint64_t argument) {
    if (!BeforeStop(argument) || !ChangeState(&MultithreadFramework::CompareExchangeState, kStopped))
        return false;
    if (!AfterStop(argument)) {
        ChangeState(&MultithreadFramework::CompareExchangeState, kRunning);
        return false;
    }
    return true;
}

}  // namespace Network
