#include "dml/server/gateway/server_view.h"

#include "dml/server/gateway/server_view_fixture.h"

#include <future>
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

// A subscriber that holds the dispatcher's thread inside its first callback until released.
class BlockingSubscriber final : public Dml::NullSubscriptionReader {
public:
    using Dml::NullSubscriptionReader::OnSubjectCreated;
    void OnSubjectCreated(const Por::View::Unit&) override {
        if (Calls++ == 0) {
            Entered.set_value();
            Go.get_future().wait();
        }
    }
    std::atomic<int> Calls{0};
    std::promise<void> Entered;
    std::promise<void> Go;
};

// The caller lets go of its read while a delivery to it is in progress: the read and its
// endpoint live until that delivery has ended, and the read completes once.
TEST(ServerViewMtTest, ReadReleasedDuringItsDeliveryOutlivesTheDelivery) {
    SubscriptionFixture f(true);
    BlockingSubscriber subscriber;
    ResultHandler handler;
    std::shared_ptr<Async::Job> job = f.View->ReadNews(subscriber, handler);
    std::future<void> entered = subscriber.Entered.get_future();
    f.Publish(1);
    entered.wait();
    job.reset();
    subscriber.Go.set_value();
    ASSERT_TRUE(handler.Wait());
    EXPECT_EQ(*handler.Code(), 0u);
    EXPECT_EQ(subscriber.Calls.load(), 1);

    // The next read gets the next news.
    CountingSubscriber next;
    ResultHandler nextHandler;
    auto nextJob = f.View->ReadNews(next, nextHandler);
    f.Publish(2);
    ASSERT_TRUE(nextHandler.Wait());
    EXPECT_EQ(next.Created.load(), 1);
}

}  // namespace ServerViewMtTests
