#pragma once
// The action hive runs a changing set of actions in batches started by its owner: cyclic actions
// run again in every batch until removed, run-once actions in the next batch only. Push starts a
// batch and answers a job that completes as soon as one run has ended since the previous push
// (or a new action was registered while nothing waited); only one push job may wait at a time.
// There is no timer: a cyclic action runs once per push. Detach stops the hive in the background:
// every run in progress is cancelled and awaited, and only then are the hive's queue, driver and
// the owner's keep-alive object released, while the owner goes on (and may delete the hive at
// once). The owner does not call the hive concurrently with or after Detach; registration,
// removal and pushes are otherwise serialized by the driver's lock.
#include "async/job.h"
#include "common/non_copyable.h"

#include <memory>

namespace Async {
namespace ActionHive {

class Hive : public Common::NonCopyable {
public:
    virtual ~Hive() = default;
    virtual void AddRunOnceAction(std::unique_ptr<Action> action) = 0;
    // Answers the action's key, valid until the action is removed.
    virtual void* AddCyclicAction(std::unique_ptr<Action> action) = 0;
    // A key no longer registered changes nothing.
    virtual void RemoveCyclicAction(void* key) = 0;
    // The answered job lives until the handler has been completed: the caller may release it at
    // once, but the handler must live until its completion.
    virtual std::shared_ptr<Job> Push(ActionHandler& handler) = 0;
    // An action that stops every record and completes when every run in progress has ended; it
    // refers to the hive's driver without owning it.
    virtual std::unique_ptr<Action> CreateStopAction() = 0;
    virtual void Detach(std::shared_ptr<void> keepAlive) = 0;
};

std::unique_ptr<Hive> CreateDetachableHive();

}  // namespace ActionHive
}  // namespace Async
