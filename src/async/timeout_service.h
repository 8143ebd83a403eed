#pragma once
// Async::TimeoutService gives asynchronous code timers: a job that completes its handler after a
// number of milliseconds, an action that does the same when performed, and a way to perform an
// action against a time limit. A firing timer completes its handler on a thread of its own,
// inside the environment captured when the timer was started; Cancel and Shutdown complete it on
// the calling thread. Every handler is completed exactly once. After Shutdown every new timer
// completes at once with 0xF9000A. All operations may be called from any thread.
#include "async/job.h"
#include "async/thread_environment.h"
#include "common/error.h"
#include "common/non_copyable.h"

#include <cstdint>
#include <memory>

namespace Async {

class TimeoutService : public Common::NonCopyable {
public:
    virtual ~TimeoutService() = default;
    // Completes every pending timer with 0xF9000A and waits until none is left.
    virtual void Shutdown() = 0;
    // The same, waiting at most limitMs (0xFFFFFFFF: no limit) for timers whose handlers are
    // already running; false when one still runs at the limit (the service must then not be
    // destroyed, since that handler still refers to it).
    virtual bool ShutdownWithin(uint32_t limitMs) = 0;
    // A timer whose result is success.
    virtual std::shared_ptr<Job> Delay(Common::LineTag location, uint32_t period,
                                       ActionHandler& handler) = 0;
    // An action whose Perform calls Delay.
    virtual std::unique_ptr<Action> CreateDelayAction(Common::LineTag location, uint32_t period) = 0;
    // Performs the action against a timer whose result is timeoutResult; the handler gets the
    // result of whichever completes first, once both have completed.
    virtual std::shared_ptr<Job> PerformWithTimeout(Common::LineTag location, Action& action,
                                                    uint32_t period,
                                                    const Common::Error& timeoutResult,
                                                    ActionHandler& handler) = 0;
};

// A service whose handlers run inside environments captured through the accessor, which must
// outlive it.
std::unique_ptr<TimeoutService> CreateTimeoutService(ThreadEnvironmentAccessor& accessor);

}  // namespace Async
