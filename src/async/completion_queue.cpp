#include "async/completion_queue.h"

#include "async/error.h"
#include "async/method_composition.h"

#include <utility>

namespace Async {
namespace ActionHive {

namespace {

WorkDescription DescribeEventsReading() {
    return WorkDescription(COMMON_LINE_TAG,
                           Common::LocalizeMessage(u"ASYNC: Action hive events reading job."));
}

// Folds the results into at most one stored value.
class ConsolidatingCompletionQueue final : public Detail::Queue<Common::Error> {
public:
    ConsolidatingCompletionQueue() : Queue(&DescribeEventsReading) {}

protected:
    Common::Error PrepareItem(const Common::Error& value) override {
        if (ChainHasCode(value, ErrorCode::Canceled))
            return Common::Success;
        return value;
    }

    void StoreBehind(Items& items, Common::Error&& value) override {
        if (value.IsSuccess())
            return;
        if (items.front().IsSuccess())
            items.front() = std::move(value);
    }
};

// Reads the queue once; two further steps complete at once.
class WaitForEventsJob final : public BaseMethodComposition<WaitForEventsJob>,
                               public ObjectConsumer<Common::Error> {
public:
    using Step = Detail::MethodStep<WaitForEventsJob>;

    explicit WaitForEventsJob(ObjectQueue<Common::Error>& queue)
        : BaseMethodComposition(Step(&WaitForEventsJob::ReadEvents, &WaitForEventsJob::Confirm)),
          Events(queue) {}

    WorkDescription Describe() const override {
        return WorkDescription(
            COMMON_LINE_TAG, Common::LocalizeMessage(u"ASYNC: Action hive waits for events job."));
    }

    // Takes every result and looks at none.
    bool Consume(const Common::Error&) override { return false; }

private:
    std::shared_ptr<Job> ReadEvents(ActionHandler& handler) {
        return Events.Read(*this, handler);
    }
    Step Confirm() { return Step(&WaitForEventsJob::CompleteAtOnce, &WaitForEventsJob::Finish); }
    Step Finish() { return Step(&WaitForEventsJob::CompleteAtOnce, nullptr); }
    std::shared_ptr<Job> CompleteAtOnce(ActionHandler& handler) { return ReportSuccess(handler); }

    ObjectQueue<Common::Error>& Events;
};

}  // namespace

std::unique_ptr<ObjectQueue<Common::Error>> CreateCompletionQueue() {
    return std::make_unique<ConsolidatingCompletionQueue>();
}

std::shared_ptr<Job> WaitForEvents(ObjectQueue<Common::Error>& queue, ActionHandler& handler) {
    auto job = std::make_shared<WaitForEventsJob>(queue);
    job->Start(handler);
    return job;
}

}  // namespace ActionHive
}  // namespace Async
