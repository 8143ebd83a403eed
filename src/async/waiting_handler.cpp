#include "async/waiting_handler.h"

#include "async/synchronization_callback.h"

namespace Async {

WaitingHandler::WaitingHandler(int autoReset) : Signal(autoReset == 0, false) {}

WaitingHandler::~WaitingHandler() = default;

void WaitingHandler::Completed(const Common::Error& result) {
    // Stored before the signal, so the released waiter reads the result of the completion that
    // woke it.
    Result = result;
    Signal.Set();
}

Common::Error WaitingHandler::Wait(void* context) {
    RunSynchronizationCallbacks(context);
    Signal.Wait();
    return Result;
}

}  // namespace Async
