// Interning from several threads at once gives every thread the same entry; threads that intern
// new names while they read one shared decorated view all see the same units.
#include "por/unit/const_unit.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/view_decorator.h"
#include "por/unit/vocabulary_unit_factory.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each round starts a set of threads that intern the same two names at once, then compares the
// addresses of the names they got. Equal text would not be enough, because two separate entries
// could hold the same text.
TEST(VocabularyUnitFactoryThreads, NewNameInternedOnceFromManyThreads) {
    for (int round = 0; round < 20; ++round) {
        // A new vocabulary per round makes "MyOwnName" unknown again, so all the rounds exercise
        // the first insertion and not just the first of them.
        auto vocabulary = std::make_shared<Por::Construction::StringVocabulary>();
        Por::Construction::VocabularyUnitFactory factory(vocabulary);
        constexpr int Threads = 4;
        // Both vectors get their full size before a thread starts, and thread t writes only slots
        // 2 * t and 2 * t + 1 (t = 3 writes 6 and 7). The threads therefore share no slot and need
        // no lock here.
        std::vector<const Por::Title*> seen(Threads * 2, nullptr);
        std::vector<Por::Construction::PropertyPtr> kept(Threads * 2);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                // Threads spin until the last one has arrived, so that their calls overlap.
                // Without this the first could finish before the last is created.
                while (ready.load() < Threads) {
                }
                // A run-time name, and a fixed one read without the lock.
                kept[2 * t] = factory.CreateProperty(Por::Title(std::string("MyOwnName")),
                                                     factory.CreateNil());
                kept[2 * t + 1] = factory.CreateProperty(Por::Title(std::string("Status")),
                                                         factory.CreateInt32(t));
                // The address stays usable after the thread ends because the property it was read
                // from stays in kept.
                seen[2 * t] = &kept[2 * t]->GetName();
                seen[2 * t + 1] = &kept[2 * t + 1]->GetName();
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (int t = 1; t < Threads; ++t) {
            EXPECT_EQ(seen[2 * t], seen[0]);
            EXPECT_EQ(seen[2 * t + 1], seen[1]);
        }
        EXPECT_STREQ(seen[0]->GetText(), "MyOwnName");
        // The count is 1 although two names were interned: "Status" is a fixed name and does not
        // enter the growing table.
        EXPECT_EQ(vocabulary->GetGrowingSize(), 1u);
    }
}

TEST(VocabularyUnitFactoryThreads, NewNamesWhileReadingOneSharedView) {
    using namespace PorTest;
    auto vocabulary = std::make_shared<Por::Construction::StringVocabulary>();
    Por::Construction::VocabularyUnitFactory factory(vocabulary);
    const UnitPtr tree = WithTrait(
        Comp("List", Arr(WithTrait(Comp("x", I32(1)), "e", Nil()), Comp("x", I32(2))), "Name",
             WithTrait(Str(u"n"), "t", Nil()), "Sub", Comp("Deep", Comp("v", Str(u"w")))),
        "Is", Nil());
    const UnitPtr bare = Comp("List", Arr(Comp("x", I32(1)), Comp("x", I32(2))), "Name", Str(u"n"),
                              "Sub", Comp("Deep", Comp("v", Str(u"w"))));
    // One view read by every thread: the wrappers it hands out are made on first use by
    // whichever thread gets there first.
    const Por::View::RecursiveDecoration::UnitDecorator<Por::View::HideTraitsUnit> view(*tree);

    constexpr int Threads = 6;
    constexpr int Names = 300;
    std::atomic<int> ready{0};
    // Workers only count failures here. The main thread does the checking once, after the joins.
    std::atomic<int> mismatches{0};
    // One vector per thread, filled by that thread alone. The properties stay alive until their
    // name addresses are compared after the joins.
    std::vector<Por::Construction::PropertyPtr> kept[Threads];
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < Threads) {
            }
            const Por::ConstUnit handle(view);
            for (int i = 0; i < Names; ++i) {
                // Names of this thread only, and names every thread interns.
                const std::string own = "Own" + std::to_string(t) + "_" + std::to_string(i);
                const std::string common = "Common_" + std::to_string(i);
                kept[t].push_back(factory.CreateProperty(Por::Title(own), factory.CreateNil()));
                // The order of the two pushes matters: the own name lands at 2 * i and the common
                // one at 2 * i + 1, which is the index the final comparison reads. For i = 4 that
                // is 9.
                kept[t].push_back(factory.CreateProperty(Por::Title(common), factory.CreateNil()));
                // The view is read at i = 0, 10, ..., 290, which is 30 times per thread, in
                // between the insertions.
                if (i % 10 != 0)
                    continue;
                // Reads the view in three ways: a walk of the whole tree, lookups by path through
                // the handle, and a full copy.
                if (!Por::Util::UnitsEqual(view, *bare) ||
                    Por::Util::GetValue<Common::String>(handle.Child(".Sub.Deep.v")) != u"w" ||
                    handle.Child(".List.0").HasTraits() ||
                    !Por::Util::UnitsEqual(*Por::Util::CopyUnit(view, Factory()), *bare))
                    ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Every thread got the one entry of each common name.
    for (int t = 1; t < Threads; ++t)
        for (int i = 0; i < Names; ++i)
            EXPECT_EQ(&kept[t][2 * i + 1]->GetName(), &kept[0][2 * i + 1]->GetName());
    // Own names count once per thread and common names once in total: 6 * 300 + 300 = 2100. A
    // duplicated common entry would raise the sum.
    EXPECT_EQ(vocabulary->GetGrowingSize(), static_cast<size_t>(Threads * Names + Names));
}

}  // namespace
