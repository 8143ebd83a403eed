// File write locks between processes: the lock file is made when missing, and a second process
// waits in its constructor until the holder lets go.
#include "file/file_errors.h"
#include "file/file_write_lock.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using FileUtils::FileLockHandle;
using FileUtils::FileWriteLock;

bool ChainHas(const Common::Error& error, uint32_t code) {
    for (Common::ErrorInfo* record = error.GetInfo(); record; record = record->SubError)
        if (record->Code == code)
            return true;
    return false;
}

class FileWriteLockTest : public TestSupport::TempDirTest {};

TEST_F(FileWriteLockTest, HandleCreatesAMissingLockFile) {
    const std::string path = Dir.File("group.seclock");
    FileLockHandle handle(Common::FromUtf8(path));
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 0);
    // An existing file is left as it is.
    Dir.Write("kept.lock", "content");
    FileLockHandle again(Common::FromUtf8(Dir.File("kept.lock")));
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("kept.lock")), "content");
}

TEST_F(FileWriteLockTest, MissingDirectoryThrowsNotFound) {
    try {
        FileLockHandle handle(Common::FromUtf8(Dir.File("missing/group.lock")));
        FAIL() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_TRUE(ChainHas(error, FileError::NotFound)) << std::hex << error.GetCode();
    }
}

TEST_F(FileWriteLockTest, LockIsTakenAgainAndAgain) {
    FileLockHandle handle(Common::FromUtf8(Dir.File("a.lock")));
    for (int i = 0; i < 3; ++i)
        FileWriteLock lock(handle);
}

// Whether the pipe has a byte to read within the time.
bool Readable(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, milliseconds) == 1;
}

TEST_F(FileWriteLockTest, AnotherProcessWaitsUntilRelease) {
    const Common::String path = Common::FromUtf8(Dir.File("shared.lock"));
    FileLockHandle handle(path);
    auto lock = std::make_unique<FileWriteLock>(handle);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The lock belongs to the open file, which fork shares: the child lets go of its
        // inherited descriptors so that it stands for an unrelated process.
        TestSupport::CloseInheritedDescriptors(fds[1]);
        int status = 0;
        try {
            FileLockHandle childHandle(path);
            FileWriteLock childLock(childHandle);
            (void)!write(fds[1], "L", 1);
        } catch (...) {
            status = 1;
        }
        _exit(status);
    }
    close(fds[1]);
    EXPECT_FALSE(Readable(fds[0], 500)) << "the child got the lock while it was held";
    lock.reset();
    EXPECT_TRUE(Readable(fds[0], 60000)) << "the child did not get the lock after release";
    int status = -1;
    waitpid(child, &status, 0);
    close(fds[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
