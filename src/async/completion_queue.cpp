#include "async/completion_queue.h"

#include "async/error.h"
#include "async/job_control.h"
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

// Reads the queue once; two further steps complete at once. The job keeps itself alive from its
// start until its client has been completed: the queue's waiting read refers to the job (as its
// consumer and, through the step control, as its handler), and the pusher may let go of the
// handle while the read still waits.
class WaitForEventsJob final : public BaseMethodComposition<WaitForEventsJob>,
                               public ObjectConsumer<Common::Error> {
public:
    using Step = Detail::MethodStep<WaitForEventsJob>;

    explicit WaitForEventsJob(ObjectQueue<Common::Error>& queue)
        : BaseMethodComposition(Step(&WaitForEventsJob::ReadEvents, &WaitForEventsJob::Confirm)),
          Events(queue), Ending(*this) {}

    // Called once, with the handle that WaitForEvents answers.
    void Run(const std::shared_ptr<WaitForEventsJob>& self, ActionHandler& client) {
        Client = &client;
        Self.Keep(self);
        Start(Ending);
    }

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

    // The steps' client: lets go of the job's own reference, then completes the pusher. The job
    // may go when this returns; the step control touches nothing of it after calling its client.
    class EndOfWait final : public ActionHandler {
    public:
        explicit EndOfWait(WaitForEventsJob& job) : Owner(job) {}
        void Completed(const Common::Error& result) override {
            const std::shared_ptr<WaitForEventsJob> self = Owner.Self.Release();
            Owner.Client->Completed(result);
        }

    private:
        WaitForEventsJob& Owner;
    };

    ObjectQueue<Common::Error>& Events;
    ActionHandler* Client = nullptr;
    SelfReference<WaitForEventsJob> Self;
    EndOfWait Ending;
};

}  // namespace

std::unique_ptr<ObjectQueue<Common::Error>> CreateCompletionQueue() {
    return std::make_unique<ConsolidatingCompletionQueue>();
}

std::shared_ptr<Job> WaitForEvents(ObjectQueue<Common::Error>& queue, ActionHandler& handler) {
    auto job = std::make_shared<WaitForEventsJob>(queue);
    job->Run(job, handler);
    return job;
}

}  // namespace ActionHive
}  // namespace Async
