/*
 * Checks single-threaded behaviour of the gateway: the order of reported objects, the release of
 * its passage after failures, and the order in which subscribers and writers hear of a commit.
 * With immediate dispatch the handlers are completed before the calls return, so results are read
 * straight away without waiting. A handler that is still empty therefore means that the operation
 * is queued or waiting.
 */
#include "dml/server/data_gateway.h"

#include "data_gateway_fixture.h"

namespace DataGatewayTests {

using namespace ServerTest;
using Strings = std::vector<std::string>;

TEST(DataGatewayTest, AReportDeliversEveryObjectInStoreOrder) {
    GatewayFixture f;
    // The keys are written out of order, so that insertion order and key order differ.
    for (uint32_t n : {5u, 3u, 9u, 1u}) {
        ResultHandler written;
        f.Gateway->Register(ObjectUnit(n), written);
        ASSERT_EQ(written.Code(), 0u);
    }
    // What the store itself yields, in its order.
    Strings stored;
    {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        // Reads the store directly, past the gateway, to get an expectation that does not depend
        // on the code under test.
        ASSERT_EQ(f.Store->BeginTransaction(transaction), Common::Success);
        const Dml::ReportSpecification specification(f.AllObjects());
        struct Collect final : Dml::ObjectConsumer {
            Strings* Out;
            void OnObject(Por::Unit& object) override { Out->push_back(DumpUnit(object.GetUnit())); }
        } collect;
        collect.Out = &stored;
        ASSERT_EQ(Dml::ReadBySpecification(*transaction, specification, collect), Common::Success);
    }
    // Without this check two empty lists would compare equal and the test would prove nothing.
    ASSERT_EQ(stored.size(), 4u);

    auto reader = std::make_shared<DumpingReportReader>();
    ResultHandler reported;
    auto job = f.Report(reader, reported);
    EXPECT_EQ(reported.Code(), 0u);
    EXPECT_EQ(reader->Received(), stored);
}

TEST(DataGatewayTest, AFailedWriteAndAFailedViewReleaseThePassageAtOnce) {
    GatewayFixture f;
    ResultHandler missing;
    // Key 7 was never registered, so the removal has to fail.
    f.Gateway->Unregister(Por::ConstUnit(SharedUnit(KeyOf(7))), missing);
    ASSERT_TRUE(missing.Code().has_value());
    EXPECT_NE(*missing.Code(), 0u);

    f.Control.FailReads = true;
    auto reader = std::make_shared<DumpingReportReader>();
    ResultHandler reported;
    auto job = f.Report(reader, reported);  // held: the view lives on in it
    ASSERT_TRUE(reported.Code().has_value());
    EXPECT_NE(*reported.Code(), 0u);

    ResultHandler written;
    // Reads are still set to fail here, which does not affect the write. Had the view kept its
    // passage, the handler would have no code yet.
    f.Gateway->Register(ObjectUnit(1), written);
    EXPECT_EQ(written.Code(), 0u) << "the write did not wait for the failed view";
}

TEST(DataGatewayTest, ImmediateDispatchReachesSubscribersBeforeTheWriterHearsSuccess) {
    GatewayFixture f(false, false);
    ResultHandler first;
    f.Gateway->Register(ObjectUnit(1), first);
    auto snapshot = std::make_shared<DumpingReportReader>();
    std::unique_ptr<Dml::Subscription> subscription;
    ResultHandler subscribed;
    auto job = f.Subscribe(snapshot, subscription, subscribed);
    ASSERT_EQ(subscribed.Code(), 0u);
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(snapshot->Received().size(), 1u);

    CountingSubscriber news;
    ResultHandler read;
    auto reading = subscription->ReadNews(news, read);
    // Object 1 was already delivered in the snapshot, so the read has nothing to report and waits.
    EXPECT_FALSE(read.Code().has_value());

    struct Witness final : Async::ActionHandler {
        CountingSubscriber* News;
        // -1 tells a write that never succeeded from one that succeeded before the news came,
        // which would leave 0.
        int SeenAtSuccess = -1;
        void Completed(const Common::Error& result) override {
            // The count is sampled inside the writer's own completion; looking after Register
            // returns could not show which came first.
            if (result == Common::Success)
                SeenAtSuccess = News->Created.load();
        }
    } witness;
    witness.News = &news;
    f.Gateway->Register(ObjectUnit(2), witness);
    EXPECT_EQ(witness.SeenAtSuccess, 1);
    EXPECT_EQ(read.Code(), 0u);

    // After shutdown nothing queued is delivered, yet writes still commit.
    f.Gateway->Shutdown();
    subscription.reset();
    ResultHandler later;
    f.Gateway->Register(ObjectUnit(3), later);
    EXPECT_EQ(later.Code(), 0u);
}

}  // namespace DataGatewayTests
