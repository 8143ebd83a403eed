#include "dml/server/server_view.h"

#include "server_view_fixture.h"

#include <thread>

namespace ServerViewMtTests {

using namespace ServerTest;

// A subscriber reads news while the dispatcher publishes on its own thread and the core
// disposes the view: every read completes, the last one with the canceled or the disposed
// error, and nothing reaches a detached reader.
TEST(ServerViewMtTest, ReadNewsRacingDisposeEndsCleanly) {
    for (int round = 0; round < 100; ++round) {
        SubscriptionFixture f(true);
        CountingSubscriber subscriber;
        std::thread publisher([&] {
            for (uint32_t n = 0; n < 10; ++n)
                f.Publish(n);
        });
        uint32_t last = 0;
        std::thread reader([&] {
            for (;;) {
                ResultHandler handler;
                auto job = f.View->ReadNews(subscriber, handler);
                ASSERT_TRUE(handler.Wait()) << "a read never completed";
                last = *handler.Code();
                if (last != 0)
                    return;
            }
        });
        Dml::Disposable* disposable = f.Manager.TakeOne();
        ASSERT_NE(disposable, nullptr);
        ResultHandler disposed;
        auto disposeJob = disposable->Dispose(disposed);
        ASSERT_TRUE(disposed.Wait());
        EXPECT_EQ(*disposed.Code(), 0u);
        reader.join();
        publisher.join();
        EXPECT_TRUE(last == 0xF90002 || last == Dml::DisposedObjectAccess) << std::hex << last;
        EXPECT_LE(subscriber.Created.load(), 10);
    }
}

}  // namespace ServerViewMtTests
