// Reads over a core's front end let go of while news arrives from another thread, over a plain
// subscription and a counting one: each read's handler is completed at most once, and the news
// of the dropped reads reaches the next reads. A counting subscription destroyed while a delivery
// still reaches its read.
#include "dml/api/options_accessors.h"
#include "dml/server/core/counting_post_office.h"
#include "dml/server/core/premature_destruction_check.h"

#include "dml/server/extensions/extension_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace ServerTest;
using PorTest::Comp;
using PorTest::Nil;

class FrontEndReleaseMtTest : public ::testing::TestWithParam<bool> {};

TEST_P(FrontEndReleaseMtTest, ReadsReleasedWhileNewsArrives) {
    const bool counter = GetParam();
    TestSupport::TempDir root;
    ASSERT_EQ(mkdir((root.Path() + "/Corvane").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.Path() + "/Corvane/Tallowbrook").c_str(), 0755), 0);
    Dml::Detail::SetCrashNoteRoot(root.Path() + "/");

    ExtensionCore core;
    const Dml::ViewSpec spec{
        SharedUnit(Comp("ChildName", Nil())),
        counter ? SharedUnit(Comp("Counter", Comp("CounterObjectTemplate", Comp("ObjectID", IdOf(999)))))
                : nullptr};
    std::unique_ptr<Dml::Subscription> subscription;
    ExtMirror mirror;
    {
        auto initial = std::make_shared<ExtCopyingReader>();
        ASSERT_EQ(ExtRunAndWait([&](Async::ActionHandler& h) {
                      return core.Office->Subscribe(Core::EntryPoint(), spec, initial, subscription, h);
                  }).GetCode(),
                  0u);
        for (const SharedUnit& object : initial->Received())
            mirror.OnSubjectCreated(*object);
    }
    ASSERT_TRUE(subscription);

    constexpr uint32_t ChildCount = 12;
    std::vector<std::unique_ptr<ResultHandler>> handlers;
    for (uint32_t n = 1; n <= ChildCount; ++n) {
        handlers.push_back(std::make_unique<ResultHandler>());
        std::shared_ptr<Async::Job> job = subscription->ReadNews(mirror, *handlers.back());
        std::thread writer([&] { core.Put(Child(n, u"c")); });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (n % 4)));
        job.reset();
        writer.join();
    }
    // Children seen: the count of the counter object, or the children mirrored.
    const auto seen = [&]() -> uint32_t {
        if (!counter)
            return static_cast<uint32_t>(mirror.Objects.size());
        auto found = mirror.Objects.find(DumpUnit(*IdOf(999)));
        return found == mirror.Objects.end() ? 0 : Dml::Query::GetCounterValue(*found->second);
    };
    for (int i = 0; i < 5 && seen() != ChildCount; ++i) {
        ASSERT_EQ(ExtRunAndWait([&](Async::ActionHandler& h) {
                      return subscription->ReadNews(mirror, h);
                  }).GetCode(),
                  0u);
    }
    EXPECT_EQ(seen(), ChildCount);
    subscription.reset();
    Dml::Detail::SetCrashNoteRoot({});
}

// Reports a counter object of 0 and hands out a subscription whose read is delivered by the test:
// the reader and handler of the last read stay in Feed, as a delivery that has taken a read from
// its queue holds them after the subscription is gone.
struct FedCounterOffice final : Dml::PostOffice {
    struct Feed {
        Dml::SubscriptionReader* Reader = nullptr;
        Async::ActionHandler* Handler = nullptr;
    };
    struct Sub final : Dml::Subscription {
        explicit Sub(std::shared_ptr<Feed> feed) : Fed(std::move(feed)) {}
        std::shared_ptr<Async::Job> ReadNews(Dml::SubscriptionReader& reader,
                                             Async::ActionHandler& handler) override {
            Fed->Reader = &reader;
            Fed->Handler = &handler;
            return std::make_shared<Async::Detail::NullJob>();
        }
        const std::shared_ptr<Feed> Fed;
    };
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec& spec,
                                          const std::shared_ptr<Dml::ReportReader>& reader,
                                          std::unique_ptr<Dml::Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        reader->OnSubject(*Dml::Query::CreateCounterObject(
            0, Dml::Query::GetCounterObjectTemplate(*spec.Options), PorTest::Factory()));
        subscription = std::make_unique<Sub>(Fed);
        return Async::ReportCompletion(Common::Success, handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                       const std::shared_ptr<Dml::ReportReader>&,
                                       Async::ActionHandler& handler) override {
        return Async::ReportSuccess(handler);
    }
    const std::shared_ptr<Feed> Fed = std::make_shared<Feed>();
};

// The caller destroys its counting subscription while a read is pending; a delivery that had
// already taken the read reaches it afterwards, from another thread. The count is no longer
// touched and the caller, who still holds the job, hears the read's result once.
TEST(CountingReleaseMtTest, SubscriptionDestroyedBeforeADeliveryReachesItsRead) {
    auto inner = std::make_unique<FedCounterOffice>();
    const std::shared_ptr<FedCounterOffice::Feed> feed = inner->Fed;
    Dml::Server::CountingPostOffice office(std::move(inner), PorTest::Factory());
    PorTest::UnitPtr options = Comp("X", Nil());
    Dml::Query::RequestCount(*options, PorTest::Factory());
    const Dml::ViewSpec spec{SharedUnit(Comp("ID", Nil())), SharedUnit(std::move(options))};
    std::unique_ptr<Dml::Subscription> subscription;
    ASSERT_EQ(ExtRunAndWait([&](Async::ActionHandler& h) {
                  return office.Subscribe(Core::EntryPoint(), spec,
                                          std::make_shared<ExtCopyingReader>(), subscription, h);
              }).GetCode(),
              0u);
    ASSERT_TRUE(subscription);

    Dml::NullSubscriptionReader client;
    ResultHandler handler;
    const std::shared_ptr<Async::Job> job = subscription->ReadNews(client, handler);
    ASSERT_TRUE(feed->Reader && feed->Handler);
    std::promise<void> gone;
    std::thread delivery([&] {
        gone.get_future().wait();
        const PorTest::UnitPtr object = Comp("ID", Nil());
        feed->Reader->OnSubjectCreated(*object);
        feed->Handler->Completed(Common::Success);
    });
    subscription.reset();
    gone.set_value();
    delivery.join();
    ASSERT_TRUE(handler.Wait());
    EXPECT_EQ(*handler.Code(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FrontEndReleaseMtTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Counter" : "Plain");
                         });

}  // namespace
