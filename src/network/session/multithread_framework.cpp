/*
 * Start and Stop each run a before-hook, change State through the virtual ChangeState and then run
 * the after-hook, which therefore works while other threads can already see the new state.
 */
#include "network/session/multithread_framework.h"

namespace Network {

MultithreadFramework::~MultithreadFramework() {
    // Runs with the base's hooks only: a derived object is already gone.
    Stop(0);
}

bool MultithreadFramework::CompareExchangeState(uint64_t expected, uint64_t desired) {
    return State.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}

// Asking for the state already held returns false, so Start on a running object still runs
// BeforeStart but never reaches AfterStart.
bool MultithreadFramework::ChangeState(Transition transition, uint64_t desired) {
    const uint64_t current = GetState();
    if (current == Stopped && desired == Running)
        return (this->*transition)(Stopped, Running);
    if (current == Running && desired == Stopped)
        return (this->*transition)(Running, Stopped);
    return false;
}

bool MultithreadFramework::Start(uint64_t argument) {
    if (!BeforeStart(argument) || !ChangeState(&MultithreadFramework::CompareExchangeState, Running))
        return false;
    if (!AfterStart(argument)) {
        ChangeState(&MultithreadFramework::CompareExchangeState, Stopped);
        return false;
    }
    return true;
}

bool MultithreadFramework::Stop(uint64_t argument) {
    if (!BeforeStop(argument) || !ChangeState(&MultithreadFramework::CompareExchangeState, Stopped))
        return false;
    // The rollback changes the state alone: neither start hook runs again.
    if (!AfterStop(argument)) {
        ChangeState(&MultithreadFramework::CompareExchangeState, Running);
        return false;
    }
    return true;
}

}  // namespace Network
