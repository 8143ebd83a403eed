/*
 * Checks the office that turns news about single objects into changes of one counter object. A
 * scripted inner office reports the initial counter and then delivers as many creations and
 * deletions as the test sets before a read. The counting office adds and subtracts them, and
 * passes on at most one change for each read, and none if the count is the same. The tests also
 * cover a missing counter object, a count that would go below zero, options without a template,
 * and requests that do not ask for a count.
 */
#include "dml/server/core/counting_post_office.h"

#include "dml/api/options_accessors.h"
#include "dml/server/core/front_end_fixture.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

namespace {

using namespace ServerTest;

// Reports a counter object with Initial (none when Initial is negative) and completes with
// Result; each read delivers Creations and Deletions.
struct CounterOffice final : Dml::PostOffice {
    // Reads the numbers through its owner at each call, so a test can change the script between
    // two reads. The owner has to outlive the subscription; the tests declare the office first for
    // that reason.
    struct Sub final : Dml::Subscription {
        CounterOffice* Owner;
        explicit Sub(CounterOffice* owner) : Owner(owner) {}
        std::shared_ptr<Async::Job> ReadNews(Dml::SubscriptionReader& reader,
                                             Async::ActionHandler& handler) override {
            for (int i = 0; i < Owner->Creations; ++i)
                reader.OnSubjectCreated(ObjectUnit(i).GetUnit());
            for (int i = 0; i < Owner->Deletions; ++i)
                reader.OnSubjectDeleted(ObjectUnit(i).GetUnit());
            return Async::ReportCompletion(Common::Success, handler);
        }
    };
    // Wider than the counter and signed, so that a negative value can mean that no counter object
    // is reported.
    int64_t Initial = 0;
    int Creations = 0, Deletions = 0;
    Common::Error Result = Common::Success;
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec& spec,
                                          const std::shared_ptr<Dml::ReportReader>& reader,
                                          std::unique_ptr<Dml::Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        // The object is built from the template found in the request's options, so a spec without
        // options gets no counter object.
        if (Initial >= 0 && spec.Options)
            reader->OnSubject(*Dml::Query::CreateCounterObject(
                static_cast<uint32_t>(Initial),
                Dml::Query::GetCounterObjectTemplate(*spec.Options), PorTest::Factory()));
        // A failing inner office completes with its error and hands out no subscription.
        if (Result.IsSuccess())
            subscription = std::make_unique<Sub>(this);
        return Async::ReportCompletion(Result, handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                       const std::shared_ptr<Dml::ReportReader>&,
                                       Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Common::Success, handler);
    }
};

// Records the news as words, and a change as the counter's new value. The using declarations keep
// the base class's other overloads visible, which the overrides would hide otherwise.
struct ChangeReader final : Dml::SubscriptionReader {
    using Dml::SubscriptionReader::OnSubjectChanged;
    using Dml::SubscriptionReader::OnSubjectCreated;
    using Dml::SubscriptionReader::OnSubjectDeleted;
    std::vector<std::string> Changes;
    void OnSubjectCreated(const Por::View::Unit&) override { Changes.push_back("created"); }
    void OnSubjectDeleted(const Por::View::Unit&) override { Changes.push_back("deleted"); }
    void OnSubjectChanged(const Por::View::Unit&, const Por::View::Unit& after) override {
        Changes.push_back(std::to_string(Dml::Query::GetCounterValue(after)));
    }
};

// Builds options that also ask for a count. With full set, a change brings the whole counter
// object; without it, the options hold an unrelated property and a change comes as a diff.
Dml::ViewSpec CountSpec(bool full) {
    PorTest::UnitPtr options = full ? PorTest::Comp("FullObjectNotifications", PorTest::Bool(true))
                                    : PorTest::Comp("X", PorTest::Nil());
    Dml::Query::RequestCount(*options, PorTest::Factory());
    return Dml::ViewSpec{SharedUnit(PorTest::Comp("ID", PorTest::Nil())), SharedUnit(std::move(options))};
}

TEST(CountingPostOfficeTest, CountsNewsAndReportsOneChangePerRead) {
    // The expected value is the initial count plus creations minus deletions: 5 + 3 - 1 gives 7.
    // For 5 + 2 - 2 the count is 5 again, so nothing is reported although objects came and went.
    const struct {
        int64_t Initial;
        int Creations, Deletions;
        std::vector<std::string> FirstRead;
    } cases[] = {
        {5, 3, 1, {"7"}},
        {5, 2, 2, {}},
        {0, 0, 0, {}},
        {0, 1, 0, {"1"}},
    };
    for (bool full : {true, false}) {
        for (const auto& c : cases) {
            // Packs the case into one number for the failure message: 5, 3 and 1 show as 531.
            SCOPED_TRACE(c.Initial * 100 + c.Creations * 10 + c.Deletions);
            auto inner = std::make_unique<CounterOffice>();
            // The office takes ownership of the inner one, so a reference is kept to change the
            // script later.
            CounterOffice& script = *inner;
            script.Initial = c.Initial;
            Dml::Server::CountingPostOffice office(std::move(inner), PorTest::Factory());
            auto reader = std::make_shared<DumpingReportReader>();
            std::unique_ptr<Dml::Subscription> subscription;
            SyncResult subscribed;
            auto job = office.Subscribe(Core::EntryPoint(), CountSpec(full), reader, subscription,
                                        subscribed);
            ASSERT_EQ(subscribed.Result.GetCode(), 0u);
            // The initial counter object is delivered during the subscription itself, before any
            // news is read.
            ASSERT_EQ(reader->Received().size(), 1u);
            ASSERT_TRUE(subscription);
            script.Creations = c.Creations;
            script.Deletions = c.Deletions;
            ChangeReader news;
            SyncResult read;
            auto readJob = subscription->ReadNews(news, read);
            EXPECT_EQ(read.Result.GetCode(), 0u);
            // A value can be compared only when the whole object is sent. An expected empty list
            // is compared in both modes, since silence looks the same in each.
            if (full || c.FirstRead.empty())
                EXPECT_EQ(news.Changes, c.FirstRead);
            else
                EXPECT_EQ(news.Changes.size(), 1u);  // a packed diff against the key
            // The first read already reported the new count, so a second one without further news
            // has to stay silent.
            script.Creations = script.Deletions = 0;
            ChangeReader quiet;
            auto again = subscription->ReadNews(quiet, read);
            EXPECT_TRUE(quiet.Changes.empty());
        }
    }
}

// The outer code is the same whether the inner office succeeds or fails. Only the sub-error tells
// the cases apart: the inner code after a failure, 0 after a success that brought no counter.
TEST(CountingPostOfficeTest, NoCounterObjectIsAnErrorWithTheInnerCause) {
    for (bool innerFails : {false, true}) {
        auto inner = std::make_unique<CounterOffice>();
        inner->Initial = -1;
        if (innerFails)
            inner->Result = Common::MakeTraceLevelError(0x00FC7001, u"inner", 1, COMMON_LINE_TAG);
        Dml::Server::CountingPostOffice office(std::move(inner), PorTest::Factory());
        std::unique_ptr<Dml::Subscription> subscription;
        SyncResult subscribed;
        auto job = office.Subscribe(Core::EntryPoint(), CountSpec(true),
                                    std::make_shared<DumpingReportReader>(), subscription,
                                    subscribed);
        EXPECT_EQ(subscribed.Result.GetCode(), 0x00FC0001u);
        EXPECT_EQ(subscribed.Result.GetSubError().GetCode(), innerFails ? 0x00FC7001u : 0u);
    }
}

// Three deletions from a count of 1 give 0, not a huge unsigned number.
TEST(CountingPostOfficeTest, CountDoesNotWrapBelowZero) {
    TestSupport::ExpectAssertions();
    auto inner = std::make_unique<CounterOffice>();
    CounterOffice& script = *inner;
    script.Initial = 1;
    Dml::Server::CountingPostOffice office(std::move(inner), PorTest::Factory());
    std::unique_ptr<Dml::Subscription> subscription;
    SyncResult result;
    auto job = office.Subscribe(Core::EntryPoint(), CountSpec(true),
                                std::make_shared<DumpingReportReader>(), subscription, result);
    ASSERT_TRUE(subscription);
    script.Deletions = 3;
    ChangeReader news;
    auto read = subscription->ReadNews(news, result);
    EXPECT_EQ(news.Changes, std::vector<std::string>{"0"});
    script.Deletions = 0;
    script.Creations = 2;
    ChangeReader more;
    auto next = subscription->ReadNews(more, result);
    // The two creations are added to the stored 0, giving 2. Had the count been kept as 1 - 3 =
    // -2, they would bring it back to 0.
    EXPECT_EQ(more.Changes, std::vector<std::string>{"2"});
}

TEST(CountingPostOfficeTest, MissingTemplateThrowsAndPlainRequestsPassThrough) {
    auto inner = std::make_unique<CounterOffice>();
    Dml::Server::CountingPostOffice office(std::move(inner), PorTest::Factory());
    std::unique_ptr<Dml::Subscription> subscription;
    SyncResult result;
    // The options name a counter but hold no usable template for it. That is thrown from Subscribe
    // instead of being passed to the handler, and the subscription stays empty.
    const Dml::ViewSpec broken{SharedUnit(PorTest::Comp("ID", PorTest::Nil())),
                               SharedUnit(PorTest::Comp("Counter", PorTest::Comp("X", PorTest::Nil())))};
    EXPECT_THROW(office.Subscribe(Core::EntryPoint(), broken,
                                  std::make_shared<DumpingReportReader>(), subscription, result),
                 Common::Error);
    EXPECT_FALSE(subscription);
    auto job = office.Subscribe(Core::EntryPoint(), PatternSpec(),
                                std::make_shared<DumpingReportReader>(), subscription, result);
    // The cast succeeds only if the inner office's own subscription is handed through without a
    // wrapper, so a plain request gets its news uncounted.
    EXPECT_NE(dynamic_cast<CounterOffice::Sub*>(subscription.get()), nullptr);
}

}  // namespace
