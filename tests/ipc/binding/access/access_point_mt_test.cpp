// The reconnecting access point under concurrent use: two threads that find it disconnected
// cause one reconnection, and both their jobs run over the inner access point it made.
#include "ipc/binding/access/access_point_test_util.h"
#include "ipc/binding/calls/routine.h"
#include "ipc/binding/calls/service_manager.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace AccessPointTest {
namespace {

using AccessPointTest::PacketHolder;
using AccessPointTest::PeerBinder;
using AccessPointTest::RecordingStatusHandler;

TEST(ReconnectingAccessPointMtTest, TwoThreadsOnADisconnectedAccessPointReconnectOnce) {
    PacketHolder holder;
    LoopbackPeer::AccessPointPeer peer;
    PeerBinder::Shared shared;
    shared.Peer = &peer;
    RecordingStatusHandler handler;
    Binding::ConnectionTarget target;
    target.Host = "127.0.0.1";
    target.Reconnect = true;
    target.ReconnectTimeout = 1000;
    std::unique_ptr<Binding::AccessPoint> accessPoint;
    ASSERT_TRUE(Binding::CreateReconnectingAccessPoint(33, target, accessPoint, &handler,
                                                       Common::Guid{}, PeerBinder::Factory(shared))
                    .IsSuccess());
    peer.Conversations.Link(0)->ShutdownWrite();
    ASSERT_TRUE(handler.WaitForDisconnected());

    std::latch start(2);
    std::vector<Common::Error> results(2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            unsigned int id = 0;
            auto request = ServiceManagement::CreateGetServiceIDRequest(id);
            std::unique_ptr<JobManagement::Job> job;
            start.arrive_and_wait();
            results[i] = accessPoint->CreateJob(request, job);
            if (results[i].IsSuccess())
                results[i] = job->Run(nullptr);
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_TRUE(result.IsSuccess()) << result.GetCode();
    EXPECT_EQ(shared.Binds, 2);
    EXPECT_EQ(handler.Get(handler.Connected), 2);
}

}  // namespace
}  // namespace AccessPointTest
