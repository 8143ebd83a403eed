/*
 * Two relays that stand between an action and its client: one may rewrite the result, the other
 * restores a captured thread environment around the call. Each calls its target directly, in the
 * thread that completed the relay.
 */
#include "async/delegating_handler.h"

#include "async/thread_environment_scope.h"
#include "common/assertion.h"

namespace Async {

Common::Error DelegatingActionHandler::ProcessResult(const Common::Error& result) {
    return result;
}

void DelegatingActionHandler::Completed(const Common::Error& result) {
    Common::Error processed;
    try {
        processed = ProcessResult(result);
    } catch (const Common::Error& thrown) {
        // The incoming result becomes the cause, so nothing of it is lost on the way.
        if (thrown == Common::Success) {
            // A thrown success cannot carry a cause, so the incoming result goes on as it was:
            // with 0xF90002 coming in, the target still gets 0xF90002.
            processed = result;
        } else {
            processed = thrown;
            processed.SetSubError(result);
        }
    }
    ActionHandler* target = GetHandler();
    if (!target) {
        Common::ReportAssertion("Handler && \"Invalid Delegating Action Handler state.\"",
                                __FILE__, __LINE__);
        // The pointer is atomic and may have been set since the first read; if it is still null,
        // the result ends here.
        target = GetHandler();
        if (!target)
            return;
    }
    target->Completed(processed);
}

EnvironmentPreservingHandler::EnvironmentPreservingHandler(ActionHandler& target)
    : Handler(&target),
      Accessor(&GetThreadEnvironmentAccessor()),
      Environment(Accessor->Capture()) {}

void EnvironmentPreservingHandler::Completed(const Common::Error& result) {
    const ThreadEnvironmentScope scope(*Accessor, Environment);
    // The target gets a local copy, so its argument does not depend on the caller's object
    // surviving the call.
    const Common::Error copy(result);
    Handler->Completed(copy);
}

}  // namespace Async
