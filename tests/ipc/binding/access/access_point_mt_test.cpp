// Access points under concurrent use: two threads that find a reconnecting access point
// disconnected cause one reconnection, and both their jobs run over the inner access point it
// made; an access point let go of while the receive thread tells its handler of the lost
// connection waits for that notice to end, so that its handler may go right after it.
#include "ipc/binding/access/access_point_test_util.h"
#include "ipc/binding/calls/routine.h"
#include "ipc/binding/calls/service_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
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

// A handler whose disconnection notice holds the receive thread until the test lets it go.
class HoldingStatusHandler final : public Binding::AccessPoint::StatusHandler {
public:
    void OnConnected(Binding::AccessPoint&) override {}
    void OnDisconnected(Binding::AccessPoint&) override {
        std::unique_lock<std::mutex> held(Lock);
        Entered = true;
        Changed.notify_all();
        Changed.wait(held, [&] { return Released; });
        GoneWhileTelling = Gone;
    }
    void OnConnectionError(Binding::AccessPoint&, const Common::Error&) override {}
    Binding::CredentialsProvider* GetCredentialsProvider() override { return nullptr; }
    Binding::SecurityContext* GetSecurityContext() override { return nullptr; }

    std::mutex Lock;
    std::condition_variable Changed;
    bool Entered = false;
    bool Released = false;
    bool Gone = false;
    bool GoneWhileTelling = false;
};

TEST(AccessPointMtTest, LettingGoWaitsForTheDisconnectionNoticeInFlight) {
    struct Case {
        const char* Name;
        bool Reconnecting;
    };
    for (const Case& c : {Case{"a plain access point", false},
                          Case{"a reconnecting access point", true}}) {
        SCOPED_TRACE(c.Name);
        PacketHolder holder;
        LoopbackPeer::AccessPointPeer peer;
        PeerBinder::Shared shared;
        shared.Peer = &peer;
        HoldingStatusHandler handler;
        std::unique_ptr<Binding::AccessPoint> accessPoint;
        if (c.Reconnecting) {
            Binding::ConnectionTarget target;
            target.Host = "127.0.0.1";
            ASSERT_TRUE(Binding::CreateReconnectingAccessPoint(33, target, accessPoint, &handler,
                                                               Common::Guid{},
                                                               PeerBinder::Factory(shared))
                            .IsSuccess());
        } else {
            Binding::CreateAccessPoint(33, nullptr, peer.MakeConnector(shared.State), &handler,
                                       accessPoint);
        }
        peer.Conversations.Link(0)->ShutdownWrite();
        {
            std::unique_lock<std::mutex> held(handler.Lock);
            handler.Changed.wait(held, [&] { return handler.Entered; });
        }
        std::thread letGo([&] {
            accessPoint.reset();
            std::lock_guard<std::mutex> held(handler.Lock);
            handler.Gone = true;
            handler.Changed.notify_all();
        });
        {
            // Letting go must not end while the notice runs; given time to end wrongly, it does
            // so well within this bound.
            std::unique_lock<std::mutex> held(handler.Lock);
            handler.Changed.wait_for(held, std::chrono::milliseconds(500),
                                     [&] { return handler.Gone; });
            handler.Released = true;
            handler.Changed.notify_all();
        }
        letGo.join();
        EXPECT_FALSE(handler.GoneWhileTelling);
        EXPECT_TRUE(handler.Gone);
    }
}

}  // namespace
}  // namespace AccessPointTest
