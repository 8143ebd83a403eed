#include "dml/server/gateway/data_gateway.h"

#include "dml/server/gateway/data_gateway_fixture.h"

#include <thread>

namespace DataGatewayMtTests {

using namespace ServerTest;

class DataGatewayMtTest : public StoreKindTest {};
INSTANTIATE_TEST_SUITE_P(Stores, DataGatewayMtTest,
                         ::testing::Values(StoreKind::InMemory, StoreKind::SqliteV2),
                         StoreKindName);

// The first report is held inside its store read, holding its passage. A second report reads
// at the same time only with concurrent reads; a write waits in both cases.
TEST_P(DataGatewayMtTest, ViewPassagesOrderReportsAndWrites) {
    for (bool concurrent : {true, false}) {
        GatewayFixture f(GetParam(), concurrent, true);
        f.Control.HoldFirstRead = true;
        auto firstReader = std::make_shared<DumpingReportReader>();
        ResultHandler first;
        std::shared_ptr<Async::Job> firstJob;
        std::thread holder([&] { firstJob = f.Report(firstReader, first); });
        ASSERT_TRUE(f.Control.WaitEntered());

        auto secondReader = std::make_shared<DumpingReportReader>();
        ResultHandler second;
        auto secondJob = f.Report(secondReader, second);
        EXPECT_EQ(second.Code().has_value(), concurrent) << concurrent;

        ResultHandler written;
        auto writeJob = f.Gateway->Register(ObjectUnit(1), written);
        EXPECT_FALSE(written.Code().has_value()) << concurrent;

        f.Control.Release();
        holder.join();
        ASSERT_TRUE(first.Wait() && second.Wait() && written.Wait());
        EXPECT_EQ(first.Code(), 0u);
        EXPECT_EQ(second.Code(), 0u);
        EXPECT_EQ(written.Code(), 0u);
        EXPECT_TRUE(firstReader->Received().empty());
    }
}

// A write that queued while a subscription read its snapshot commits after the subscription's
// queue is registered: it is in the news, not in the snapshot, and not lost.
TEST_P(DataGatewayMtTest, AWriteDuringSubscriptionSetUpReachesTheNews) {
    GatewayFixture f(GetParam(), false, true);
    ResultHandler before;
    f.Gateway->Register(ObjectUnit(1), before);
    ASSERT_EQ(before.Code(), 0u);

    f.Control.HoldFirstRead = true;
    auto snapshot = std::make_shared<DumpingReportReader>();
    std::unique_ptr<Dml::Subscription> subscription;
    ResultHandler subscribed;
    std::shared_ptr<Async::Job> setUp;
    std::thread holder([&] { setUp = f.Subscribe(snapshot, subscription, subscribed); });
    ASSERT_TRUE(f.Control.WaitEntered());
    ResultHandler written;
    auto writeJob = f.Gateway->Register(ObjectUnit(2), written);
    EXPECT_FALSE(written.Code().has_value());
    f.Control.Release();
    holder.join();
    ASSERT_TRUE(subscribed.Wait() && written.Wait());
    ASSERT_EQ(written.Code(), 0u);
    EXPECT_EQ(snapshot->Received(), std::vector<std::string>{DumpUnit(ObjectUnit(1).GetUnit())});

    CountingSubscriber news;
    ResultHandler read;
    auto reading = subscription->ReadNews(news, read);
    ASSERT_TRUE(read.Wait());  // the dispatcher's thread may still be delivering
    EXPECT_EQ(read.Code(), 0u);
    EXPECT_EQ(news.Created.load(), 1);
}

}  // namespace DataGatewayMtTests
