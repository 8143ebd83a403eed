/*
 * Drives a job through acquiring a passage, running the operation and releasing the passage, with
 * each successful step naming the member function that follows it. A rollback covers the failing
 * paths, so both ways out go through ReleasePassage.
 */
#include "async/execution_flow.h"

#include "async/action_adaptor.h"

namespace Async {
namespace Detail {

WorkDescription BaseGatewayJob::Describe() const {
    return WorkDescription(COMMON_LINE_TAG,
                           Common::LocalizeMessage(u"ASYNC: Execution flow control job."));
}

void BaseGatewayJob::Perform(Gateway* gateway, PassageRequest request, ActionHandler& client) {
    // Installed before the request starts, because the request may already fail inside Start.
    SetRollback(&BaseGatewayJob::ReleaseOnFailure);
    auto acquire = [this, gateway, request](ActionHandler& handler) {
        return (gateway->*request)(Flag, handler);
    };
    ActionRefAdaptor<decltype(acquire)> action(acquire);
    Start(client, action, &BaseGatewayJob::OnPassageAcquired);
}

void BaseGatewayJob::OnPassageAcquired() {
    auto operation = [this](ActionHandler& handler) { return PerformOperation(handler); };
    ActionRefAdaptor<decltype(operation)> action(operation);
    Perform(action, &BaseGatewayJob::OnOperationDone);
}

void BaseGatewayJob::OnOperationDone() {
    // The passage goes back before the hook and Finish, so a client that asks for the same gateway
    // from its completion does not find this job still holding it.
    ReleasePassage();
    OnPassageReleased();
    Finish();
}

Common::Error BaseGatewayJob::ReleaseOnFailure(const Common::Error& result) {
    ReleasePassage();
    return result;
}

void BaseGatewayJob::ReleasePassage() {
    // Moved out first: the release may grant the next request, whose handler must find this
    // holder already empty.
    Gateway::FlagHolder flag = std::move(Flag);
    flag.reset();
}

}  // namespace Detail
}  // namespace Async
