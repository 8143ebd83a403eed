#pragma once
// Execution flow jobs run one operation while holding a passage through a gateway: acquire the
// passage, perform the operation, release the passage, then complete the client. The passage is
// released exactly once, before the client hears of the outcome; a failure of the request (for
// example a cancellation while waiting) or of the operation reaches the client unchanged, and a
// job whose passage was never granted never runs its operation. The creating function holds the
// job in a std::shared_ptr, calls Perform once and returns the job; Cancel may come from any
// thread and cancels the waiting request or the running operation.
#include "async/gateway.h"
#include "async/step_control.h"

#include <memory>
#include <utility>

namespace Async {
namespace Detail {

class BaseGatewayJob : public JobComposition<BaseGatewayJob> {
public:
    using PassageRequest = std::shared_ptr<Job> (Gateway::*)(Gateway::FlagHolder&,
                                                             ActionHandler&);

    // Starts the job: request (GetExclusivePassage or GetSharedPassage) on the gateway.
    void Perform(Gateway* gateway, PassageRequest request, ActionHandler& client);

    WorkDescription Describe() const override;

protected:
    // The operation itself, run while the passage is held.
    virtual std::shared_ptr<Job> PerformOperation(ActionHandler& handler) = 0;
    // Called after the passage has been released following a successful operation.
    virtual void OnPassageReleased() {}

private:
    using JobComposition<BaseGatewayJob>::Perform;

    void OnPassageAcquired();
    void OnOperationDone();
    Common::Error ReleaseOnFailure(const Common::Error& result);
    void ReleasePassage();

    Gateway::FlagHolder Flag;
};

// A gateway job over a bound operation: a callable taking the handler and returning the job.
template <typename Operation>
class GatewayJob : public BaseGatewayJob {
public:
    explicit GatewayJob(Operation operation) : BoundOperation(std::move(operation)) {}

protected:
    std::shared_ptr<Job> PerformOperation(ActionHandler& handler) override {
        return BoundOperation(handler);
    }

private:
    Operation BoundOperation;
};

}  // namespace Detail
}  // namespace Async
