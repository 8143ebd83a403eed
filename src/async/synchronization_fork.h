#pragma once
// A synchronization fork hands work that only its thread would do next to the service's pool:
// when its thread is about to block on an asynchronous result (the fork is a synchronization
// callback on that thread's chain), or when its one-shot tick fires (at least one 60 ms metronome
// period after ArmTick) while the thread is still busy elsewhere. Derived classes say whether a
// fork is needed and make the work. A fork lives on its thread's stack; a derived class must
// call StopTick in its own destructor, since a running tick calls back into it.
#include "async/metronome_listener.h"
#include "async/service.h"
#include "async/synchronization_callback.h"

#include <memory>

namespace Async {

class SynchronizationFork : public ScopedSynchronizationCallback, public MetronomeListener {
public:
    SynchronizationFork() = default;
    // Stops the tick (waiting for one that is running), then pops the callback.
    ~SynchronizationFork() override;

    // Arms the one-shot tick on the service's 60 ms metronome; nothing without a service.
    void ArmTick();
    // Cancels the tick, waiting for one that has started.
    void StopTick() { Stop(); }

    // Forks the work when one is needed, or runs it here when there is no service. Always false,
    // so that outer forks of the chain get their turn as well. The context is ignored.
    bool Synchronize(void* context) override;

    // Runs the work on the service's pool, which takes it over; false (the work left with the
    // caller) when there is no service.
    static bool Fork(std::unique_ptr<Work>& work);

protected:
    void OnTick() override;
    virtual bool IsForkNeeded() = 0;
    // The work to fork, or none.
    virtual std::unique_ptr<Work> CreateForkWork() = 0;
};

}  // namespace Async
