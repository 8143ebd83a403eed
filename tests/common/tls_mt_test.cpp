// Thread-local slots: values per thread, clean-up on Reset and in slot order when a thread ends.
#include "common/tls.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Clean-ups run on the ending threads while tests read the log from their own thread, so both
// sides take this lock.
std::mutex g_logGuard;
std::vector<std::string> g_cleaned;

// Reads the slot's value as a C string, so slots using this clean-up may hold only NUL-terminated
// text. A null here would be undefined behaviour.
void Record(void* value) {
    std::lock_guard<std::mutex> locked(g_logGuard);
    g_cleaned.push_back(static_cast<const char*>(value));
}

// Empties the log as it reads it, under one lock, so each call returns just what was cleaned since
// the last one. Tests call it first to drop entries left by earlier tests.
std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> locked(g_logGuard);
    return std::exchange(g_cleaned, {});
}

// Non-const arrays, because slots store plain void pointers. The slot checks compare addresses,
// not text.
char g_first[] = "first";
char g_second[] = "second";
char g_third[] = "third";
char g_initial[] = "initial";

TEST(TlsObjectMtTest, InitialValueBelongsToTheConstructingThreadOnly) {
    Common::TlsObject slot(nullptr, g_initial);
    EXPECT_EQ(slot.Get(), g_initial);
    std::thread([&] {
        EXPECT_EQ(slot.Get(), nullptr);
        EXPECT_TRUE(slot.Set(g_first));
        EXPECT_EQ(slot.Get(), g_first);
    }).join();
    EXPECT_EQ(slot.Get(), g_initial);
}

TEST(TlsObjectMtTest, SetReplacesWithoutCleanupAndResetCleansOnce) {
    TakeLog();
    Common::TlsObject slot(&Record);
    EXPECT_TRUE(slot.Set(g_first));
    EXPECT_TRUE(slot.Set(g_second));
    EXPECT_TRUE(TakeLog().empty()) << "the replaced value is not cleaned up";
    EXPECT_TRUE(slot.Reset());
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"second"}));
    EXPECT_EQ(slot.Get(), nullptr);
    EXPECT_TRUE(slot.Reset());  // nothing left: no clean-up
    EXPECT_TRUE(TakeLog().empty());
}

TEST(TlsObjectMtTest, EndingThreadCleansItsSlotsInSlotOrder) {
    TakeLog();
    // Made in this order, so their indices ascend in this order.
    Common::TlsObject a(&Record);
    // Holds the same text as b but has no clean-up, so "second" must turn up once in the log, from
    // b alone.
    Common::TlsObject withoutCleanup(nullptr);
    Common::TlsObject b(&Record);
    Common::TlsObject empty(&Record);
    Common::TlsObject c(&Record);
    a.Reset();  // the constructing thread's (null) values play no part
    std::thread([&] {
        // Set in another order than the slots were made.
        EXPECT_TRUE(c.Set(g_third));
        EXPECT_TRUE(a.Set(g_first));
        EXPECT_TRUE(withoutCleanup.Set(g_second));
        EXPECT_TRUE(b.Set(g_second));
        // A null value gets no clean-up call, so this slot adds no entry.
        EXPECT_TRUE(empty.Set(nullptr));
    }).join();
    // The join returns once the thread has ended, clean-ups included, so the log is complete.
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(TlsMtTest, KeysHoldOneValuePerThread) {
    uint32_t key = Common::Tls::Allocate(nullptr);
    ASSERT_NE(key, Common::Tls::OUT_OF_INDEXES);
    EXPECT_EQ(Common::Tls::GetValue(key), nullptr);
    EXPECT_TRUE(Common::Tls::SetValue(key, g_first));
    std::thread([&] {
        EXPECT_EQ(Common::Tls::GetValue(key), nullptr);
        EXPECT_TRUE(Common::Tls::SetValue(key, g_second));
        EXPECT_EQ(Common::Tls::GetValue(key), g_second);
    }).join();
    // The other thread's value under the same key has not touched this one.
    EXPECT_EQ(Common::Tls::GetValue(key), g_first);
    EXPECT_TRUE(Common::Tls::Free(key));
}

}  // namespace
