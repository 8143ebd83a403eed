/*
 * Tests an office that limits how many objects a subscriber gets at a time, set on top of a
 * scripted inner office that ignores the limit. What exceeds the limit is held back and handed out
 * by later ReadNews calls, and the inner subscription is asked again only once nothing is left
 * over. The inner office counts its reads, which makes this order visible to the tests. Results
 * are checked right after each call without waiting, except for a read that the script holds open.
 */
#include "dml/server/core/barrier_post_office.h"

#include "dml/server/core/front_end_fixture.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace ServerTest;

// An inner office whose report gives Initial objects and whose subscription gives each read
// News created objects; a read can be held open to show a second read being refused.
struct ScriptedOffice final : Dml::PostOffice {
    // Holds a plain pointer to its office and does not keep it alive, so the office must outlive
    // the subscription. The tests ensure this by declaring the inner office first.
    struct Sub final : Dml::Subscription {
        ScriptedOffice* Owner;
        explicit Sub(ScriptedOffice* owner) : Owner(owner) {}
        std::shared_ptr<Async::Job> ReadNews(Dml::SubscriptionReader& reader,
                                             Async::ActionHandler& handler) override {
            // Counted in the office and not here, because the test may see only the subscription
            // wrapped around this one.
            ++Owner->Reads;
            // News objects are numbered from 100 and initial ones from 0, so the two groups stay
            // apart.
            for (int i = 0; i < Owner->News; ++i)
                reader.OnSubjectCreated(ObjectUnit(100 + i).GetUnit());
            // The objects have been delivered by now and only the completion is held back. The
            // handler's address is kept, so the handler must live until the test completes it.
            if (Owner->HoldRead) {
                Owner->Held = &handler;
                return nullptr;
            }
            return Async::ReportCompletion(Common::Success, handler);
        }
    };
    int Initial = 0, News = 0, Reads = 0;
    bool HoldRead = false;
    // Handler of the read held last, not owned; null until a read is held.
    Async::ActionHandler* Held = nullptr;
    // The view's options are not looked at and all initial objects are reported, so whatever
    // limiting a test sees is done by the office on top. The slot is filled before the completion
    // is reported.
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                          const std::shared_ptr<Dml::ReportReader>& reader,
                                          std::unique_ptr<Dml::Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        for (int i = 0; i < Initial; ++i)
            reader->OnSubject(ObjectUnit(i).GetUnit());
        subscription = std::make_unique<Sub>(this);
        return Async::ReportCompletion(Common::Success, handler);
    }
    // Reports the same objects as Subscribe but leaves no subscription behind.
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                       const std::shared_ptr<Dml::ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        for (int i = 0; i < Initial; ++i)
            reader->OnSubject(ObjectUnit(i).GetUnit());
        return Async::ReportCompletion(Common::Success, handler);
    }
};

// Adds up created, changed and deleted objects alike, since the limit is a matter of how many
// arrive and not of their kind.
struct CountingNews final : Dml::SubscriptionReader {
    using Dml::SubscriptionReader::OnSubjectChanged;
    using Dml::SubscriptionReader::OnSubjectCreated;
    using Dml::SubscriptionReader::OnSubjectDeleted;
    int Count = 0;
    void OnSubjectCreated(const Por::View::Unit&) override { ++Count; }
    void OnSubjectChanged(const Por::View::Unit&, const Por::View::Unit&) override { ++Count; }
    void OnSubjectDeleted(const Por::View::Unit&) override { ++Count; }
};

// The limit sits directly under the root of the options. It is passed as a unit and not as a
// number, so tests can also put a value of the wrong kind there.
Dml::ViewSpec LimitSpec(PorTest::UnitPtr limit) {
    return Dml::ViewSpec{SharedUnit(PorTest::Comp("ID", PorTest::Nil())),
                         SharedUnit(PorTest::Comp("Dml::DataStreamLimit", std::move(limit)))};
}

TEST(BarrierPostOfficeTest, DeliveriesPerReadStayWithinTheLimit) {
    const struct {
        uint32_t Limit;
        int Initial, News;
        int FirstReport;
        std::vector<int> Reads;  // objects per read, in order
        // This is a running total. With limit 3 and 7 initial objects, 3 come with the first
        // report, then 3 and 1 from what was held back while the total stays 0; the third read
        // finds nothing left and asks the inner office, making it 1. With limit 0 nothing is
        // delivered and the 2 objects stay held back, so the inner office is not asked at all.
        std::vector<int> InnerReads;  // inner reads after each read
    } cases[] = {
        {3, 7, 0, 3, {3, 1, 0}, {0, 0, 1}},
        {2, 0, 5, 0, {2, 2, 1}, {1, 1, 1}},
        {0, 2, 0, 0, {0, 0}, {0, 0}},
        {10, 4, 1, 4, {1}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Limit);
        auto inner = std::make_shared<ScriptedOffice>();
        inner->Initial = c.Initial;
        Dml::Server::BarrierPostOffice office(inner, PorTest::Factory());
        auto reader = std::make_shared<DumpingReportReader>();
        std::unique_ptr<Dml::Subscription> subscription;
        SyncResult subscribed;
        auto job = office.Subscribe(Core::EntryPoint(), LimitSpec(PorTest::U32(c.Limit)), reader,
                                    subscription, subscribed);
        ASSERT_EQ(subscribed.Result.GetCode(), 0u);
        EXPECT_EQ(static_cast<int>(reader->Received().size()), c.FirstReport);
        // Set only after subscribing, so these objects can reach the test through ReadNews alone.
        inner->News = c.News;
        for (size_t i = 0; i < c.Reads.size(); ++i) {
            // A new counter for each read, so the count is that of one delivery and not a sum.
            CountingNews news;
            SyncResult read;
            auto readJob = subscription->ReadNews(news, read);
            EXPECT_EQ(read.Result.GetCode(), 0u);
            EXPECT_EQ(news.Count, c.Reads[i]) << "read " << i;
            EXPECT_EQ(inner->Reads, c.InnerReads[i]) << "read " << i;
            // The inner office has news for the first read only. With limit 2 and 5 news objects
            // that read takes all 5 and passes on 2, so the 2 and the 1 that follow must come from
            // what was held back.
            inner->News = 0;
        }
    }
}

TEST(BarrierPostOfficeTest, WithoutLimitOrForReportsNothingIsHeldBack) {
    auto inner = std::make_shared<ScriptedOffice>();
    inner->Initial = 5;
    Dml::Server::BarrierPostOffice office(inner, PorTest::Factory());
    auto reader = std::make_shared<DumpingReportReader>();
    SyncResult reported;
    // A limit of 1 is given, yet all 5 objects arrive: it has no effect on a plain report.
    auto job = office.Report(Core::EntryPoint(), LimitSpec(PorTest::U32(1)), reader, reported);
    EXPECT_EQ(reader->Received().size(), 5u);
    std::unique_ptr<Dml::Subscription> subscription;
    auto sub = office.Subscribe(Core::EntryPoint(), PatternSpec(), reader, subscription, reported);
    // Without a limit the caller gets the inner subscription itself and not a wrapper around it,
    // which the cast to its type shows.
    EXPECT_NE(dynamic_cast<ScriptedOffice::Sub*>(subscription.get()), nullptr);
    // The same reader served both calls, so its 5 objects from the report and 5 from the
    // subscription add up to 10.
    EXPECT_EQ(reader->Received().size(), 10u);
}

TEST(BarrierPostOfficeTest, WrongKindLimitThrowsAndLeavesTheSlot) {
    auto inner = std::make_shared<ScriptedOffice>();
    Dml::Server::BarrierPostOffice office(inner, PorTest::Factory());
    for (int kind = 0; kind < 2; ++kind) {
        // A signed 3 is refused although its value would fit: the kind of the unit counts, not the
        // number in it.
        PorTest::UnitPtr limit = kind == 0 ? PorTest::I32(3) : PorTest::Comp("X", PorTest::Nil());
        std::unique_ptr<Dml::Subscription> subscription;
        SyncResult result;
        // The error leaves the call as an exception and is not handed to the handler.
        EXPECT_THROW(office.Subscribe(Core::EntryPoint(), LimitSpec(std::move(limit)),
                                      std::make_shared<DumpingReportReader>(), subscription,
                                      result),
                     Common::Error);
        // The inner office fills the slot when it is subscribed to, so an empty slot shows that
        // the caller was left without a half-made subscription.
        EXPECT_FALSE(subscription);
    }
}

TEST(BarrierPostOfficeTest, SecondReadWhileOneIsPendingIsRefused) {
    auto inner = std::make_shared<ScriptedOffice>();
    Dml::Server::BarrierPostOffice office(inner, PorTest::Factory());
    std::unique_ptr<Dml::Subscription> subscription;
    SyncResult subscribed;
    auto job = office.Subscribe(Core::EntryPoint(), LimitSpec(PorTest::U32(2)),
                                std::make_shared<DumpingReportReader>(), subscription, subscribed);
    // From here on the inner office keeps a read open, so the first read is still pending when the
    // second one starts.
    inner->HoldRead = true;
    CountingNews news;
    SyncResult first, second;
    auto a = subscription->ReadNews(news, first);
    auto b = subscription->ReadNews(news, second);
    // The refusal comes through the second read's own handler, at once and without an exception.
    EXPECT_EQ(second.Result.GetCode(), 0x00F90001u);
    ASSERT_NE(inner->Held, nullptr);
    // Completing the held handler by hand ends the first read, which the refused second one must
    // not have disturbed.
    inner->Held->Completed(Common::Success);
    EXPECT_EQ(first.Result.GetCode(), 0u);
}

// Generated options: the limit is read only from an unsigned 32-bit value directly under the
// root; anything else is no limit or the type-mismatch error, never a crash.
TEST(BarrierPostOfficeTest, RandomOptionsReadSafely) {
    // The fixed seed makes each run go through the same 300 options.
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        PorTest::UnitPtr value;
        switch (random() % 5) {
        case 0: value = PorTest::U32(random() % 10); break;
        case 1: value = PorTest::I32(3); break;
        case 2: value = PorTest::Nil(); break;
        case 3: value = PorTest::Comp("Dml::DataStreamLimit", PorTest::U32(2)); break;
        default: value = PorTest::Arr(PorTest::U32(1)); break;
        }
        // In about a quarter of the rounds the option lies one level deeper, where even a valid
        // number must not be found.
        const bool nested = random() % 4 == 0;
        // Only one branch of the conditional runs, so the value is moved once.
        PorTest::UnitPtr options =
            nested ? PorTest::Comp("Inner", PorTest::Comp("Dml::DataStreamLimit", std::move(value)))
                   : PorTest::Comp("Dml::DataStreamLimit", std::move(value));
        const Dml::ViewSpec spec{nullptr, SharedUnit(std::move(options))};
        uint32_t limit = 0;
        try {
            const bool found = Dml::Server::GetDataStreamLimit(spec, limit);
            // Checks just the forbidden pairing, since whether a limit is found otherwise depends
            // on the kind that was drawn.
            EXPECT_FALSE(found && nested);
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x00FA000Au);
        }
    }
    uint32_t limit = 0;
    // A view without options at all has no limit, and asking for it must not throw.
    EXPECT_FALSE(Dml::Server::GetDataStreamLimit(Dml::ViewSpec{}, limit));
}

}  // namespace
