/*
 * Opens, reads, writes, seeks and locks files through a directory object over a temporary
 * directory, and compares the results with the bytes on disk. An error stays in the object that
 * met it, so it is taken from the directory when an open gives nothing and from the file after
 * that. The boolean passed to the open calls decides whether the file is locked as a whole or left
 * open to others. Lock tests use a second process, since classic record locks do not conflict
 * inside one process, and where that process holds the lock they read its first line before
 * opening the file.
 */
#include "file/posix_file.h"

#include "file/posix_dir.h"
#include "file_test_util.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace FileTest;

namespace {

class PosixFileTest : public TestSupport::TempDirTest {
protected:
    std::unique_ptr<posix_dir> Dir_() { return std::make_unique<posix_dir>(Dir.Path()); }
};

// Holds a classic record lock of another process on the whole file until told to let go.
const char* const HoldLock = R"(
import fcntl, sys, time
f = open(sys.argv[1], 'r+')
fcntl.lockf(f, fcntl.LOCK_EX)
print('locked', flush=True)
time.sleep(600)
)";

// Locks the first byte, releases it after half a second, then stays. Just before releasing it
// makes the file <path>.releasing, so a waiter can tell that it was not let in earlier.
const char* const HoldLockBriefly = R"(
import fcntl, sys, time
f = open(sys.argv[1], 'r+')
fcntl.lockf(f, fcntl.LOCK_EX, 1, 0)
print('locked', flush=True)
time.sleep(0.5)
open(sys.argv[1] + '.releasing', 'w').close()
fcntl.lockf(f, fcntl.LOCK_UN, 1, 0)
print('unlocked', flush=True)
time.sleep(600)
)";

// Tries to lock the whole file without waiting and says whether it got it.
const char* const TryLock = R"(
import fcntl, sys
f = open(sys.argv[1], 'r+')
try:
    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print('got')
except OSError:
    print('refused')
)";

TEST_F(PosixFileTest, ReadsWritesSeeksAndSizes) {
    auto dir = Dir_();
    auto file = Own(dir->Create(u"data.bin", false, nullptr));
    ASSERT_TRUE(file) << Message(dir->TakeLastError());
    file->Write("hello world", 11);
    EXPECT_FALSE(file->Bad());
    // Five bytes from position 3 are "lo wo". Two before the end of 11 bytes is position 9.
    EXPECT_EQ(file->Seek(3), 3u);
    EXPECT_EQ(file->GetSize(), 11u);
    EXPECT_EQ(file->SeekCur(0), 3u);  // GetSize leaves the position alone
    char buffer[8] = {};
    file->Read(buffer, 5);
    EXPECT_EQ(std::string(buffer, 5), "lo wo");
    EXPECT_EQ(file->SeekEnd(-2), 9u);
    file->Truncate(4);
    file->Flush();
    EXPECT_FALSE(file->Bad());
    // The position was last put at 9, beyond the 4 bytes that remain, so the read must start over
    // to find them.
    file->Rewind();
    // The odd start value shows that the call itself stores the count. With a count to fill, 4
    // bytes out of 8 are no failure.
    size_t count = 99;
    file->Read(buffer, sizeof buffer, &count);
    EXPECT_EQ(count, 4u);
    EXPECT_FALSE(file->Bad());
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("data.bin")), "hell");
}

TEST_F(PosixFileTest, ShortReadIsAFailureOnlyThroughTheExactReadWrapper) {
    Dir.Write("forty", std::string(40, 'x'));
    auto dir = Dir_();
    auto file = Own(dir->OpenI(u"forty", false));
    ASSERT_TRUE(file);
    char buffer[100];
    size_t count = 0;
    file->Read(buffer, 100, &count);
    EXPECT_EQ(count, 40u);
    EXPECT_FALSE(file->Bad());

    // The first read used up all 40 bytes. Starting over makes the second read fail for getting 40
    // of 100, not for starting at the end.
    file->Rewind();
    file->Read(buffer, 100);
    Common::Error error = file->TakeLastError();
    EXPECT_EQ(error.GetCode(), 0x40002u);
    EXPECT_EQ(Message(error), "The end of the file has been reached.");
    EXPECT_STREQ(error.GetInfo()->Function, "Read");
}

TEST_F(PosixFileTest, FailedFileIgnoresEverythingUntilTheErrorIsTaken) {
    Dir.Write("f", "abc");
    auto dir = Dir_();
    auto file = Own(dir->OpenIO(u"f", true));
    ASSERT_TRUE(file);
    char buffer[10];
    // Three bytes cannot fill ten, and no count is passed, so the short read becomes an error.
    file->Read(buffer, 10);  // records 0x40002
    ASSERT_TRUE(file->Bad());
    // Remembers the address of the error record. Taking the error clears the file, so it is put
    // back at once; the same address at the end proves that no call in between replaced the
    // record.
    const Common::ErrorInfo* held = nullptr;
    {
        Common::Error error = file->TakeLastError();
        held = error.GetInfo();
        file->SetLastError(error);
    }
    file->Rewind();
    // Set to 7 before each call, because a call that is skipped must still store 0 and not leave
    // an old count to be believed.
    size_t count = 7;
    file->Read(buffer, 1, &count);
    EXPECT_EQ(count, 0u);
    count = 7;
    file->Write("zz", 2, &count);
    EXPECT_EQ(count, 0u);
    file->Flush();
    file->Truncate(0);
    file->LockShared(0, 1, false);
    file->LockExclusive(0, 1, false);
    file->Unlock(0, 1);
    // The same request is sent again after the error is taken and is then refused with 0x4000E, so
    // its silence here comes from the failed state.
    ioctl_request request{IoctlCode("XXXX")};
    file->IOCTL(&request);
    Common::Error error = file->TakeLastError();
    EXPECT_EQ(error.GetInfo(), held);
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("f")), "abc");

    // The earlier Rewind was ignored, so the position still stands behind the 3 bytes.
    file->Rewind();
    file->Read(buffer, 3, &count);
    EXPECT_EQ(count, 3u);
    EXPECT_FALSE(file->Bad());
    file->IOCTL(&request);
    EXPECT_EQ(file->TakeLastError().GetCode(), 0x4000Eu);
}

TEST_F(PosixFileTest, WriteBeyondTheFileSizeLimitIsAFullDisk) {
    const std::string path = Dir.Path();
    // The limit holds for a whole process, and a lowered hard limit cannot be raised again without
    // privilege, so a child takes it. Exit codes 10 to 14 tell which step went wrong.
    TestSupport::ChildResult result = TestSupport::RunInChild([&] {
        rlimit limit{10, 10};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        posix_dir dir(path);
        auto file = Own(dir.Create(u"big", false, nullptr));
        if (!file)
            return 11;
        size_t count = 0;
        file->Write(std::string(100, 'x').data(), 100, &count);
        // The limit lets 10 of the 100 bytes through. That partial write is a success as long as
        // the caller asks for the count.
        if (count != 10 || file->Bad())
            return 12;
        file->Write("more", 4);  // nothing fits: the exact wrapper reports a full disk
        Common::Error error = file->TakeLastError();
        if (error.GetCode() != 0x40004 || Message(error) != "The disk is full.")
            return 13;
        // The full disk is concluded from the missing bytes, so no deeper error is attached.
        if (error.GetSubError().GetInfo() != nullptr)
            return 14;
        return 0;
    });
    // Writing at the limit raises SIGXFSZ, which ends a process by default. The child exits
    // normally only if that signal is kept from doing so.
    EXPECT_TRUE(result.Exited) << "signal " << result.Signal;
    EXPECT_EQ(result.ExitCode, 0);
}

TEST_F(PosixFileTest, SeekOnAPipeFails) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    posix_file file(fds[0], true);
    EXPECT_EQ(file.Seek(5), 0u);
    Common::Error error = file.TakeLastError();
    EXPECT_EQ(error.GetCode(), 0x40005u);
    EXPECT_EQ(PosixCause(error), ESPIPE);
    EXPECT_STREQ(error.GetInfo()->Function, "Seek");
    // The first error had to be taken before this call, or the seek would be ignored and prove
    // nothing.
    EXPECT_EQ(file.SeekEnd(0), 0u);
    EXPECT_EQ(file.TakeLastError().GetCode(), 0x40005u);
}

TEST_F(PosixFileTest, FileHeldByAnotherProcessIsDeniedUnlessOpenedShared) {
    Dir.Write("held", "keep me");
    PeerProcess peer(HoldLock, Dir.File("held"));
    ASSERT_EQ(peer.ReadLine(), "locked");
    auto dir = Dir_();

    EXPECT_FALSE(dir->OpenI(u"held", false));
    Common::Error denied = dir->TakeLastError();
    EXPECT_EQ(denied.GetCode(), 0x40014u);
    EXPECT_EQ(Message(denied), "Access to the file is denied.");
    // The errors are nested: access denied on the outside, the failed lock inside it, and the
    // system's EAGAIN as the innermost cause.
    Common::Error lock = denied.GetSubError();
    EXPECT_EQ(lock.GetCode(), 0x40017u);
    EXPECT_EQ(Message(lock), "Failed to lock the file.");
    EXPECT_EQ(PosixCause(lock), EAGAIN);

    // Truncation waits for the lock, so a refused Create leaves the contents alone.
    EXPECT_FALSE(dir->Create(u"held", false, nullptr));
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40014u);
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("held")), "keep me");

    // Opening with true asks for no lock on the whole file, so it succeeds beside the other
    // process. Only the request for byte 0 then meets the foreign lock, and it fails at once
    // because it does not wait.
    auto shared = Own(dir->OpenIO(u"held", true));
    ASSERT_TRUE(shared);
    shared->LockExclusive(0, 1, false);
    Common::Error refused = shared->TakeLastError();
    EXPECT_EQ(refused.GetCode(), 0x40017u);
    EXPECT_STREQ(refused.GetInfo()->Function, "DoLockFileHandle");
}

TEST_F(PosixFileTest, WaitingLockIsGrantedWhenTheOtherProcessUnlocks) {
    Dir.Write("f", "0123456789");
    PeerProcess peer(HoldLockBriefly, Dir.File("f"));
    ASSERT_EQ(peer.ReadLine(), "locked");
    auto dir = Dir_();
    // Must be opened with true, or the open itself would run into the lock on byte 0 and be
    // denied.
    auto file = Own(dir->OpenIO(u"f", true));
    ASSERT_TRUE(file);
    // The other process holds byte 0 only, and this range covers bytes 5 to 9.
    file->LockShared(5, 5, false);  // another range is free
    EXPECT_FALSE(file->Bad());
    file->LockExclusive(0, 1, true);
    EXPECT_FALSE(file->Bad()) << Message(file->TakeLastError());
    // The other process makes this file before it unlocks, so a lock granted after the unlock
    // finds it in place.
    EXPECT_EQ(::access((Dir.File("f") + ".releasing").c_str(), F_OK), 0)
        << "granted while the other process still held the lock";
    EXPECT_EQ(peer.ReadLine(), "unlocked");
    file->Unlock(0, 1);
    EXPECT_FALSE(file->Bad());
}

TEST_F(PosixFileTest, WholeFileLockExcludesOtherOpensOfThisProcessToo) {
    Dir.Write("f", "x");
    auto dir = Dir_();
    auto writer = Own(dir->OpenO(u"f", false));
    ASSERT_TRUE(writer);
    EXPECT_FALSE(dir->OpenI(u"f", false));
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40014u);

    // Closing some other descriptor of the same file keeps the lock.
    int other = open(Dir.File("f").c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    // With classic record locks this close would drop the locks the process holds on the file,
    // whichever descriptor took them. The refusal below shows that the writer's lock survives it.
    close(other);
    PeerProcess peer(TryLock, Dir.File("f"));
    EXPECT_EQ(peer.ReadLine(), "refused");

    writer.reset();
    // A second process is needed because the script tries once and ends.
    PeerProcess after(TryLock, Dir.File("f"));
    EXPECT_EQ(after.ReadLine(), "got");
}

TEST_F(PosixFileTest, ByteRangeLocksDoNothingOnFilesLockedAsAWhole) {
    Dir.Write("f", "x");
    auto dir = Dir_();
    auto reader = Own(dir->OpenIO(u"f", false));
    ASSERT_TRUE(reader);
    // Passing these on would be harmful: unlocking byte 0 could open a gap in the lock on the
    // whole file. They must also leave no error behind.
    reader->LockShared(0, 1, false);
    reader->LockExclusive(0, 1, false);
    reader->Unlock(0, 1);
    EXPECT_FALSE(reader->Bad());
}

}  // namespace
