/*
 * Checks the adapter that reads a subscription's news and passes each notification to an
 * asynchronous reader. A scripted subscription supplies prepared notices, either inside the call
 * or from its own thread, and the recording reader writes each down as text, so order and content
 * can be compared. The reader also checks by address that it gets copies and not the
 * subscription's own units. Other tests cover ownership of the subscription, an empty or failed
 * reading, and failures of the reader, the consumer and the copying. The last tests leave out the
 * parameterised fixture and work with delivery inside the call.
 */
#include "dml/api/async_subscription.h"

#include "scripted_office.h"

#include "async/waiting_handler.h"
#include "dml/api/errors.h"
#include "por/utilities/unit_printer.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace AsyncSubscriptionTests {

using namespace DmlTest;

using SharedUnit = std::shared_ptr<const Por::View::Unit>;

// A unit without a Name child gives "?", so a wrong object shows up in the comparison instead of
// failing here.
std::string NameOf(const Por::View::Unit& object) {
    const Por::ConstUnit name = Por::ConstUnit(object).Child("Name");
    return name.IsValid() ? Common::ToUtf8(Por::Util::UnitToString(name.GetUnit())) : "?";
}

// Records every notification as "created a", "changed a>b" or "deleted a" and completes it at
// once, with Failure for the notification number FailAt (from 1). Fails the test when handed a
// unit of the subscription itself instead of a copy.
class RecordingNewsReader final : public Dml::AsyncSubscriptionReader {
public:
    // Addresses of the units the subscription was given. ThreeNotices fills this before reading
    // starts; while it is empty, the copy check finds nothing.
    std::set<const Por::View::Unit*> Originals;
    // Notifications are numbered from 1, so the default 0 matches none and the reader accepts them
    // all.
    size_t FailAt = 0;
    Common::Error Failure = Common::Error(0x00FC7731, u"reader refuses", Common::LineTag());

    std::shared_ptr<Async::Job> OnSubjectCreated(const SharedUnit& object,
                                                 Async::ActionHandler& handler) override {
        return Note("created " + Name(object), handler);
    }
    std::shared_ptr<Async::Job> OnSubjectChanged(const SharedUnit& before, const SharedUnit& after,
                                                 Async::ActionHandler& handler) override {
        return Note("changed " + Name(before) + ">" + Name(after), handler);
    }
    std::shared_ptr<Async::Job> OnSubjectDeleted(const SharedUnit& object,
                                                 Async::ActionHandler& handler) override {
        return Note("deleted " + Name(object), handler);
    }

    std::vector<std::string> Received() {
        // The subscription may deliver on its own thread, so the list is copied under the lock.
        std::lock_guard<std::mutex> lock(Guard);
        return Notes;
    }

private:
    std::string Name(const SharedUnit& unit) {
        // Compares addresses because a copy has the same content as the original; the text in the
        // notes could not tell them apart.
        EXPECT_EQ(Originals.count(unit.get()), 0u) << "the subscription's own unit, not a copy";
        return NameOf(*unit);
    }

    // Stores the text and completes the handler in the same call. With FailAt at 1, the first note
    // makes the list one long, its number is 1 and the handler gets Failure; a second note would
    // get Success.
    std::shared_ptr<Async::Job> Note(std::string note, Async::ActionHandler& handler) {
        size_t number;
        {
            std::lock_guard<std::mutex> lock(Guard);
            Notes.push_back(std::move(note));
            // Taken under the lock so that it is the position of this very note. The completion
            // follows after the lock is released, as it may lead straight to the next notification
            // and back into this method.
            number = Notes.size();
        }
        return Async::ReportCompletion(number == FailAt ? Failure : Common::Success, handler);
    }

    std::mutex Guard;
    std::vector<std::string> Notes;
};

using Notice = ScriptedSubscription::Notice;

class AsyncSubscriptionTest : public ::testing::TestWithParam<Delivery> {
protected:
    // Created a, changed b into b2, deleted c.
    std::vector<Notice> ThreeNotices() {
        // The letters stand for created, changed and deleted. A second unit is given for 'u'
        // alone, as the state after the change.
        std::vector<Notice> news{{'c', Share(Thing(1, u"a")), nullptr},
                                 {'u', Share(Thing(2, u"b")), Share(Thing(2, u"b2"))},
                                 {'d', Share(Thing(3, u"c")), nullptr}};
        for (const Notice& notice : news) {
            Reader.Originals.insert(notice.First.get());
            // For 'c' and 'd' this adds a null pointer, which does no harm since a delivered copy
            // has a real address.
            Reader.Originals.insert(notice.Second.get());
        }
        return news;
    }

    // Hands the notices over to a subscription that delivers in the way the test parameter says.
    // The address of Destroyed goes along so that a test can see when the subscription is
    // destroyed.
    std::unique_ptr<Dml::Subscription> Open(std::vector<Notice> news,
                                            Common::Error result = Common::Success) {
        auto subscription =
            std::make_unique<ScriptedSubscription>(GetParam(), std::move(news), &Destroyed);
        subscription->Result = result;
        return subscription;
    }

    // Waits before returning, because the handler lives on this stack and must still exist when
    // the reading completes. The job handle is kept until then too.
    Common::Error ReadOnce(Dml::AsyncSubscription& adapter) {
        Async::WaitingHandler done(1);
        const std::shared_ptr<Async::Job> job = adapter.ReadNews(Reader, done);
        return done.Wait(nullptr);
    }

    RecordingNewsReader Reader;
    // A fixture member outlives the adapters, which are locals of the test bodies, so a
    // subscription can still count its end here. Atomic, so it can be changed from another thread.
    std::atomic<int> Destroyed{0};
};

TEST_P(AsyncSubscriptionTest, NotificationsArriveAsCopiesInOrder) {
    std::unique_ptr<Dml::Subscription> slot = Open(ThreeNotices());
    Dml::AsyncSubscription adapter(slot, Factory());
    // The constructor takes the subscription out of the caller's pointer and leaves that null.
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(ReadOnce(adapter), Common::Success);
    const std::string a = Dump(*Str(u"a")), b = Dump(*Str(u"b")), b2 = Dump(*Str(u"b2")),
                      c = Dump(*Str(u"c"));
    EXPECT_EQ(Reader.Received(),
              (std::vector<std::string>{"created " + a, "changed " + b + ">" + b2, "deleted " + c}));
}

TEST_P(AsyncSubscriptionTest, NoNewsPassesTheSubscriptionResult) {
    // Each round gets a new subscription and adapter but the same reader, which must stay empty
    // throughout.
    for (const Common::Error& result :
         {Common::Success, Common::Error(0x00FC7732, u"subscription lost", COMMON_LINE_TAG)}) {
        std::unique_ptr<Dml::Subscription> slot = Open({}, result);
        Dml::AsyncSubscription adapter(slot, Factory());
        const Common::Error answer = ReadOnce(adapter);
        // A failure may arrive wrapped by the job that met it.
        EXPECT_EQ(answer.IsSuccess(), result.IsSuccess());
        EXPECT_TRUE(result.IsSuccess() || HasCode(answer, result.GetCode()));
        EXPECT_TRUE(Reader.Received().empty());
    }
}

// Three notices are waiting, but the first is answered with a failure, so one note is recorded and
// the other two are not delivered.
TEST_P(AsyncSubscriptionTest, ReaderFailureEndsTheReadingWithIt) {
    Reader.FailAt = 1;
    std::unique_ptr<Dml::Subscription> slot = Open(ThreeNotices());
    Dml::AsyncSubscription adapter(slot, Factory());
    const Common::Error answer = ReadOnce(adapter);
    EXPECT_TRUE(HasCode(answer, 0x00FC7731)) << Common::ToUtf8(answer.GetMessage());
    EXPECT_EQ(Reader.Received().size(), 1u);
}

TEST_P(AsyncSubscriptionTest, DestroyingTheAdapterDestroysItsSubscription) {
    std::unique_ptr<Dml::Subscription> slot = Open(ThreeNotices());
    auto adapter = std::make_unique<Dml::AsyncSubscription>(slot, Factory());
    EXPECT_EQ(ReadOnce(*adapter), Common::Success);
    // Having read all the news does not end the subscription; it lives as long as its adapter.
    // Afterwards the count is exactly 1, so it is destroyed once.
    EXPECT_EQ(Destroyed.load(), 0);
    adapter.reset();
    EXPECT_EQ(Destroyed.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, AsyncSubscriptionTest,
                         ::testing::Values(Delivery::InCall, Delivery::OwnThread), DeliveryName);

// A consumer that refuses every action it is offered.
class RefusingConsumer final : public Async::ActionConsumer {
public:
    // Destroys the offered action unperformed, so its notification can't reach the reader.
    Common::Error Consume(std::unique_ptr<Async::Action>& action) override {
        ++Offered;
        action.reset();
        return Refusal;
    }
    const Common::Error Refusal = Common::Error(0x00FC7733, u"no room", Common::LineTag());
    int Offered = 0;
};

// Uses the action reader without the adapter, so that a refusing consumer can take the place of
// the usual one. Of two notices just the first is offered, and its refusal becomes the sub error
// of a Callback error although the subscription's own result is a success.
TEST(AsyncSubscriptionReadingTest, RefusalOfTheFirstNotificationFailsASuccessfulReading) {
    RecordingNewsReader reader;
    // Passed on by reference and owned by this test, so it has to outlive the reading. The null
    // pointer means that its destruction is not counted.
    ScriptedSubscription subscription(
        Delivery::InCall,
        {{'c', Share(Thing(1, u"a")), nullptr}, {'d', Share(Thing(2, u"b")), nullptr}}, nullptr);
    RefusingConsumer consumer;
    RecordingHandler done;
    const std::unique_ptr<Async::ActionReader> reading =
        Dml::Detail::MakeNewsActionReader(subscription, Factory(), reader);
    const std::shared_ptr<Async::Job> job = reading->Read(consumer, done);

    EXPECT_EQ(consumer.Offered, 1);
    EXPECT_TRUE(reader.Received().empty());
    // Delivery happens inside the call, so the result must be there as soon as Read returns,
    // without waiting. The assertion also guards the optional, which is dereferenced below.
    ASSERT_TRUE(done.Result.has_value());
    EXPECT_EQ(done.Result->GetCode(), Dml::ErrorCode::Callback);
    EXPECT_EQ(done.Result->GetMessage(), u"Async action consumer failed to handle action.");
    EXPECT_EQ(done.Result->GetSubError().GetInfo(), consumer.Refusal.GetInfo());
}

// A unit that cannot be read: every visit raises.
class UnreadableUnit final : public Por::View::Unit {
public:
    // Raises on the visit, not when the unit is created or asked for its traits, so the error
    // appears when something reads the content.
    void Accept(Por::View::UnitReader&) const override {
        Common::ThrowError(Common::Error(0x00FC7734, u"unreadable", COMMON_LINE_TAG));
    }
    const Por::View::Traits& GetTraits() const override { return Por::View::GetEmptyTraits(); }
};

// A notification that cannot be copied is not lost silently: the reading fails as on a refusal,
// and nothing after it reaches the reader.
TEST(AsyncSubscriptionReadingTest, UncopyableNotificationFailsTheReading) {
    RecordingNewsReader reader;
    // The unreadable unit comes first and a good one second, so an empty list at the end shows
    // that the good one was held back as well.
    std::unique_ptr<Dml::Subscription> slot = std::make_unique<ScriptedSubscription>(
        Delivery::InCall,
        std::vector<Notice>{{'c', std::make_shared<UnreadableUnit>(), nullptr},
                            {'c', Share(Thing(1, u"good")), nullptr}},
        nullptr);
    Dml::AsyncSubscription adapter(slot, Factory());
    Async::WaitingHandler done(1);
    const std::shared_ptr<Async::Job> job = adapter.ReadNews(reader, done);
    const Common::Error result = done.Wait(nullptr);
    EXPECT_TRUE(HasCode(result, Dml::ErrorCode::Callback)) << Common::ToUtf8(result.GetMessage());
    // The cause has to stay in the error chain beside the Callback code, so the failure can be
    // traced to the unit.
    EXPECT_TRUE(HasCode(result, 0x00FC7734));
    EXPECT_TRUE(reader.Received().empty());
}

// An adapter built from a null pointer can be constructed; the error comes from ReadNews. It
// reaches the handler before the call returns, which is why the result is checked without waiting.
TEST(AsyncSubscriptionReadingTest, WithoutSubscriptionReadNewsFailsAtOnce) {
    std::unique_ptr<Dml::Subscription> empty;
    Dml::AsyncSubscription adapter(empty, Factory());
    RecordingNewsReader reader;
    RecordingHandler done;
    const std::shared_ptr<Async::Job> job = adapter.ReadNews(reader, done);
    ASSERT_TRUE(done.Result.has_value());
    EXPECT_EQ(done.Result->GetCode(), Dml::ErrorCode::NullPointer);
    EXPECT_EQ(done.Result->GetMessage(), u"Pointer is null.");
    EXPECT_TRUE(reader.Received().empty());
}

}  // namespace AsyncSubscriptionTests
