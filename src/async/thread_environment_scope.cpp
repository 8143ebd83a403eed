/*
 * Swaps an environment in on construction and back out on destruction.
 */
#include "async/thread_environment_scope.h"

namespace Async {

ThreadEnvironmentScope::ThreadEnvironmentScope(ThreadEnvironmentAccessor& accessor,
                                               std::shared_ptr<ThreadEnvironment> environment)
    : Accessor(accessor), Environment(std::move(environment)) {
    if (!Environment)
        return;
    // Taken before Enter; afterwards the capture would describe the entered environment, not the
    // thread's earlier one.
    Saved = Accessor.Capture();
    Environment->Enter();
}

ThreadEnvironmentScope::~ThreadEnvironmentScope() {
    if (!Environment)
        return;
    Environment->Leave();
    if (Saved)
        Saved->Restore();
}

}  // namespace Async
