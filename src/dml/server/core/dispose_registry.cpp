// The core's registry of disposables and its dispose-all.
#include "async/full_barrier.h"
#include "async/waiting_handler.h"
#include "dml/server/core/disposable_front_ends.h"

#include <mutex>
#include <set>

namespace Dml {

namespace {

// Calls one disposable's Dispose for the barrier.
class DisposeAction : public Async::Action {
public:
    // Keeps only a pointer, so the disposable must stay alive until Perform has been called on it.
    explicit DisposeAction(Disposable& disposable) : Target(&disposable) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return Target->Dispose(handler);
    }

private:
    Disposable* Target;
};

}  // namespace

struct DisposeRegistry::State {
    // Recursive because DisposeAll holds it while it hands out the Dispose calls: one that comes
    // back into Register, Unregister or GetCount on the same thread would deadlock on a plain
    // mutex.
    mutable std::recursive_mutex Mutex;
    std::set<Disposable*> Items;
    // Declared before Barrier, which is constructed from it.
    Async::BarrierErrorTracer Tracer;
    Async::FullBarrier Barrier{Tracer};
};

DisposeRegistry::DisposeRegistry() : RegistryState(std::make_unique<State>()) {}
DisposeRegistry::~DisposeRegistry() = default;

void DisposeRegistry::Register(Disposable& disposable) {
    std::lock_guard<std::recursive_mutex> lock(RegistryState->Mutex);
    RegistryState->Items.insert(&disposable);
}

void DisposeRegistry::Unregister(Disposable& disposable) {
    std::lock_guard<std::recursive_mutex> lock(RegistryState->Mutex);
    // Erasing a pointer that DisposeAll has already taken out does nothing.
    RegistryState->Items.erase(&disposable);
}

size_t DisposeRegistry::GetCount() const {
    std::lock_guard<std::recursive_mutex> lock(RegistryState->Mutex);
    return RegistryState->Items.size();
}

std::shared_ptr<Async::Job> DisposeRegistry::DisposeAll(Async::ActionHandler& handler) {
    std::lock_guard<std::recursive_mutex> lock(RegistryState->Mutex);
    std::set<Disposable*> items;
    // The set is emptied before the first Dispose, so a Register made from within one lands in
    // Items and leaves the loop's iterators alone.
    items.swap(RegistryState->Items);
    for (Disposable* disposable : items) {
        DisposeAction action(*disposable);
        RegistryState->Barrier.Perform(action);
    }
    return RegistryState->Barrier.Wait(handler);
}

Common::Error DisposeRegistry::DisposeAllAndWait() {
    Async::WaitingHandler waiting(0);
    // The job is held until the wait ends; waiting is declared first and so outlives it.
    auto job = DisposeAll(waiting);
    return waiting.Wait(nullptr);
}

}  // namespace Dml
