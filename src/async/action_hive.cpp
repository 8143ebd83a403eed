/*
 * Joins a completion queue and a records driver into one hive. Registration, removal and pushes
 * pass through to the driver, and a push then waits on the queue for the result of some run.
 * Detach moves both objects into a keep-alive list and sets a flag, after which Live turns further
 * calls away.
 */
#include "async/action_hive.h"

#include "async/action_adaptor.h"
#include "async/completion_queue.h"
#include "async/detach_controller.h"
#include "async/error.h"
#include "async/records_driver.h"
#include "common/assertion.h"

#include <utility>

namespace Async {
namespace ActionHive {

namespace {

class DetachableHive final : public Hive {
public:
    DetachableHive() : Queue(CreateCompletionQueue()), Driver(std::make_unique<RecordsDriver>(*Queue)) {}

    // A hive that was never detached drops its records at once.
    ~DetachableHive() override {
        // The driver was built with a reference to the queue, so it goes first. After Detach both
        // pointers are empty and these resets do nothing.
        Driver.reset();
        Queue.reset();
    }

    void AddRunOnceAction(std::unique_ptr<Action> action) override {
        if (!Live("!Detached && \"Trying to AddRunOnceAction to queue after shutdown\""))
            return;
        Driver->AddRunOnceAction(std::move(action));
    }

    void* AddCyclicAction(std::unique_ptr<Action> action) override {
        if (!Live("!Detached && \"Trying to AddCyclicAction action to queue after shutdown\""))
            return nullptr;
        return Driver->AddCyclicAction(std::move(action));
    }

    void RemoveCyclicAction(void* key) override {
        if (!Live("!Detached && \"Trying to RemoveCyclicAction from queue after shutdown\""))
            return;
        Driver->RemoveCyclicAction(key);
    }

    std::shared_ptr<Job> Push(ActionHandler& handler) override {
        // A refused push still completes its handler, with a cancellation, so the pusher is not
        // left waiting.
        if (!Live("!Detached && \"Trying to Push actions to queue after shutdown\""))
            return ReportCompletion(CanceledError::Make(COMMON_LINE_TAG), handler);
        // A run that ends before the wait begins leaves its result in the queue, and the read then
        // completes at once.
        Driver->Push();
        return WaitForEvents(*Queue, handler);
    }

    std::unique_ptr<Action> CreateStopAction() override {
        RecordsDriver* driver = Driver.get();
        auto stop = [driver](ActionHandler& handler) { return driver->StopAll(handler); };
        return std::make_unique<Detail::ActionAdaptor<decltype(stop)>>(stop);
    }

    void Detach(std::shared_ptr<void> keepAlive) override {
        if (!Live("!Detached && \"Trying to Detach queue after shutdown\""))
            return;
        // Made while Driver is still set, because the action captures the raw driver pointer. The
        // list below takes over ownership of that same driver.
        std::unique_ptr<Action> stop = CreateStopAction();
        DetachController::KeepAliveList kept;
        kept.push_back(std::move(keepAlive));
        kept.push_back(std::shared_ptr<ObjectQueue<Common::Error>>(std::move(Queue)));
        kept.push_back(std::shared_ptr<RecordsDriver>(std::move(Driver)));
        DetachController::Detach(kept, *stop);
        Detached = true;
    }

private:
    // False, after reporting, once the hive has been detached: its queue and driver are gone.
    bool Live(const char* assertion) {
        if (!Detached)
            return true;
        // The reported line is the same for each caller, so the passed text tells which call was
        // refused.
        Common::ReportAssertion(assertion, __FILE__, __LINE__);
        return false;
    }

    // Declared before Driver because the constructor dereferences Queue to build the driver.
    std::unique_ptr<ObjectQueue<Common::Error>> Queue;
    std::unique_ptr<RecordsDriver> Driver;
    bool Detached = false;
};

}  // namespace

std::unique_ptr<Hive> CreateDetachableHive() {
    return std::make_unique<DetachableHive>();
}

}  // namespace ActionHive
}  // namespace Async
