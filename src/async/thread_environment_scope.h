#pragma once
// Async::ThreadEnvironmentScope enters a captured thread environment on the calling thread for
// its lifetime and then puts back the environment the thread had before. Capture comes before
// Enter, Leave before Restore; nested scopes unwind in reverse order because each restores what
// it captured. A scope over an empty environment does nothing. Lives on one thread's stack.
#include "async/thread_environment.h"
#include "common/non_copyable.h"

#include <memory>

namespace Async {

class ThreadEnvironmentScope : public Common::NonCopyable {
public:
    ThreadEnvironmentScope(ThreadEnvironmentAccessor& accessor,
                           std::shared_ptr<ThreadEnvironment> environment);
    virtual ~ThreadEnvironmentScope();

private:
    ThreadEnvironmentAccessor& Accessor;
    std::shared_ptr<ThreadEnvironment> Environment;
    std::shared_ptr<ThreadEnvironment> Saved;
};

}  // namespace Async
