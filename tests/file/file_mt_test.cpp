/*
 * Exercises name conversion, shared identifier records and file locks from several threads of one
 * process. Failures inside the conversion threads are counted in an atomic and checked after the
 * joins.
 */
#include "file/file_identifier.h"
#include "file/file_name.h"
#include "file/posix_dir.h"
#include "file_test_util.h"
#include "support/temp_dir.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace FileTest;

namespace {

TEST(FileNameConverterMt, ConvertsOnManyThreadsAtOnce) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 300; ++i) {
                // The numbers t * 1000 + i never overlap between threads, since i stays below 300.
                // 0xFF cannot occur in UTF-8, so each name takes the escape path as well as the
                // ordinary one.
                std::string bytes = "n" + std::to_string(t * 1000 + i) + "\xFF\xC3\xA9";
                Common::String text = FileNameToText16(bytes.c_str());
                if (Text16ToFileName(text.c_str()) != bytes)
                    ++failures;
                if (Text16ToFileName(u"ascii-only") != "ascii-only")
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(FileIdentifierMt, ClonesMayBeReleasedOnAnyThread) {
    auto original = std::make_unique<the_identifier>(u"entry", "entry", 6);
    std::vector<std::unique_ptr<file_identifier>> clones;
    for (int i = 0; i < 64; ++i)
        clones.push_back(Own(original->Clone()));
    // From here on only the clones can keep the shared record alive.
    original.reset();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &clones] {
            // Thread t handles t, t + 4, t + 8 and so on, 16 clones each, so no two threads touch
            // the same pointer.
            for (size_t i = static_cast<size_t>(t); i < clones.size(); i += 4) {
                auto again = Own(clones[i]->Clone());
                clones[i].reset();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

// The record locks of files belong to the open file, so they hold between threads too.
TEST(FileLockMt, ExclusiveLockWaitsForAnotherThreadOfThisProcess) {
    TestSupport::TempDir dir;
    dir.Write("f", "0123");
    posix_dir posix(dir.Path());
    auto first = Own(posix.OpenIO(u"f", true));
    auto second = Own(posix.OpenIO(u"f", true));
    ASSERT_TRUE(first && second);
    first->LockExclusive(0, 4, false);
    ASSERT_FALSE(first->Bad());
    second->LockExclusive(0, 1, false);
    // Taking the error also clears it; a held failure would make the waiter's Bad() check report
    // no lock.
    EXPECT_EQ(second->TakeLastError().GetCode(), 0x40017u);

    std::atomic<bool> granted{false};
    std::thread waiter([&] {
        second->LockExclusive(0, 1, true);
        granted = !second->Bad();
    });
    // A slow start of the waiter cannot fail this check; the pause only gives a wrongly granted
    // lock time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(granted.load());
    first->Unlock(0, 4);
    waiter.join();
    EXPECT_TRUE(granted.load());
}

}  // namespace
