/*
 * Eight threads each make 200 rounds of one cached account lookup and one code-page conversion,
 * and compare the answers with an account entry read beforehand and a fixed text. Mismatches go
 * into an atomic counter, which is read only once every thread has been joined.
 */
#include "common/cp850.h"
#include "common/posix_support.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The user cache and the code-page converter are process-wide; callers on many threads must
// all get whole answers.
TEST(SharedConverters, ConcurrentCallersGetWholeAnswers) {
    const uint32_t uid = getuid();
    Common::PasswdEntry expected;
    const bool found = Common::GetPasswdEntry(uid, expected);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                Common::PasswdEntry entry;
                // The last argument forces a refresh in staggered rounds: thread 0 at i = 0, 17,
                // 34, thread 1 at i = 16, 33. Refreshes therefore overlap other threads' cached
                // reads.
                if (Common::GetCachedPasswdEntry(uid, entry, (i + t) % 17 == 0) != found ||
                    entry.name != expected.name || entry.home != expected.home)
                    ++wrong;
                Common::String text;
                // The length counts bytes: G, r, 0x81, 0xE1, a blank and 0x9C make 6.
                if (!Common::Cp850ToText16(text, "Gr\x81\xe1 \x9c", 6) ||
                    text != u"Gr\u00fc\u00df \u00a3")
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
