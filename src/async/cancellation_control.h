#pragma once
// Async::CancellationControl decides, for work started once on some thread, whether it runs or is
// cancelled, and which cancellation path applies: exactly one of Run and CancelBeforeRun is ever
// called, and CancelWhileRunning only after Run has begun. Lock-free: TryPerform and Cancel race
// through one compare-and-swap and only the winner calls its operation. TryPerform is called
// once; Cancel from any thread, any number of times.
#include "common/non_copyable.h"

#include <atomic>
#include <cstdint>

namespace Async {

class CancellationControl : public Common::NonCopyable {
public:
    enum : uint64_t { STATE_NOT_STARTED = 0, STATE_RUNNING = 1, STATE_CANCELED = 2 };

    CancellationControl();
    virtual ~CancellationControl() = default;

    // Runs the work unless it has been cancelled.
    void TryPerform();
    // Cancels the work in whichever way its state calls for.
    void Cancel();

protected:
    virtual void Run() = 0;
    // Asks running work to give up.
    virtual void CancelWhileRunning() = 0;
    // Finishes work that will never run.
    virtual void CancelBeforeRun() = 0;

private:
    bool Move(uint64_t from, uint64_t to);

    std::atomic<uint64_t> State{STATE_NOT_STARTED};
    // Bit (to * 3 + from) set for each allowed transition: 0 -> 1, 0 -> 2, 1 -> 2.
    const uint8_t* Table;
};

}  // namespace Async
