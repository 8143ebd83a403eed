#include "file/posix_dir.h"
#include "file/system_time.h"

#include "file_test_util.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace FileTest;
using namespace std::chrono_literals;

namespace {

// Counts its calls; the test waits for them.
class Counter : public dir_notification {
public:
    explicit Counter(std::atomic<bool>* destroyed = nullptr) : Destroyed(destroyed) {}
    ~Counter() override {
        if (Destroyed)
            *Destroyed = true;
    }
    void OnChange(i_dir* changed) override {
        std::lock_guard<std::mutex> lock(Guard);
        ++Calls;
        Path = changed->GetFullPath() ? Common::ToUtf8(changed->GetFullPath()) : "";
        if (ResumeInside)
            changed->ResumeNotification();
        Changed.notify_all();
    }
    // True when the count reached n within the time.
    bool WaitFor(int n, std::chrono::milliseconds time) {
        std::unique_lock<std::mutex> lock(Guard);
        return Changed.wait_for(lock, time, [&] { return Calls >= n; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(Guard);
        return Calls;
    }
    std::string LastPath() {
        std::lock_guard<std::mutex> lock(Guard);
        return Path;
    }

    bool ResumeInside = false;

private:
    std::mutex Guard;
    std::condition_variable Changed;
    int Calls = 0;
    std::string Path;
    std::atomic<bool>* Destroyed;
};

class DirNotificationTest : public TestSupport::TempDirTest {};

// The first poll comes right after the watch is queued; changes after it are reported.
constexpr auto FirstPoll = 300ms;
// Long enough for any poll on a loaded machine.
constexpr auto Reported = 30s;

// Changes the directory (an entry made and removed again) until the counter reaches the count.
// A change made before the watch's first poll only becomes the state it compares with, and when
// that poll comes cannot be seen from outside: a loaded machine may delay it past any sleep.
bool ChangeUntilReported(Counter& counter, int calls, const std::string& dir) {
    const auto end = std::chrono::steady_clock::now() + Reported;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const std::string entry = dir + "/probe" + std::to_string(i);
        const int fd = ::open(entry.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0)
            ::close(fd);
        ::unlink(entry.c_str());
        if (counter.WaitFor(calls, 2s))
            return true;
    }
    return false;
}

TEST_F(DirNotificationTest, OneCallPerChangeUntilResumed) {
    Dir.Write("existing", "a");
    auto* counter = new Counter;
    {
        posix_dir dir(Dir.Path());
        dir.EnableNotification(counter);
        ASSERT_TRUE(dir.TakeLastError().IsSuccess());
        std::this_thread::sleep_for(FirstPoll);

        // Writing into a file of the directory does not change the directory.
        Dir.Write("existing", "changed content");
        std::this_thread::sleep_for(1300ms);
        EXPECT_EQ(counter->Count(), 0);

        ASSERT_TRUE(ChangeUntilReported(*counter, 1, Dir.Path()));
        EXPECT_EQ(counter->LastPath(), Dir.Path() + "/");

        // The watch rests: nothing more, whatever changes.
        Dir.Write("another", "x");
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(counter->Count(), 1);

        // Resumed, it compares with the state it saw last, so the changes meanwhile count.
        dir.ResumeNotification();
        Dir.Write("third", "x");
        EXPECT_TRUE(counter->WaitFor(2, Reported));
        dir.EnableNotification(nullptr);
    }
    counter->Release();
}

TEST_F(DirNotificationTest, RemovingAndRecreatingTheDirectoryAreChanges) {
    const std::string path = Dir.File("watched");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    auto* counter = new Counter;
    counter->ResumeInside = true;  // the temporary directory shares the watch
    auto dir = std::make_unique<posix_dir>(path);
    dir->EnableNotification(counter);
    counter->Release();  // the watch holds its own reference
    ASSERT_TRUE(ChangeUntilReported(*counter, 1, path));
    // A probe made after the poll that reported may still be reported once more.
    const int reported = counter->Count();
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    ASSERT_TRUE(counter->WaitFor(reported + 1, Reported));
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    ASSERT_TRUE(counter->WaitFor(reported + 2, Reported));
    dir.reset();  // drops the watch and the last reference
}

TEST_F(DirNotificationTest, ReplacingOrDroppingTheCallback) {
    std::atomic<bool> firstGone{false};
    std::atomic<bool> secondGone{false};
    auto* first = new Counter(&firstGone);
    auto* second = new Counter(&secondGone);
    posix_dir dir(Dir.Path());
    dir.EnableNotification(nullptr);  // no watch: nothing to do
    EXPECT_TRUE(dir.TakeLastError().IsSuccess());
    dir.EnableNotification(first);
    first->Release();
    EXPECT_FALSE(firstGone);
    dir.EnableNotification(second);
    second->Release();
    EXPECT_TRUE(firstGone);
    EXPECT_TRUE(ChangeUntilReported(*second, 1, Dir.Path()));
    dir.EnableNotification(nullptr);
    // The polling thread lets go of its own reference just after the call returns.
    const auto end = std::chrono::steady_clock::now() + Reported;
    while (!secondGone && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(secondGone);
}

TEST_F(DirNotificationTest, ManyWatchesArePolledInTurn) {
    std::vector<std::unique_ptr<posix_dir>> dirs;
    auto* counter = new Counter;
    for (int i = 0; i < 20; ++i) {
        const std::string path = Dir.File("d" + std::to_string(i));
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        dirs.push_back(std::make_unique<posix_dir>(path));
        dirs.back()->EnableNotification(counter);
    }
    counter->Release();
    std::this_thread::sleep_for(2500ms);  // every watch polled once, most likely
    EXPECT_TRUE(ChangeUntilReported(*counter, 1, Dir.File("d7")));
    dirs.clear();
}

TEST(SystemTimeTest, CurrentTimeAndZoneBias) {
    // Bracketed by whole seconds read just before and after, however long the calls take.
    const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
    const int64_t now = GetCurrentTimeMs();
    const int64_t after = static_cast<int64_t>(std::time(nullptr)) * 1000 + 1000;
    EXPECT_GE(now, before - 50);
    EXPECT_LT(now, after + 50);
    const struct {
        const char* Zone;
        int64_t Bias;
    } zones[] = {{"EST5", 5 * 3600000}, {"XXX-2", -2 * 3600000}, {"UTC0", 0}};
    for (const auto& z : zones) {
        auto result = TestSupport::RunInChild(
            [&] {
                ::tzset();
                return GetTimeZoneBiasMs() == z.Bias ? 0 : 1;
            },
            {{"TZ", z.Zone}});
        EXPECT_EQ(result.ExitCode, 0) << z.Zone;
    }
}

}  // namespace
