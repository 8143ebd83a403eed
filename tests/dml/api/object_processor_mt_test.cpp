#include "dml/api/object_processor.h"

#include "store_test_util.h"

#include "dml/api/errors.h"
#include "dml/api/key_patterns.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace DmlTest;

namespace {

// Counts its calls and keeps copies of the objects it is given. ProcessMissingObject completes
// with MissingResult. With Hold set, ProcessObject answers a job that completes only when
// cancelled.
class RecordingProcessor final : public Dml::ObjectProcessor {
public:
    // A step that stays open until it is cancelled. It keeps only a pointer to the handler, so the
    // handler must outlive it.
    class PendingJob final : public Async::BaseJob {
    public:
        explicit PendingJob(Async::ActionHandler& handler) : Handler(&handler) {}
        void Cancel() override {
            // Taking the pointer out atomically lets one caller at most complete the handler, even
            // if Cancel is called twice or from two threads.
            if (Async::ActionHandler* handler = Handler.exchange(nullptr))
                handler->Completed(Async::CanceledError::Make(COMMON_LINE_TAG));
        }

    private:
        std::atomic<Async::ActionHandler*> Handler;
    };

    std::shared_ptr<Async::Job> ProcessObject(const Por::View::Unit& object,
                                              Async::ActionHandler& handler) override {
        // The lock covers the list and the pending job, since the processor may be called on
        // another thread than the one in WaitForObject.
        std::unique_lock<std::mutex> lock(Guard);
        // A copy of its own, so the recorded object does not depend on the caller's unit after the
        // call.
        Objects.push_back(Share(Por::Util::CopyUnit(object, Factory())));
        Arrived.notify_all();
        if (!Hold) {
            // Unlocked before completing: the completion may wake the test, which then reads the
            // list and may destroy this processor together with its mutex.
            lock.unlock();
            return Async::ReportSuccess(handler);
        }
        Pending = std::make_shared<PendingJob>(handler);
        return Pending;
    }

    std::shared_ptr<Async::Job> ProcessMissingObject(Async::ActionHandler& handler) override {
        ++MissingCalls;
        return Async::ReportCompletion(MissingResult, handler);
    }

    bool WaitForObject() {
        std::unique_lock<std::mutex> lock(Guard);
        // The condition is tested before waiting, so an object that arrived earlier is not missed.
        // After 30 seconds without one the answer is false, and the test fails instead of hanging.
        return Arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !Objects.empty(); });
    }

    // Must be set before processing starts, as the test does.
    bool Hold = false;
    Common::Error MissingResult;
    std::mutex Guard;
    std::condition_variable Arrived;
    std::vector<std::shared_ptr<const Por::View::Unit>> Objects;
    std::shared_ptr<PendingJob> Pending;
    int MissingCalls = 0;
};

class ObjectProcessorTest : public ModeTest {};

// One row gives the store's state, the failures to inject, and the calls and result expected from
// them.
struct ProcessingCase {
    const char* Name;
    bool Stored;
    uint32_t ReportFailure;   // 0: the report succeeds
    uint32_t MissingFailure;  // what ProcessMissingObject answers
    size_t ObjectCalls;
    int MissingCalls;
    uint32_t Result;  // a code expected in the result's chain; 0 for success
};

TEST_P(ObjectProcessorTest, ProcessorCallsFollowWhatTheReportFound) {
    // The "one match" row also prepares a failure for the missing step and still expects success,
    // which proves that this step is not run when an object was found.
    const ProcessingCase cases[] = {
        {"no match", false, 0, 0, 0, 1, 0},
        {"no match, missing step fails", false, 0, 0x00FC7705, 0, 1, 0x00FC7705},
        {"one match", true, 0, 0x00FC7705, 1, 0, 0},
        {"report fails", true, 0x00FC7706, 0, 0, 0, 0x00FC7706},
    };
    const UnitPtr thing = Thing(5, u"five");
    for (const ProcessingCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new store for each row, so neither a stored object nor an injected failure reaches the
        // next one.
        ObjectStoreStandIn office(GetParam());
        if (c.Stored)
            office.Put(*thing);
        if (c.ReportFailure)
            office.FailNext("Report", Common::Error(c.ReportFailure, u"failed", COMMON_LINE_TAG));
        RecordingProcessor processor;
        if (c.MissingFailure)
            processor.MissingResult = Common::Error(c.MissingFailure, u"missing", COMMON_LINE_TAG);

        Async::WaitingHandler done(1);
        const std::shared_ptr<Async::Job> job =
            Dml::ProcessObject(Entry, *ThingKey(5), office, processor, Factory(), done);
        // The counters below are final only after this wait.
        const Common::Error result = done.Wait(nullptr);

        EXPECT_EQ(processor.Objects.size(), c.ObjectCalls);
        EXPECT_EQ(processor.MissingCalls, c.MissingCalls);
        if (c.ObjectCalls) {
            EXPECT_TRUE(Same(processor.Objects.front().get(), *thing));
        }
        if (c.Result) {
            // The code is looked for along the error's chain, so an outer error may wrap the
            // injected one.
            EXPECT_TRUE(HasCode(result, c.Result)) << Common::ToUtf8(result.GetMessage());
        } else {
            EXPECT_EQ(result, Common::Success) << Common::ToUtf8(result.GetMessage());
        }
        ASSERT_TRUE(job);
        EXPECT_EQ(job->Describe().Text, u"DML process object by ID job.");
    }
}

TEST_P(ObjectProcessorTest, CancellingTheJobCancelsTheRunningStep) {
    Office.Put(*Thing(5, u"five"));
    RecordingProcessor processor;
    processor.Hold = true;
    Async::WaitingHandler done(1);
    const std::shared_ptr<Async::Job> job =
        Dml::ProcessObject(Entry, *ThingKey(5), Office, processor, Factory(), done);
    // Cancelling before the object arrives could stop the report instead. Waiting makes sure that
    // the processor's own step is the one running.
    ASSERT_TRUE(processor.WaitForObject());
    job->Cancel();
    const Common::Error result = done.Wait(nullptr);
    EXPECT_TRUE(HasCode(result, Async::ErrorCode::Canceled)) << Common::ToUtf8(result.GetMessage());
    // A cancelled step must not be taken for an object that was not found.
    EXPECT_EQ(processor.MissingCalls, 0);
}

// A key that is the value of a "PrimaryKey" trait is read as it is, marked only "ObjectID"; a
// key that carries "PrimaryKey" reads with the same pattern as a key pattern.
TEST(ObjectIdPatternTest, KeyIsMarkedOnlyWithObjectId) {
    const UnitPtr bare = GuidUnit(MakeGuid(3));
    const UnitPtr pattern = Dml::MakeObjectIdPattern(*bare, Factory());
    // No key trait is added here, unlike in MakeObjectKeyPattern, which would also add
    // "PrimaryKey" to this unmarked GUID.
    EXPECT_EQ(TraitNames(*pattern), std::vector<std::string>{"ObjectID"});

    const UnitPtr keyed = ThingKey(3);
    EXPECT_TRUE(Por::Util::UnitsEqual(*Dml::MakeObjectIdPattern(*keyed, Factory()),
                                      *Dml::MakeObjectKeyPattern(*keyed, Factory())));
}

DML_INSTANTIATE_MODES(ObjectProcessorTest);

}  // namespace
