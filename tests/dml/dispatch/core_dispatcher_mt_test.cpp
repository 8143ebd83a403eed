// Registration, removal and lookup of cores from several threads at once: ids stay unique, the
// map stays whole and lookups never see a half-registered core.
#include "dml/dispatch/core_dispatcher.h"
#include "dml/dispatch/core_matcher.h"

#include "dispatch_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using namespace DispatchTest;

// Three writers each register four in-memory cores and remove every second one, while a reader
// keeps looking up cores and listing configurations until the writers are done. The results are
// checked after all threads have been joined, so the collected ids need no lock.
TEST(CoreDispatcherMtTest, RegistrationsLookupsAndRemovalsRunSideBySide) {
    TestSupport::TempDir dir;
    auto scoped = Open("sqlite-v2://" + dir.File("base.db3"));
    Dml::CoreDispatcher& dispatcher = scoped->GetDispatcher();
    constexpr int Threads = 3;
    constexpr int PerThread = 4;
    // Sized before the threads start, so the outer vector never moves and each writer appends to
    // its own list.
    std::vector<std::vector<uint32_t>> ids(Threads);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        const auto none = Dml::CreateCoreMatcher(Por::ConstUnit());
        while (!done) {
            EXPECT_EQ(dispatcher.GetCore(none)->Id, 0u);
            for (const auto& config : dispatcher.GetCoreConfigs())
                EXPECT_TRUE(config);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                auto config = std::make_shared<Dml::CoreConfig>();
                config->ConnectionString = u"in-memory://";
                ids[t].push_back(dispatcher.Register(config, u""));
                if (i % 2 == 1)
                    dispatcher.UnregisterCore(ids[t].back());
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    done = true;
    reader.join();
    std::set<uint32_t> unique;
    for (const auto& list : ids)
        unique.insert(list.begin(), list.end());
    // Removed cores count as well: all 12 ids must differ, so none is handed out again.
    EXPECT_EQ(unique.size(), size_t(Threads * PerThread));
    EXPECT_EQ(unique.count(0), 0u);
    // Half of the 12 registrations remain, giving 2 + 6 = 8. The formula needs an even PerThread.
    EXPECT_EQ(dispatcher.GetCoreConfigs().size(), size_t(2 + Threads * PerThread / 2));
}

}  // namespace
