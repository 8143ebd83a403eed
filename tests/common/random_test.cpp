// Random bytes from the kernel, and what happens when the random device cannot be used.
#include "common/random.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(Random, FillsOrdinaryAndStrongRequests) {
    for (bool strong : {false, true}) {
        std::vector<uint8_t> a(4096, 0), b(4096, 0);
        ASSERT_TRUE(Common::GetRandomBytes(a.data(), static_cast<uint32_t>(a.size()), strong));
        ASSERT_TRUE(Common::GetRandomBytes(b.data(), static_cast<uint32_t>(b.size()), strong));
        // Two equal 4096-byte results would mean a repeated sequence or buffers left at zero; by
        // chance this practically cannot happen.
        EXPECT_NE(a, b);
        // Every byte value shows up in 4096 random bytes (a missing one has odds near 1e-7).
        std::vector<bool> values(256, false);
        for (uint8_t v : a)
            values[v] = true;
        EXPECT_EQ(std::count(values.begin(), values.end(), true), 256) << strong;
    }
    // A request for zero bytes succeeds even with a null buffer.
    EXPECT_TRUE(Common::GetRandomBytes(nullptr, 0, false));
}

TEST(Random, DeviceReadsFillTheBuffer) {
    std::vector<uint8_t> bytes(1000, 0);
    ASSERT_TRUE(Common::Detail::GetRandomBytesFromDevice("/dev/urandom", bytes.data(), 1000,
                                                         false));
    // About 4 of 1000 random bytes are zero by chance (1000 / 256), so the bound of 900 has ample
    // room, yet a read that stopped halfway would leave some 500 zeros and fail.
    EXPECT_GT(std::count_if(bytes.begin(), bytes.end(), [](uint8_t v) { return v != 0; }), 900);
}

TEST(Random, UnusableDeviceFallsBackForOrdinaryRequestsOnly) {
    TestSupport::ExpectAssertions();
    std::vector<uint8_t> a(256, 0), b(256, 0);
    EXPECT_TRUE(Common::Detail::GetRandomBytesFromDevice("/nonexistent/urandom", a.data(), 256,
                                                         false));
    EXPECT_TRUE(Common::Detail::GetRandomBytesFromDevice("/nonexistent/urandom", b.data(), 256,
                                                         false));
    // Two fallback calls in a row must differ, so the fallback may not restart from the same state
    // on each call.
    EXPECT_NE(a, b);
    EXPECT_GT(std::count_if(a.begin(), a.end(), [](uint8_t v) { return v != 0; }), 200);

    // The 0xEE filling reveals any write: a strong request that fails must return false and leave
    // the buffer as it was, never filling it with fallback bytes.
    std::vector<uint8_t> strong(16, 0xEE);
    EXPECT_FALSE(Common::Detail::GetRandomBytesFromDevice("/nonexistent/random", strong.data(),
                                                          16, true));
    EXPECT_EQ(strong, std::vector<uint8_t>(16, 0xEE));

    // A device that opens but gives nothing (end of file) is a read failure.
    std::vector<uint8_t> c(8, 0);
    EXPECT_TRUE(Common::Detail::GetRandomBytesFromDevice("/dev/null", c.data(), 8, false));
    EXPECT_FALSE(Common::Detail::GetRandomBytesFromDevice("/dev/null", c.data(), 8, true));

    // The log is read after all the calls, because the counts below cover the whole test.
    const std::string log = TestSupport::AssertionLog();
    const std::string open = "Assertion failed: !\"Can't open random device\", file ";
    const std::string read = "Assertion failed: !\"Can't read from random device\", file ";
    size_t opens = 0, reads = 0;
    // Searching on from at + 1 steps past the match just found; starting at the same position
    // would find it forever.
    for (size_t at = log.find(open); at != std::string::npos; at = log.find(open, at + 1))
        ++opens;
    for (size_t at = log.find(read); at != std::string::npos; at = log.find(read, at + 1))
        ++reads;
    // Three opens fail: the two ordinary requests for a and b, and the strong one.
    EXPECT_EQ(opens, 3u) << log;
    // Both /dev/null requests fail in reading, the ordinary one too, although it then succeeds
    // through the fallback.
    EXPECT_EQ(reads, 2u) << log;
}

}  // namespace
