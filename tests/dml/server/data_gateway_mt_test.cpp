#include "dml/server/data_gateway.h"

#include "data_gateway_fixture.h"

#include <thread>

namespace DataGatewayMtTests {

using namespace ServerTest;

// The first report is held inside its store read, holding its passage. A second report reads
// at the same time only with concurrent reads; a write waits in both cases.
TEST(DataGatewayMtTest, ViewPassagesOrderReportsAndWrites) {
    for (bool concurrent : {true, false}) {
        GatewayFixture f(concurrent, true);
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

}  // namespace DataGatewayMtTests
