#include "common/password_callback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace {

int First(i_dir*, const Common::String&) { return 1; }
int Second(i_dir*, const Common::String&) { return 2; }

uint64_t Word(Common::PasswordCallback callback) { return reinterpret_cast<uintptr_t>(callback); }

constexpr uint64_t NoOwnSetting = ~uint64_t{0};

// Runs the body on a new thread, which starts without a setting of its own.
template <typename Body>
void OnNewThread(Body&& body) {
    std::thread thread(std::forward<Body>(body));
    thread.join();
}

// Each test leaves the process-wide setting as it found it.
class PasswordCallback : public ::testing::Test {
protected:
    void SetUp() override { Saved = Common::SetPasswordCallback(0, true); }
    void TearDown() override { Common::SetPasswordCallback(Saved, true); }
    uint64_t Saved = 0;
};

TEST_F(PasswordCallback, NothingInstalledGivesZero) {
    OnNewThread([] { EXPECT_EQ(Common::GetPasswordCallback(), 0u); });
}

TEST_F(PasswordCallback, ThreadSettingWinsOverTheProcessWideOne) {
    EXPECT_EQ(Common::SetPasswordCallback(Word(First), true), 0u);
    OnNewThread([] {
        EXPECT_EQ(Common::GetPasswordCallback(), Word(First));
        // An explicit "none" for this thread hides the process-wide callback here only.
        EXPECT_EQ(Common::SetPasswordCallback(0, false), NoOwnSetting);
        EXPECT_EQ(Common::GetPasswordCallback(), 0u);
        OnNewThread([] { EXPECT_EQ(Common::GetPasswordCallback(), Word(First)); });
        // Replacing an explicit "none" answers 0.
        EXPECT_EQ(Common::SetPasswordCallback(Word(Second), false), 0u);
        EXPECT_EQ(Common::GetPasswordCallback(), Word(Second));
    });
}

TEST_F(PasswordCallback, HandingBackThePreviousValueRemovesTheThreadSetting) {
    Common::SetPasswordCallback(Word(First), true);
    OnNewThread([] {
        const uint64_t previous = Common::SetPasswordCallback(Word(Second), false);
        EXPECT_EQ(previous, NoOwnSetting);
        EXPECT_EQ(Common::GetPasswordCallback(), Word(Second));
        EXPECT_EQ(Common::SetPasswordCallback(previous, false), Word(Second));
        EXPECT_EQ(Common::GetPasswordCallback(), Word(First));
    });
}

TEST_F(PasswordCallback, ProcessWideChangeKeepsThreadSettings) {
    Common::SetPasswordCallback(Word(First), true);
    OnNewThread([] {
        Common::SetPasswordCallback(Word(Second), false);
        EXPECT_EQ(Common::SetPasswordCallback(0, true), Word(First));
        EXPECT_EQ(Common::GetPasswordCallback(), Word(Second));
        OnNewThread([] { EXPECT_EQ(Common::GetPasswordCallback(), 0u); });
    });
}

// Threads switching their own settings while another thread swaps the process-wide one: each
// thread keeps seeing exactly its own setting.
TEST_F(PasswordCallback, ThreadsDoNotSeeEachOthersSettings) {
    std::thread swapper([] {
        for (int i = 0; i < 2000; ++i)
            Common::SetPasswordCallback(i % 2 ? Word(First) : 0, true);
    });
    std::thread threads[4];
    for (int t = 0; t < 4; ++t)
        threads[t] = std::thread([t] {
            const uint64_t own = t % 2 ? Word(Second) : 0;
            Common::SetPasswordCallback(own, false);
            for (int i = 0; i < 2000; ++i) ASSERT_EQ(Common::GetPasswordCallback(), own);
        });
    for (std::thread& thread : threads) thread.join();
    swapper.join();
}

}  // namespace
