/*
 * Checks an instance holder that creates its object on the first Get and returns that same object
 * afterwards. Two atomic counters track how many objects were made and how many still live, which
 * shows whether a surplus object from a race is destroyed. The second test runs creation through a
 * throw, a null and a success.
 */
#include "por/unit/static_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

namespace {

std::atomic<int> Created{0};
std::atomic<int> Alive{0};

class Counted final : public Por::Util::StaticInstance::Object {
public:
    Counted() {
        ++Created;
        ++Alive;
    }
    ~Counted() override { --Alive; }
};

}  // namespace

TEST(StaticInstance, ThreadsRacingOnAFreshInstanceGetOneObject) {
    for (int round = 0; round < 50; ++round) {
        // Alive is not reset: every round must bring it back to zero by itself.
        Created = 0;
        {
            // Holds both threads until each has arrived, so their Get calls start close together.
            std::latch start(2);
            Por::Util::StaticInstance instance([] { return std::make_unique<Counted>(); });
            Por::Util::StaticInstance::Object* seen[2] = {nullptr, nullptr};
            auto take = [&](int index) {
                start.arrive_and_wait();
                seen[index] = instance.Get();
            };
            std::thread a(take, 0), b(take, 1);
            a.join();
            b.join();
            ASSERT_NE(seen[0], nullptr);
            EXPECT_EQ(seen[0], seen[1]);
            EXPECT_EQ(Alive.load(), 1) << "the losers' objects are destroyed at once";
            EXPECT_EQ(instance.Get(), seen[0]);
            // If both threads create, Created is 2 while Alive is 1; if one comes late, both are
            // 1.
            EXPECT_LE(Created.load(), 2);
        }
        EXPECT_EQ(Alive.load(), 0) << "the instance goes with its holder";
    }
}

TEST(StaticInstance, FailedCreationInstallsNothing) {
    int calls = 0;
    Por::Util::StaticInstance instance([&]() -> std::unique_ptr<Por::Util::StaticInstance::Object> {
        // Call 1 throws, call 2 returns null and call 3 delivers; the fourth Get must reuse that
        // object, so calls stays at 3.
        if (++calls == 1)
            throw std::runtime_error("first");
        if (calls == 2)
            return nullptr;
        return std::make_unique<Counted>();
    });
    EXPECT_THROW(instance.Get(), std::runtime_error);
    EXPECT_EQ(instance.Get(), nullptr);
    Por::Util::StaticInstance::Object* object = instance.Get();
    EXPECT_NE(object, nullptr);
    EXPECT_EQ(instance.Get(), object);
    EXPECT_EQ(calls, 3);
}
