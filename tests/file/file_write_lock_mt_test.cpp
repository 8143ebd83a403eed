// File write locks between threads of one process: a second lock waits, and opening the lock
// file again through another handle does not release the lock a thread holds.
#include "file/file_write_lock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using FileUtils::FileLockHandle;
using FileUtils::FileWriteLock;

TEST(FileWriteLockMt, HoldsAgainstOtherThreads) {
    TestSupport::TempDir dir;
    const Common::String path = Common::FromUtf8(dir.File("threads.lock"));
    FileLockHandle handle(path);
    auto held = std::make_unique<FileWriteLock>(handle);

    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        FileLockHandle own(path);
        FileWriteLock lock(own);
        acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(acquired);
    // Another handle opens and closes the lock file; the held lock survives that.
    {
        FileLockHandle another(path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(acquired);

    held.reset();
    waiter.join();
    EXPECT_TRUE(acquired);
}

}  // namespace
