/*
 * Checks how a report from the office is handed to an asynchronous reader: one object at a time,
 * in order, with the next held back until the reader completes the current one. Most tests run the
 * report through a sequence asynchronizer, which takes the actions the report offers and performs
 * them; one test puts a refusing consumer in its place. The recording reader either completes at
 * once or parks the handler until the test releases it, which makes the one-at-a-time rule
 * visible. Failures are provoked at the office, at the consumer and while an object is being
 * copied.
 */
#include "dml/api/async_report.h"

#include "store_test_util.h"

#include "async/asynchronizer.h"
#include "dml/api/errors.h"
#include "dml/api/key_patterns.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/view_decorator.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace DmlTest;

namespace {

// Records the name of each object it gets. A holding reader keeps each handler until the test
// releases it; a quick one completes at once. It fails the test when called for an object while
// the previous one is still pending.
class RecordingAsyncReader final : public Dml::AsyncReportReader {
public:
    explicit RecordingAsyncReader(bool holding) : Holding(holding) {}

    std::shared_ptr<Async::Job> OnSubject(const std::shared_ptr<const Por::View::Unit>& object,
                                          Async::ActionHandler& handler) override {
        // Held while the name is noted and the handler parked, since the office may deliver on
        // another thread than the one running the test.
        std::unique_lock<std::mutex> lock(Guard);
        EXPECT_EQ(Pending, nullptr) << "two objects at once";
        Names.push_back(NameOf(*object));
        // Sent before Pending is set, yet a waiter can't miss it: it gets the lock back after this
        // method has let go, and by then the handler is stored.
        Changed.notify_all();
        if (!Holding) {
            // The completion may bring the next object into this method on the same thread, and a
            // std::mutex can't be locked twice by one thread.
            lock.unlock();
            return Async::ReportSuccess(handler);
        }
        Pending = &handler;
        // Holds a share of the object for as long as its handler is pending, as a slow reader
        // would.
        Kept = object;
        return std::make_shared<Async::Detail::NullJob>();
    }

    // Waits until `count` objects have arrived, then completes the pending one.
    void Release(size_t count) {
        Async::ActionHandler* handler = nullptr;
        {
            std::unique_lock<std::mutex> lock(Guard);
            // Needs both the count and a pending handler, as the name alone does not show that
            // there is something to complete. After 30 seconds the assertion leaves this method
            // without completing anything, so a stuck report fails here instead of hanging.
            ASSERT_TRUE(Changed.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return Names.size() >= count && Pending; }));
            // A larger number would mean that an object arrived before the previous one was
            // completed.
            EXPECT_EQ(Names.size(), count);
            handler = Pending;
            // Cleared before the completion below, which may deliver the next object at once; that
            // call expects no pending handler and then stores its own. For the same reason the
            // handler is called after the lock is gone.
            Pending = nullptr;
            Kept.reset();
        }
        handler->Completed(Common::Success);
    }

    std::vector<std::string> Received() {
        // Returns a copy made under the lock, so the caller can look at it while further objects
        // arrive.
        std::lock_guard<std::mutex> lock(Guard);
        return Names;
    }

private:
    static std::string NameOf(const Por::View::Unit& object) {
        const Por::ConstUnit name = Por::ConstUnit(object).Child("Name");
        return name.IsValid() ? Common::ToUtf8(Por::Util::UnitToString(name.GetUnit())) : "?";
    }

    const bool Holding;
    std::mutex Guard;
    std::condition_variable Changed;
    std::vector<std::string> Names;
    // Set between a delivery to a holding reader and the matching Release, null otherwise.
    Async::ActionHandler* Pending = nullptr;
    std::shared_ptr<const Por::View::Unit> Kept;
};

class AsyncReportTest : public ModeTest {
protected:
    void PutThree() {
        Office.Put(*Thing(1, u"a"));
        Office.Put(*Thing(2, u"b"));
        Office.Put(*Thing(3, u"c"));
    }

    // The asynchronizer takes ownership of the report, while reader and done are passed by
    // reference and must outlive the run.
    std::shared_ptr<Async::Job> Start(Dml::AsyncReportReader& reader, Async::ActionHandler& done) {
        return Async::StartSequenceAsynchronizer(
            std::make_unique<Dml::AsyncReport>(Entry, Typed, reader, Office, Factory()), done);
    }

    const Dml::ViewSpec Typed = Dml::MakeTypeViewSpec(ThingType, Factory());
};

TEST_P(AsyncReportTest, ObjectsReachTheReaderOneAtATimeInOrder) {
    PutThree();
    RecordingAsyncReader reader(true);
    Async::WaitingHandler done(1);
    const std::shared_ptr<Async::Job> job = Start(reader, done);
    // In other modes the delivery may still be going on here, so the number received so far is not
    // fixed and is not checked.
    if (GetParam() == Completion::InCall) {
        // The office delivered all three inside Start; only the first has reached the reader.
        EXPECT_EQ(reader.Received().size(), 1u);
    }
    // Completing "a" lets "b" through and completing "b" lets "c" through, so the counts waited
    // for are 1, 2 and 3. Completing "c" allows the report to end.
    reader.Release(1);
    reader.Release(2);
    reader.Release(3);
    EXPECT_EQ(done.Wait(nullptr), Common::Success);
    // The reader stores names as printed units, so the expected values are printed from units too.
    EXPECT_EQ(reader.Received(),
              (std::vector<std::string>{Dump(*Str(u"a")), Dump(*Str(u"b")), Dump(*Str(u"c"))}));
}

// Each completion happens inside the delivery itself, so the next object may arrive while that
// call is still on the stack.
TEST_P(AsyncReportTest, ReaderCompletingAtOnceGetsEveryObject) {
    PutThree();
    RecordingAsyncReader reader(false);
    Async::WaitingHandler done(1);
    const std::shared_ptr<Async::Job> job = Start(reader, done);
    EXPECT_EQ(done.Wait(nullptr), Common::Success);
    EXPECT_EQ(reader.Received().size(), 3u);
}

// The same reader serves both halves: an empty office gives Success, a failing one gives its error
// although three objects are stored, and in both nothing is received.
TEST_P(AsyncReportTest, EmptyOrFailedReportEndsWithTheOfficeResult) {
    RecordingAsyncReader reader(false);
    {
        Async::WaitingHandler done(1);
        const std::shared_ptr<Async::Job> job = Start(reader, done);
        EXPECT_EQ(done.Wait(nullptr), Common::Success);
    }
    PutThree();
    Office.FailNext("Report", Common::Error(0x00FC7703, u"office down", COMMON_LINE_TAG));
    Async::WaitingHandler done(1);
    const std::shared_ptr<Async::Job> job = Start(reader, done);
    const Common::Error result = done.Wait(nullptr);
    EXPECT_TRUE(HasCode(result, 0x00FC7703)) << Common::ToUtf8(result.GetMessage());
    EXPECT_TRUE(reader.Received().empty());
}

// A consumer that refuses every action it is offered.
class RefusingConsumer final : public Async::ActionConsumer {
public:
    // Destroys the action instead of performing it, so its object can't reach the reader.
    Common::Error Consume(std::unique_ptr<Async::Action>& action) override {
        ++Offered;
        action.reset();
        return Refusal;
    }
    const Common::Error Refusal = MakeRefusal();
    static Common::Error MakeRefusal() { return Common::Error(0x00FC7704, u"no room", COMMON_LINE_TAG); }
    int Offered = 0;
};

// Calls Read directly with the refusing consumer. Three objects are stored but one action is
// offered, so the first refusal stops further offers. The office itself reports success; the
// failure comes from the refusal, which is kept as the sub error of a Callback error.
TEST_P(AsyncReportTest, RefusalOfTheFirstObjectFailsASuccessfulReport) {
    PutThree();
    RecordingAsyncReader reader(false);
    RefusingConsumer consumer;
    Async::WaitingHandler done(1);
    Dml::AsyncReport report(Entry, Typed, reader, Office, Factory());
    const std::shared_ptr<Async::Job> job = report.Read(consumer, done);
    const Common::Error result = done.Wait(nullptr);

    EXPECT_EQ(consumer.Offered, 1);
    EXPECT_TRUE(reader.Received().empty());
    EXPECT_EQ(result.GetCode(), Dml::ErrorCode::Callback);
    EXPECT_EQ(result.GetMessage(), u"Async action consumer failed to handle action.");
    EXPECT_EQ(result.GetSubError().GetInfo(), consumer.Refusal.GetInfo());
}

// A unit that cannot be read: every visit raises.
class UnreadableUnit final : public Por::View::Unit {
public:
    void Accept(Por::View::UnitReader&) const override {
        Common::ThrowError(Common::Error(0x00FC7709, u"unreadable", COMMON_LINE_TAG));
    }
    const Por::View::Traits& GetTraits() const override { return Por::View::GetEmptyTraits(); }
};

// Delivers an unreadable object and then a good one inside its Report.
class UnreadableOffice final : public Dml::PostOffice {
public:
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                          const std::shared_ptr<Dml::ReportReader>&,
                                          std::unique_ptr<Dml::Subscription>&,
                                          Async::ActionHandler& handler) override {
        return Async::ReportSuccess(handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                       const std::shared_ptr<Dml::ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        // Both units are temporaries that end with their statement, so whatever is passed on later
        // has to be a copy. An error escaping from this first call would skip the good object and
        // the completion below.
        reader->OnSubject(UnreadableUnit());
        reader->OnSubject(*Thing(1, u"good"));
        return Async::ReportSuccess(handler);
    }
};

// An object that cannot be copied is not lost silently: the report fails as on a refusal.
TEST(AsyncReportCopyTest, UncopyableObjectFailsTheReport) {
    UnreadableOffice office;
    RecordingAsyncReader reader(false);
    Async::WaitingHandler done(1);
    const std::shared_ptr<Async::Job> job = Async::StartSequenceAsynchronizer(
        std::make_unique<Dml::AsyncReport>(TestEntryPoint(),
                                           Dml::MakeTypeViewSpec(ThingType, Factory()), reader,
                                           office, Factory()),
        done);
    const Common::Error result = done.Wait(nullptr);
    // Both codes are looked for: the one that says the hand-over failed and the one raised while
    // the unit was read. The good object that follows must not be received either.
    EXPECT_TRUE(HasCode(result, Dml::ErrorCode::Callback)) << Common::ToUtf8(result.GetMessage());
    EXPECT_TRUE(HasCode(result, 0x00FC7709));
    EXPECT_TRUE(reader.Received().empty());
}

DML_INSTANTIATE_MODES(AsyncReportTest);

}  // namespace
