#include "dml/store/decorated_object_store.h"
#include "dml/store/pass_through_object_store.h"
#include "dml/store/service_context_store.h"
#include "por/unit/const_unit.h"
#include "store_test_support.h"

#include <algorithm>
#include <thread>

namespace TimeStampMtTest {

using namespace StoreTest;

// Eight threads, each with its own transaction of one store, create objects at once: every
// stamp is issued once, and each thread sees its own stamps increase.
TEST(TimeStampStoreMtTest, ConcurrentCreatesGetDistinctIncreasingStamps) {
    constexpr int Threads = 8;
    constexpr int Creates = 200;
    // The pass-through store keeps nothing, so any number of threads may write through it.
    auto store = Dml::CreateDecoratedObjectStore(std::make_unique<Dml::ServiceContextObjectStore>(
        std::make_unique<Dml::PassThroughObjectStore>()));

    std::vector<std::vector<int64_t>> stamps(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
            ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
            for (int i = 0; i < Creates; ++i) {
                const Por::Unit object = Object(static_cast<uint32_t>(1 + t), u"x");
                ASSERT_TRUE(transaction->CreateObject(object, nullptr).IsSuccess());
                stamps[t].push_back(Por::Util::GetValue<int64_t>(
                    object.GetProperty(Por::Title("DmlTimeStamp"))));
            }
            ASSERT_TRUE(transaction->Commit().IsSuccess());
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::vector<int64_t> all;
    for (const std::vector<int64_t>& own : stamps) {
        EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
        EXPECT_EQ(std::adjacent_find(own.begin(), own.end()), own.end());
        all.insert(all.end(), own.begin(), own.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(Threads * Creates));
    EXPECT_EQ(all.front(), 1);
    EXPECT_EQ(all.back(), Threads * Creates);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace TimeStampMtTest
