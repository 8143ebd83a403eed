#pragma once
// Async::TailRecursionController runs a chain of iterations in which each iteration starts an
// asynchronous operation whose completion asks for the next one (Proceed). A completion that
// arrives on the loop's own thread while an iteration runs only records the request; the loop
// runs the next iteration after the current one has returned, so synchronous completions never
// nest and the stack depth stays that of one iteration. A completion on another thread, or after
// the loop has ended, makes the completing thread run the loop. A pending iteration moves to a
// pool thread when the loop's thread is about to block, or when it has not come back to the loop
// by the tick (at least 60 ms after the completion). Owners (held by std::shared_ptr) must accept
// that a new iteration may start on another thread while the previous Iterate still returns.
#include "common/mutex.h"
#include "common/non_copyable.h"

#include <cstdint>
#include <memory>

namespace Async {

class TailRecursionController : public Common::NonCopyable {
public:
    TailRecursionController() = default;
    virtual ~TailRecursionController() = default;

    // Asks for the next iteration. True when this call ran the loop itself, false when it only
    // recorded the request for the loop that runs on the calling thread.
    bool Proceed();
    // The loop: runs iterations while requests are there to claim.
    void ProcessIterations();

protected:
    // Keeps the owner alive while a loop runs (also one run by forked work).
    virtual std::shared_ptr<void> GetLifetimeGuard() = 0;
    // One iteration.
    virtual void Iterate() = 0;

private:
    class ProcessingDetachment;

    bool TryEnterIteration(bool afterIteration, ProcessingDetachment* detachment);
    bool RequestIteration(ProcessingDetachment*& detachment);
    bool IsIterationRequested();
    void ForgetDetachment(ProcessingDetachment* detachment);

    ::Mutex Lock;
    // An iteration has been asked for and not yet claimed by a loop.
    bool IterationRequested = true;
    // The thread that last claimed an iteration; 0 once it has left the loop.
    uint64_t LoopThread = 0;
    // The fork of the iteration now running in a loop; handed out once to be armed.
    ProcessingDetachment* Detachment = nullptr;
};

}  // namespace Async
