// Token records shared between threads: counted references taken and dropped concurrently,
// per-thread impersonation of one shared record, and deletion exactly once by whichever thread
// drops the last reference.
#include "security/security_client.h"
#include "security_token_test.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(SecurityConcurrency, LastReferenceDeletesTheRecordOnce) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> destroyed{0};
        Security::TokenObject* record = SecurityTest::MakeTrackedRecord(2, 0, &destroyed);
        std::vector<std::thread> threads;
        {
            Security::Token token(record);
            Security::ReleaseTokenReference(record);
            for (int i = 0; i < 8; ++i) {
                // Each thread gets its own copy and drops it when it likes.
                threads.emplace_back([copy = token] {
                    for (int j = 0; j < 200; ++j) {
                        Security::TokenSource source;
                        source.Assign(copy);
                        Security::Token again = source.GetToken();
                        Security::Impersonate(again);
                        if (Security::GetEffectiveToken(COMMON_LINE_TAG).GetRecord() !=
                            again.GetRecord())
                            ADD_FAILURE() << "effective token is not the impersonated one";
                        Security::ResetImpersonation();
                    }
                    // Leaves the thread impersonating: its slot drops the reference at exit.
                    Security::Impersonate(copy);
                });
            }
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(destroyed.load(), 1);
    }
}
