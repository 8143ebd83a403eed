// The action hive and its parts: action records, the records driver, the completion queue with
// the wait-for-events job, and the detachable hive itself.
#include "async/action_hive.h"
#include "async/action_record.h"
#include "async/chain_support.h"
#include "async/completion_queue.h"
#include "async/error.h"
#include "async/records_driver.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using AsyncTest::ImmediateAction;
using AsyncTest::LaterAction;
using AsyncTest::RecordingClient;
namespace Hive = Async::ActionHive;

// Tests compare codes, so one fixed text serves for all of these errors, and distinct codes such
// as 0x00AB0001 and 0x00AB0002 tell which failure arrived.
Common::Error Failure(uint32_t code) {
    return Common::Error(code, u"failed", COMMON_LINE_TAG);
}

// An action owned by the record but observed by the test.
class SharedAction : public Async::Action {
public:
    explicit SharedAction(std::shared_ptr<Async::Action> inner) : Inner(std::move(inner)) {}
    // The handler goes through unchanged, so the inner action completes straight into the record,
    // while the test reads counters and completes runs through its own pointer.
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return Inner->Perform(handler);
    }

private:
    // Shared with the test: the inner action outlives the record and this wrapper for as long as
    // the test keeps its pointer.
    std::shared_ptr<Async::Action> Inner;
};

// Makes a new wrapper on every call, so one action can serve two records at once, as the cyclic
// and the run-once record of the first test do.
template <typename A>
std::unique_ptr<Async::Action> Share(const std::shared_ptr<A>& action) {
    return std::make_unique<SharedAction>(action);
}

// ----- action records -----

struct RecordLog : Hive::CompletionHandler {
    // Key and code are appended together, so equal indexes in the two vectors belong to the same
    // report.
    void RecordCompleted(Hive::ActionRecord& record, const Common::Error& result) override {
        Keys.push_back(record.GetKey());
        Codes.push_back(result.GetCode());
    }
    std::vector<const void*> Keys;
    std::vector<uint32_t> Codes;
};

// Writes down what Recycle chose, in call order, so that several Recycle calls can be checked with
// one string.
struct PolicyLog : Hive::RecyclePolicy {
    void Requeue() override { Choice += "requeue "; }
    void Release() override { Choice += "release "; }
    std::string Choice;
};

TEST(ActionRecord, CyclicRecordRequeuesUntilStoppedAndRunOnceAlwaysReleases) {
    auto action = std::make_shared<ImmediateAction>();
    auto cyclic = Hive::ActionRecordFactory().CreateCyclic(Share(action));
    auto once = Hive::ActionRecordFactory().CreateRunOnce(Share(action));
    const void* key = cyclic->GetKey();
    RecordLog log;
    // ImmediateAction completes inside Perform, so the report is already in the log when this call
    // returns.
    cyclic->Perform(log);
    EXPECT_EQ(log.Codes, (std::vector<uint32_t>{0}));
    EXPECT_EQ(log.Keys, (std::vector<const void*>{key}));
    PolicyLog policy;
    // The record has not been stopped yet, so this first call adds "requeue " to the choices.
    cyclic->Recycle(policy);
    // After its run has ended, Stop yields an action that completes at once.
    std::unique_ptr<Async::Action> removeAction;
    EXPECT_TRUE(cyclic->Stop(removeAction));
    ASSERT_NE(removeAction, nullptr);
    RecordingClient remover;
    removeAction->Perform(remover);
    EXPECT_EQ(remover.Calls.load(), 1);
    // The same cyclic record now chooses release because Stop came in between; the run-once record
    // below does so without having been run or stopped.
    cyclic->Recycle(policy);
    once->Recycle(policy);
    EXPECT_EQ(policy.Choice, "requeue release release ");
    EXPECT_EQ(cyclic->GetKey(), key);
}

TEST(ActionRecord, StoppedIdleRecordReportsACancelledRunWithoutPerforming) {
    auto action = std::make_shared<ImmediateAction>();
    auto record = Hive::ActionRecordFactory().CreateRunOnce(Share(action));
    // Starts out non-null, so the null check below proves that Stop clears the pointer when no run
    // needs waiting for.
    std::unique_ptr<Async::Action> removeAction = std::make_unique<ImmediateAction>();
    EXPECT_FALSE(record->Stop(removeAction));
    EXPECT_EQ(removeAction, nullptr);
    RecordLog log;
    // A stopped record still reports when it is performed, so whoever counts on a result gets one,
    // but the action itself is left alone.
    record->Perform(log);
    EXPECT_EQ(log.Codes, (std::vector<uint32_t>{Async::ErrorCode::Canceled}));
    EXPECT_EQ(action->Performed, 0);
}

TEST(ActionRecord, RemoveActionOfARunningRecordCompletesAfterTheRunWasReported) {
    auto action = std::make_shared<LaterAction>();
    auto record = Hive::ActionRecordFactory().CreateCyclic(Share(action));
    // The record's report and the remover write into the same vector, which makes their relative
    // order visible.
    struct OrderLog : Hive::CompletionHandler {
        void RecordCompleted(Hive::ActionRecord&, const Common::Error& result) override {
            Order.push_back("reported " + std::to_string(result.GetCode()));
        }
        std::vector<std::string> Order;
    } log;
    struct Remover : Async::ActionHandler {
        explicit Remover(std::vector<std::string>& order) : Order(order) {}
        void Completed(const Common::Error& result) override {
            Order.push_back("removed " + std::to_string(result.GetCode()));
        }
        std::vector<std::string>& Order;
    } remover(log.Order);
    record->Perform(log);
    std::unique_ptr<Async::Action> removeAction;
    // Stop cancels the run in progress, and LaterAction completes within that cancel, so the
    // report is in the log before the remove action is even performed.
    ASSERT_TRUE(record->Stop(removeAction));
    ASSERT_NE(removeAction, nullptr);
    // The cancel reached the action, which answered at once.
    EXPECT_EQ(action->Cancels.load(), 1);
    auto job = removeAction->Perform(remover);
    EXPECT_EQ(log.Order.size(), 2u);
    EXPECT_EQ(log.Order[1], "removed 0");
    // Searching backwards from position 0 is a test for a prefix: the report must come first,
    // whatever code it carries.
    EXPECT_EQ(log.Order[0].rfind("reported ", 0), 0u);
    PolicyLog policy;
    record->Recycle(policy);
    EXPECT_EQ(policy.Choice, "release ");
}

TEST(ActionRecord, RemoveActionWaitsForARunThatEndsLater) {
    // An action that ignores cancellation, so the run ends only when the test says so.
    struct Stubborn : Async::Action {
        struct NoCancel : Async::BaseJob {
            // Does nothing, so Stop returns with the run still in progress and the remove action
            // has something to wait for.
            void Cancel() override {}
        };
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            Handler = &handler;
            return std::make_shared<NoCancel>();
        }
        Async::ActionHandler* Handler = nullptr;
    };
    auto action = std::make_shared<Stubborn>();
    auto record = Hive::ActionRecordFactory().CreateCyclic(Share(action));
    RecordLog log;
    record->Perform(log);
    std::unique_ptr<Async::Action> removeAction;
    ASSERT_TRUE(record->Stop(removeAction));
    RecordingClient remover;
    // The run has not ended, so the remove action keeps the remover's handler and completes it
    // later, from inside the run's completion.
    auto job = removeAction->Perform(remover);
    EXPECT_EQ(remover.Calls.load(), 0);
    // One call has two effects: the log receives the failure 0x00AB0001, while the remover is told
    // 0, since for a removal it matters that the run ended and not how.
    action->Handler->Completed(Failure(0x00AB0001));
    EXPECT_EQ(log.Codes, (std::vector<uint32_t>{0x00AB0001}));
    EXPECT_EQ(remover.Calls.load(), 1);
    EXPECT_EQ(remover.Result().GetCode(), 0u);
    // Performed after the run has ended: completes at once.
    RecordingClient late;
    removeAction->Perform(late);
    EXPECT_EQ(late.Calls.load(), 1);
}

// ----- completion queue and wait-for-events -----

struct ErrorCollector : Async::ObjectConsumer<Common::Error> {
    bool Consume(const Common::Error& value) override {
        Codes.push_back(value.GetCode());
        return false;
    }
    std::vector<uint32_t> Codes;
};

// Reads what the queue holds at this moment and returns its codes. A read of an empty queue may
// stay pending, so the job is cancelled before the function returns; otherwise a later result
// could reach the collector and the client, which are locals here.
std::vector<uint32_t> Drain(Async::ObjectQueue<Common::Error>& queue) {
    ErrorCollector collector;
    RecordingClient client;
    auto job = queue.Read(collector, client);
    if (job)
        job->Cancel();
    return collector.Codes;
}

// The queue holds at most one value. A first failure replaces a success, and nothing pushed later
// replaces that failure: 0, 0x00AB0001 leaves 0x00AB0001, and 0x00AB0001, 0x00AB0002 leaves
// 0x00AB0001 too.
TEST(CompletionQueue, KeepsOneValueTheFirstFailureAfterTheFirstResult) {
    // The outer code is an ordinary failure and the cancellation sits one level below. The queue
    // keeps 0 for it, so it must look through the causes and not just at the top code.
    const Common::Error canceledInside =
        Failure(0x00AB0009).SetSubError(Async::CanceledError::Get());
    struct Case {
        const char* Name;
        std::vector<Common::Error> Pushed;
        // The codes a read finds afterwards; an empty list means that the queue holds nothing.
        std::vector<uint32_t> Kept;
    };
    const Case cases[] = {
        {"success then failure", {Common::Success, Failure(0x00AB0001)}, {0x00AB0001}},
        {"two failures", {Failure(0x00AB0001), Failure(0x00AB0002)}, {0x00AB0001}},
        {"failure then success", {Failure(0x00AB0001), Common::Success}, {0x00AB0001}},
        {"two successes", {Common::Success, Common::Success}, {0}},
        {"a cancellation in the cause chain", {canceledInside}, {0}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto queue = Hive::CreateCompletionQueue();
        for (const Common::Error& e : c.Pushed)
            EXPECT_FALSE(queue->Consume(e));
        EXPECT_EQ(Drain(*queue), c.Kept);
    }
}

// The wait reports that something happened, not how it ended: the queued value is the failure
// 0x00AB0001, yet the client receives 0. The value is used up by this, so a later wait does not
// complete on the same event again.
TEST(CompletionQueue, WaitForEventsCompletesAtOnceOnAQueuedResultAndEmptiesTheQueue) {
    auto queue = Hive::CreateCompletionQueue();
    queue->Consume(Failure(0x00AB0001));
    RecordingClient client;
    auto job = Hive::WaitForEvents(*queue, client);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Describe().Text, u"ASYNC: Action hive waits for events job.");
    EXPECT_EQ(client.Calls.load(), 1);
    EXPECT_EQ(client.Result().GetCode(), 0u);
    EXPECT_TRUE(Drain(*queue).empty());
}

// One wait at a time is accepted. The second is refused with InvalidResult in its error chain, and
// the refusal must leave the first in place, which the result pushed afterwards shows.
TEST(CompletionQueue, WaitingJobCompletesOnTheNextResultAndASecondOneFailsAtOnce) {
    auto queue = Hive::CreateCompletionQueue();
    RecordingClient first, second;
    auto job = Hive::WaitForEvents(*queue, first);
    EXPECT_EQ(first.Calls.load(), 0);
    auto secondJob = Hive::WaitForEvents(*queue, second);
    ASSERT_NE(secondJob, nullptr);
    EXPECT_EQ(second.Calls.load(), 1);
    EXPECT_TRUE(Async::ChainHasCode(second.Result(), Async::ErrorCode::InvalidResult));
    queue->Consume(Failure(0x00AB0002));
    EXPECT_EQ(first.Calls.load(), 1);
    EXPECT_EQ(first.Result().GetCode(), 0u);
}

TEST(CompletionQueue, CancelledWaitCompletesWithTheCancellation) {
    auto queue = Hive::CreateCompletionQueue();
    RecordingClient client;
    auto job = Hive::WaitForEvents(*queue, client);
    // The client is called from inside Cancel, so the count can be checked on the next line.
    job->Cancel();
    EXPECT_EQ(client.Calls.load(), 1);
    EXPECT_TRUE(Async::ChainHasCode(client.Result(), Async::ErrorCode::Canceled));
}

// ----- records driver -----

TEST(RecordsDriver, PushWithNothingRegisteredWaitsForTheNextRegistration) {
    // Declared before the driver, and so destroyed after it, because the driver keeps reporting to
    // this consumer.
    ErrorCollector consumer;
    Hive::RecordsDriver driver(consumer);
    // With nothing to start, the push starts a waiting record instead, which stays in progress and
    // sends nothing to the consumer yet.
    driver.Push();
    EXPECT_TRUE(consumer.Codes.empty());
    auto cyclic = std::make_shared<ImmediateAction>();
    driver.AddCyclicAction(Share(cyclic));
    // The waiting record completed with success; the cyclic action waits for the next push.
    EXPECT_EQ(consumer.Codes, (std::vector<uint32_t>{0}));
    // The registration merely ended the wait; a registered action needs a push of its own before
    // it runs.
    EXPECT_EQ(cyclic->Performed, 0);
    driver.Push();
    EXPECT_EQ(cyclic->Performed, 1);
    driver.Push();
    EXPECT_EQ(cyclic->Performed, 2);
    // Three results: one from the waiting record and one from each of the two runs of the cyclic
    // action.
    EXPECT_EQ(consumer.Codes.size(), 3u);
}

TEST(RecordsDriver, RunOnceActionRunsOnceAndEveryResultReachesTheConsumer) {
    ErrorCollector consumer;
    Hive::RecordsDriver driver(consumer);
    auto once = std::make_shared<ImmediateAction>(Failure(0x00AB0003));
    driver.AddRunOnceAction(Share(once));
    driver.Push();
    EXPECT_EQ(once->Performed, 1);
    // The driver passes the failure on as it is; turning results into a plain success for the
    // pusher happens later, in the wait on the completion queue.
    EXPECT_EQ(consumer.Codes, (std::vector<uint32_t>{0x00AB0003}));
    driver.Push();  // nothing pending: only a waiting record starts
    EXPECT_EQ(once->Performed, 1);
}

TEST(RecordsDriver, PushStartsRecordsInAscendingKeyOrder) {
    ErrorCollector consumer;
    Hive::RecordsDriver driver(consumer);
    std::vector<void*> started;
    // Logs its own key when started, so the order of the starts can be compared with the sorted
    // keys.
    struct KeyedAction : Async::Action {
        KeyedAction(std::vector<void*>& log) : Log(log) {}
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            Log.push_back(Key);
            return Async::ReportSuccess(handler);
        }
        std::vector<void*>& Log;
        void* Key = nullptr;
    };
    std::vector<void*> keys;
    for (int i = 0; i < 6; ++i) {
        auto action = std::make_unique<KeyedAction>(started);
        KeyedAction* raw = action.get();
        // The key exists only once the action has been registered, and by then the driver owns the
        // action, hence the raw pointer. No push happens in between, so no run can see the null
        // key.
        raw->Key = driver.AddCyclicAction(std::move(action));
        keys.push_back(raw->Key);
    }
    driver.Push();
    // The keys are unrelated pointers, for which std::less guarantees a total order and the
    // built-in comparison does not.
    std::sort(keys.begin(), keys.end(), std::less<void*>());
    // Comparing the whole vectors checks the order and also that one push started each of the six
    // records exactly once.
    EXPECT_EQ(started, keys);
}

TEST(RecordsDriver, RemovingPendingAndRunningCyclicActions) {
    ErrorCollector consumer;
    Hive::RecordsDriver driver(consumer);
    auto pending = std::make_shared<ImmediateAction>();
    auto running = std::make_shared<LaterAction>();
    void* pendingKey = driver.AddCyclicAction(Share(pending));
    // Removed before any push, so there is no run to cancel, and the push below must not perform
    // the action.
    driver.RemoveCyclicAction(pendingKey);
    void* runningKey = driver.AddCyclicAction(Share(running));
    driver.Push();
    EXPECT_EQ(pending->Performed, 0);
    ASSERT_TRUE(running->IsPending());
    // Cleared so that the counts below cover just the removal of the running action and what
    // follows it.
    consumer.Codes.clear();
    driver.RemoveCyclicAction(runningKey);
    // The run was cancelled and reported; the remove action registered meanwhile signalled
    // nothing since no waiting record runs.
    EXPECT_EQ(running->Cancels.load(), 1);
    ASSERT_EQ(consumer.Codes.size(), 1u);
    driver.Push();  // runs the remove action, which completes at once
    EXPECT_EQ(consumer.Codes.size(), 2u);
    EXPECT_EQ(consumer.Codes[1], 0u);
    driver.Push();
    // The count stays at 1 after two more pushes: the cancelled record was released and not
    // requeued.
    EXPECT_EQ(running->Performed.load(), 1);
    driver.RemoveCyclicAction(runningKey);  // no longer registered
}

TEST(RecordsDriver, StopAllCompletesWhenRunsHaveEnded) {
    ErrorCollector consumer;
    Hive::RecordsDriver driver(consumer);
    RecordingClient idle;
    // With no run in progress, the stop completes inside the call.
    auto idleJob = driver.StopAll(idle);
    EXPECT_EQ(idle.Calls.load(), 1);
    EXPECT_EQ(idle.Result().GetCode(), 0u);

    // The first driver has been stopped, so the busy case gets a driver and a consumer of its own.
    ErrorCollector consumer2;
    Hive::RecordsDriver busy(consumer2);
    struct Stubborn : Async::Action {
        struct NoCancel : Async::BaseJob {
            void Cancel() override {}
        };
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            Handler = &handler;
            return std::make_shared<NoCancel>();
        }
        Async::ActionHandler* Handler = nullptr;
    };
    auto action = std::make_shared<Stubborn>();
    busy.AddCyclicAction(Share(action));
    busy.Push();
    RecordingClient stopper;
    // The action ignores the cancel, so its run keeps the stop waiting until the handler is
    // completed by hand below.
    auto job = busy.StopAll(stopper);
    EXPECT_EQ(stopper.Calls.load(), 0);
    action->Handler->Completed(Common::Success);
    EXPECT_EQ(stopper.Calls.load(), 1);
    EXPECT_EQ(stopper.Result().GetCode(), 0u);
    EXPECT_EQ(consumer2.Codes, (std::vector<uint32_t>{0}));
}

// A cyclic record is requeued before its result reaches the consumer, so a push made from the
// consumer starts it again while that report is still under way. A stop must not complete before
// the report has ended: its completion may release the driver and the consumer.
TEST(RecordsDriver, StopAllWaitsForTheReportOfARecordThatWasStartedAgain) {
    // Pushes and stops from inside the first report. The cancelled second run then reports while
    // the first call of Consume is still on the stack, so the two reports are nested.
    struct PushingConsumer : Async::ObjectConsumer<Common::Error> {
        bool Consume(const Common::Error& value) override {
            Codes.push_back(value.GetCode());
            // True for the first report alone. The nested one finds two codes and skips the
            // branch, which ends the recursion.
            if (Codes.size() == 1) {
                Driver->Push();
                StopJob = Driver->StopAll(Stopper);
                // Taken after the second run has ended but before the first report has: the stop
                // must not have completed at this point, even though no action is running any
                // more.
                StopsInsideReport = Stopper.Calls.load();
            }
            return false;
        }
        // Set after construction, because the driver needs the consumer first and the consumer
        // needs the driver to push.
        Hive::RecordsDriver* Driver = nullptr;
        RecordingClient Stopper;
        std::shared_ptr<Async::Job> StopJob;
        // Stays -1 if the branch never runs, so the check for 0 cannot pass by accident.
        int StopsInsideReport = -1;
        std::vector<uint32_t> Codes;
    };
    PushingConsumer consumer;
    Hive::RecordsDriver driver(consumer);
    consumer.Driver = &driver;
    auto action = std::make_shared<LaterAction>();
    driver.AddCyclicAction(Share(action));
    driver.Push();
    // Everything happens inside this call: the first run ends and its record is requeued, Consume
    // receives 0, pushes and stops, the second run is cancelled and reported, the first Consume
    // returns, and then the stopper completes.
    ASSERT_TRUE(action->Complete(Common::Success));
    // The second run was started and cancelled inside the first report; the stop waited for the
    // first report to end.
    EXPECT_EQ(action->Performed.load(), 2);
    EXPECT_EQ(action->Cancels.load(), 1);
    EXPECT_EQ(consumer.StopsInsideReport, 0);
    EXPECT_EQ(consumer.Stopper.Calls.load(), 1);
    EXPECT_EQ(consumer.Stopper.Result().GetCode(), 0u);
    ASSERT_EQ(consumer.Codes.size(), 2u);
    EXPECT_EQ(consumer.Codes[0], 0u);
    EXPECT_EQ(consumer.Codes[1], static_cast<uint32_t>(Async::ErrorCode::Canceled));
}

// A push whose waiting record still waits when the driver goes: the record's run ends first.
TEST(RecordsDriver, DestroyedWhileAWaitingRecordRuns) {
    ErrorCollector consumer;
    {
        Hive::RecordsDriver driver(consumer);
        driver.Push();
    }
    // The wait that ends with the driver is not reported, unlike one ended by a registration,
    // which gives the consumer a 0.
    EXPECT_TRUE(consumer.Codes.empty());
}

// ----- the hive -----

TEST(ActionHive, FirstPushWaitsUntilAnActionIsRegistered) {
    auto hive = Hive::CreateDetachableHive();
    RecordingClient pusher;
    auto job = hive->Push(pusher);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(pusher.Calls.load(), 0);
    auto cyclic = std::make_shared<ImmediateAction>();
    // Completes the waiting push without running the action, which is why the count below is 1 and
    // not 2 after the second push.
    hive->AddCyclicAction(Share(cyclic));
    EXPECT_EQ(pusher.Calls.load(), 1);
    EXPECT_EQ(pusher.Result().GetCode(), 0u);
    RecordingClient second;
    auto secondJob = hive->Push(second);
    EXPECT_EQ(cyclic->Performed, 1);
    EXPECT_EQ(second.Calls.load(), 1);
    RecordingClient third;
    auto thirdJob = hive->Push(third);
    EXPECT_EQ(cyclic->Performed, 2);
    EXPECT_EQ(third.Calls.load(), 1);
}

// A push does two things: it starts the pending records and it waits on the completion queue. The
// second push succeeds at the first and is refused at the other, because the queue accepts one
// wait at a time.
TEST(ActionHive, SecondPushWhileTheFirstWaitsFailsButStartsItsRecords) {
    auto hive = Hive::CreateDetachableHive();
    auto running = std::make_shared<LaterAction>();
    hive->AddCyclicAction(Share(running));
    RecordingClient first;
    auto job = hive->Push(first);
    auto once = std::make_shared<LaterAction>();
    hive->AddRunOnceAction(Share(once));
    RecordingClient second;
    auto secondJob = hive->Push(second);
    EXPECT_EQ(second.Calls.load(), 1);
    EXPECT_TRUE(Async::ChainHasCode(second.Result(), Async::ErrorCode::InvalidResult));
    EXPECT_TRUE(once->IsPending());
    // Completes the first push although the second one started this run: a wait ends on the next
    // result, whichever push the run came from.
    once->Complete(Common::Success);
    EXPECT_EQ(first.Calls.load(), 1);
    EXPECT_EQ(first.Result().GetCode(), 0u);
    // Ends the remaining run, so the hive is destroyed with nothing in progress.
    running->Complete(Common::Success);
}

TEST(ActionHive, RemovedRunningActionIsCancelledAndDoesNotRunAgain) {
    auto hive = Hive::CreateDetachableHive();
    auto action = std::make_shared<LaterAction>();
    void* key = hive->AddCyclicAction(Share(action));
    RecordingClient pusher;
    auto job = hive->Push(pusher);
    // The cancel, the run's report and the completion of the waiting push all happen inside this
    // call. It also registers a remove action, which the next push starts.
    hive->RemoveCyclicAction(key);
    EXPECT_EQ(action->Cancels.load(), 1);
    EXPECT_EQ(pusher.Calls.load(), 1);  // the cancelled run's result arrived
    RecordingClient next;
    auto nextJob = hive->Push(next);
    EXPECT_EQ(next.Calls.load(), 1);  // the remove action completed at once
    EXPECT_EQ(action->Performed.load(), 1);
}

TEST(ActionHive, DetachCancelsRunsAndReleasesTheKeepAliveObjectAfterThem) {
    auto hive = Hive::CreateDetachableHive();
    struct Stubborn : Async::Action {
        struct NoCancel : Async::BaseJob {
            // The job counts into the action, which the test can still read after the hive is
            // gone.
            explicit NoCancel(int& cancels) : Cancels(cancels) {}
            void Cancel() override { ++Cancels; }
            int& Cancels;
        };
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            Handler = &handler;
            return std::make_shared<NoCancel>(Cancels);
        }
        Async::ActionHandler* Handler = nullptr;
        int Cancels = 0;
    };
    auto action = std::make_shared<Stubborn>();
    hive->AddCyclicAction(Share(action));
    RecordingClient pusher;
    auto job = hive->Push(pusher);
    auto keepAlive = std::make_shared<int>(7);
    // The test moves its own reference into Detach and keeps this weak one, so expiry shows that
    // the hive has let go of the object.
    std::weak_ptr<int> watch = keepAlive;
    hive->Detach(std::move(keepAlive));
    hive.reset();  // the owner may let go at once
    EXPECT_EQ(action->Cancels, 1);
    EXPECT_FALSE(watch.expired());
    // The run still holds its handler after the owner's pointer is gone, so whatever the handler
    // belongs to must live until the run ends. The keep-alive object is released before this call
    // returns.
    action->Handler->Completed(Common::Success);
    EXPECT_TRUE(watch.expired());
    // The run's result reached the push job before the queue went.
    EXPECT_EQ(pusher.Calls.load(), 1);
}

TEST(ActionHive, DetachWithAWaitingPushCompletesIt) {
    auto hive = Hive::CreateDetachableHive();
    RecordingClient pusher;
    auto job = hive->Push(pusher);
    // A null keep-alive object is accepted; the detach still stops the records.
    hive->Detach(nullptr);
    // The waiting record was stopped; its cancelled run counts as an event.
    EXPECT_EQ(pusher.Calls.load(), 1);
}

TEST(ActionHive, OperationsAfterDetachAreReportedAndPushStillCompletes) {
    // Called first, because each of the four operations after the detach raises an assertion on
    // purpose.
    TestSupport::ExpectAssertions();
    auto hive = Hive::CreateDetachableHive();
    hive->Detach(nullptr);
    hive->AddRunOnceAction(std::make_unique<ImmediateAction>());
    // A refused registration yields a null key.
    EXPECT_EQ(hive->AddCyclicAction(std::make_unique<ImmediateAction>()), nullptr);
    hive->RemoveCyclicAction(nullptr);
    RecordingClient pusher;
    hive->Push(pusher);
    // The refused push still calls its handler, once and with a cancellation, so a pusher does not
    // wait for ever.
    EXPECT_EQ(pusher.Calls.load(), 1);
    EXPECT_EQ(pusher.Result().GetCode(), Async::ErrorCode::Canceled);
    const std::string log = TestSupport::AssertionLog();
    for (const char* text :
         {"Trying to AddRunOnceAction to queue after shutdown",
          "Trying to AddCyclicAction action to queue after shutdown",
          "Trying to RemoveCyclicAction from queue after shutdown",
          "Trying to Push actions to queue after shutdown"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

TEST(ActionHive, DestroyingAnUndetachedHiveWithAWaitingPushCancelsIt) {
    TestSupport::ExpectAssertions();
    // The handler and the job are declared outside the block because the hive's destruction
    // completes the push, and both are examined after that.
    RecordingClient pusher;
    std::shared_ptr<Async::Job> job;
    {
        auto hive = Hive::CreateDetachableHive();
        job = hive->Push(pusher);
    }
    EXPECT_EQ(pusher.Calls.load(), 1);
    EXPECT_TRUE(Async::ChainHasCode(pusher.Result(), Async::ErrorCode::Canceled));
    EXPECT_NE(TestSupport::AssertionLog().find("Premature async queue destruction."),
              std::string::npos);
}


// The owner may let go of a push job before it completes: the job's wait on the completion queue
// goes on, and the next result still completes the pusher's handler, exactly once.
TEST(ActionHive, ReleasedPushJobStillCompletesItsHandler) {
    struct Case {
        const char* Name;
        // The action is then left unregistered, and an immediate run-once action registered later
        // ends the wait.
        bool RegisterNothing;  // the push waits for a registration instead of a run's end
        bool Fails;            // the run ends with a failure, which the pusher does not see
    };
    const Case cases[] = {
        {"a running action ends", false, false},
        {"a running action fails", false, true},
        {"an action is registered", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto hive = Hive::CreateDetachableHive();
        auto action = std::make_shared<LaterAction>();
        if (!c.RegisterNothing)
            hive->AddCyclicAction(Share(action));
        RecordingClient pusher;
        // Observes the job without holding it: after the inner block, the job lives only as long
        // as its wait on the queue does.
        std::weak_ptr<Async::Job> watch;
        {
            std::shared_ptr<Async::Job> job = hive->Push(pusher);
            watch = job;
        }
        EXPECT_EQ(pusher.Calls.load(), 0);
        if (c.RegisterNothing)
            hive->AddRunOnceAction(std::make_unique<ImmediateAction>());
        else
            ASSERT_TRUE(action->Complete(c.Fails ? Failure(0x00AB0004) : Common::Success));
        EXPECT_EQ(pusher.Calls.load(), 1);
        // 0 also in the failing case, where the run ended with 0x00AB0004: the pusher learns of
        // the event and not of its outcome.
        EXPECT_EQ(pusher.Result().GetCode(), 0u);
        // Nothing holds the completed job any more.
        EXPECT_TRUE(watch.expired());
        // The hive goes on: the next push starts the cyclic action again.
        RecordingClient next;
        auto nextJob = hive->Push(next);
        // With a cyclic action registered, the count is 2, one run per push, and completing it
        // ends the second push too. In the other case the cyclic action was not registered and has
        // no run to complete.
        if (!c.RegisterNothing) {
            EXPECT_EQ(action->Performed.load(), 2);
            action->Complete(Common::Success);
            EXPECT_EQ(next.Calls.load(), 1);
        }
    }
}

// A released push job still waiting when the hive stops: a detach ends it through the cancelled
// runs, the destruction of an undetached hive through the queue's cancellation.
TEST(ActionHive, ReleasedPushJobIsEndedByTheHivesStop) {
    {
        SCOPED_TRACE("detach");
        auto hive = Hive::CreateDetachableHive();
        auto action = std::make_shared<LaterAction>();
        hive->AddCyclicAction(Share(action));
        RecordingClient pusher;
        // The returned job is dropped at once, so nothing outside the hive holds it when the
        // detach begins.
        hive->Push(pusher);
        hive->Detach(nullptr);
        hive.reset();
        EXPECT_EQ(action->Cancels.load(), 1);
        EXPECT_EQ(pusher.Calls.load(), 1);
        // The run was cancelled, but its end counts as an event, so the pusher sees 0; in the
        // destruction case below the wait itself is cancelled and the pusher sees that.
        EXPECT_EQ(pusher.Result().GetCode(), 0u);
    }
    {
        SCOPED_TRACE("destruction");
        // Needed for this case alone: destroying a hive that was not detached while a push waits
        // raises an assertion, and a detach does not.
        TestSupport::ExpectAssertions();
        RecordingClient pusher;
        {
            auto hive = Hive::CreateDetachableHive();
            hive->Push(pusher);
        }
        EXPECT_EQ(pusher.Calls.load(), 1);
        EXPECT_TRUE(Async::ChainHasCode(pusher.Result(), Async::ErrorCode::Canceled));
    }
}


// The owner may destroy the hive when a push completes, inside the report of the run that
// completed it: the report ends without touching the destroyed driver.
TEST(ActionHive, OwnerDestroysTheHiveWhenAPushCompletes) {
    for (const bool cyclic : {true, false}) {
        SCOPED_TRACE(cyclic ? "a cyclic run, requeued" : "a run-once run, released");
        struct Deleting : Async::ActionHandler {
            void Completed(const Common::Error& result) override {
                ++Calls;
                Code = result.GetCode();
                // Destroys the hive, its queue and its driver while their own calls are still on
                // the stack. Once this returns, those calls must not use a member of them, neither
                // to requeue the record nor to release it.
                Owned.reset();
            }
            std::unique_ptr<Hive::Hive> Owned;
            int Calls = 0;
            // Starts at a value other than 0, so the check for success fails if the handler was
            // not called.
            uint32_t Code = 0xFFFFFFFF;
        } owner;
        owner.Owned = Hive::CreateDetachableHive();
        auto action = std::make_shared<LaterAction>();
        if (cyclic)
            owner.Owned->AddCyclicAction(Share(action));
        else
            owner.Owned->AddRunOnceAction(Share(action));
        // The temporary strong pointer goes at the end of this line, so the job depends on its own
        // wait alone.
        std::weak_ptr<Async::Job> job = owner.Owned->Push(owner);
        // The test's pointer keeps the action alive through this call, although the record that
        // owned its wrapper goes with the hive in the middle of it.
        ASSERT_TRUE(action->Complete(Failure(0x00AB0005)));
        EXPECT_EQ(owner.Calls, 1);
        EXPECT_EQ(owner.Code, 0u);
        EXPECT_EQ(owner.Owned, nullptr);
        // The job must go as well once the calls have unwound; a job still held after the hive's
        // end would show here.
        EXPECT_TRUE(job.expired());
    }
}

}  // namespace
