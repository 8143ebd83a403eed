// Units under concurrency: the shared factory instance from many threads, and one unchanged
// tree read (compared, copied, walked) by several threads at once.
#include "por/utilities/unit_compare.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace PorTest;

TEST(UnitModelConcurrency, SharedFactoryAndReadersOfOneTree) {
    const UnitPtr shared = WithTrait(Comp("a", Arr(U32(1), Str(u"x")), "b", Dbl(2.5)), "k", Nil());
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto& factory = Por::Construction::InMemoryUnitFactory::Instance();
                UnitPtr copy = Por::Util::CopyUnit(*shared, factory);
                if (!Por::Util::UnitsEqual(*copy, *shared) || Por::Util::CompareUnits(*shared, *copy) != 0)
                    ++mismatches;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
