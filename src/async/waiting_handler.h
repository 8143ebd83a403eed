#pragma once
// Async::WaitingHandler turns an asynchronous completion into a blocking call: a thread passes it
// as the completion handler (usually through an Async::JobControl) and then waits on it until the
// result is there. This is how the synchronous data store performs every read and write. It lives
// on the waiting thread's stack; Completed may run in any thread, also inside the action's
// Perform in the waiting thread itself. The completion must have arrived before it is destroyed.
#include "async/job.h"
#include "common/error.h"
#include "common/event.h"

namespace Async {

class WaitingHandler : public ActionHandler {
public:
    // Nonzero: auto-reset (each completion releases one Wait); zero: manual-reset (once
    // completed, every Wait returns at once).
    explicit WaitingHandler(int autoReset);
    ~WaitingHandler() override;

    // Stores the result in place of the previous one, then releases the waiter.
    void Completed(const Common::Error& result) override;
    // Tells the thread's synchronization callbacks that it is about to block (with the context),
    // waits without time limit and answers the stored result.
    Common::Error Wait(void* context);

private:
    ::Event Signal;
    Common::Error Result;
};

}  // namespace Async
