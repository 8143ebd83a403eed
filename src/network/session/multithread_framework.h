#pragma once
// A base that gives an object a running/stopped state with start and stop hooks. The state word
// changes only by atomic compare-exchange, so of two threads racing to Start (or to Stop)
// exactly one wins; the hooks themselves are not serialised. Derived classes may widen the state
// machine through their own ChangeState. The destructor stops the object with the base's own
// hooks (a derived class that needs its hooks on destruction calls Stop in its own destructor).
#include <atomic>
#include <cstdint>

namespace Network {

class MultithreadFramework {
public:
    enum : uint64_t { Stopped = 0, Running = 1 };
    using Transition = bool (MultithreadFramework::*)(uint64_t expected, uint64_t desired);

    MultithreadFramework() = default;
    virtual ~MultithreadFramework();
    MultithreadFramework(const MultithreadFramework&) = delete;
    MultithreadFramework& operator=(const MultithreadFramework&) = delete;

    // BeforeStart, the change to running, AfterStart; a failing after-hook rolls the change back.
    bool Start(uint64_t argument);
    // BeforeStop, the change to stopped, AfterStop; a failing after-hook rolls the change back.
    bool Stop(uint64_t argument);
    uint64_t GetState() const { return State.load(std::memory_order_acquire); }
    bool SetState(uint64_t desired) {
        return ChangeState(&MultithreadFramework::CompareExchangeState, desired);
    }
    bool CompareExchangeState(uint64_t expected, uint64_t desired);

protected:
    virtual bool BeforeStart(uint64_t argument) { return true; }
    virtual bool BeforeStop(uint64_t argument) { return true; }
    virtual bool AfterStart(uint64_t argument) { return true; }
    virtual bool AfterStop(uint64_t argument) { return true; }
    // Allows stopped → running and running → stopped only.
    virtual bool ChangeState(Transition transition, uint64_t desired);

private:
    std::atomic<uint64_t> State{Stopped};
};

}  // namespace Network
