// Interning from several threads at once gives every thread the same entry.
#include "por/vocabulary_unit_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(VocabularyUnitFactoryThreads, NewNameInternedOnceFromManyThreads) {
    // A name is new to a vocabulary only once, so each round needs its own vocabulary to set up
    // the race again.
    for (int round = 0; round < 20; ++round) {
        auto vocabulary = std::make_shared<Por::Construction::StringVocabulary>();
        Por::Construction::VocabularyUnitFactory factory(vocabulary);
        constexpr int kThreads = 4;
        // Thread t writes only slots 2t and 2t+1. The vectors have their full size beforehand, so
        // the writes need no lock.
        std::vector<const Por::Title*> seen(kThreads * 2, nullptr);
        // Holds on to the properties, since seen stores addresses of names reached through them.
        std::vector<Por::Construction::PropertyPtr> kept(kThreads * 2);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it while the thread runs.
            threads.emplace_back([&, t] {
                ++ready;
                // Each thread spins until all four have arrived, so that the CreateProperty calls
                // overlap.
                while (ready.load() < kThreads) {
                }
                // A run-time name, and a fixed one read without the lock.
                kept[2 * t] = factory.CreateProperty(Por::Title(std::string("MyOwnName")),
                                                     factory.CreateNil());
                kept[2 * t + 1] = factory.CreateProperty(Por::Title(std::string("Status")),
                                                         factory.CreateInt32(t));
                seen[2 * t] = &kept[2 * t]->GetName();
                seen[2 * t + 1] = &kept[2 * t + 1]->GetName();
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (int t = 1; t < kThreads; ++t) {
            EXPECT_EQ(seen[2 * t], seen[0]);
            EXPECT_EQ(seen[2 * t + 1], seen[1]);
        }
        EXPECT_STREQ(seen[0]->GetText(), "MyOwnName");
        // Four threads added a single entry: "MyOwnName" once, and "Status" not at all.
        EXPECT_EQ(vocabulary->GetGrowingSize(), 1u);
    }
}

}  // namespace
