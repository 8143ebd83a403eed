/*
 * Races three reporting threads against a dispose-all, then checks the books once the threads have
 * joined. Each result code falls into one of three tallies, which are compared with the number of
 * requests sent and with the inner office's own call count.
 */
#include "dml/server/core/disposable_front_ends.h"

#include "dml/server/core/front_end_fixture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace ServerTest;

// Requests on several threads while the registry disposes the front end: each sees either the
// live office or the disposed one, never a torn reference.
TEST(DisposableFrontEndMtTest, DisposeRacesRequests) {
    for (int round = 0; round < 20; ++round) {
        Dml::DisposeRegistry registry;
        auto inner = std::make_shared<CountingPostOffice>();
        auto office = Dml::CreateDisposablePostOffice(registry, inner);
        std::atomic<int> live{0}, disposed{0}, other{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    SyncResult result;
                    auto job = office->Report(Core::EntryPoint(), PatternSpec(),
                                              std::make_shared<DumpingReportReader>(), result);
                    // The code can be read straight after Report because the counting office
                    // completes the handler inside the call.
                    const uint32_t code = result.Result.GetCode();
                    (code == 0 ? live : code == Dml::DisposedObjectAccess ? disposed : other)++;
                }
            });
        EXPECT_EQ(registry.DisposeAllAndWait().GetCode(), 0u);
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(other.load(), 0);
        // 3 threads times 50 requests make 150, so no request may end without a code.
        EXPECT_EQ(live.load() + disposed.load(), 150);
        // A refused request must not have reached the inner office, so its count matches the live
        // tally alone.
        EXPECT_EQ(inner->Calls.load(), live.load());
    }
}

}  // namespace
