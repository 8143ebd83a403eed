/*
 * Checks CreateDirectoryTree and the ioctl helpers against real directories below a temporary one.
 * Results are confirmed with stat as well as through the returned error. Cases needing other
 * privileges or real concurrency run in child processes, which report back only through their exit
 * codes. Throughout, an error is expected in the return value and not left behind in the directory
 * or file object.
 */
#include "file/directory_tree.h"

#include "file/file_errors.h"
#include "file/posix_dir.h"
#include "file_test_util.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace FileTest;

namespace {

bool IsDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

class DirectoryTreeTest : public TestSupport::TempDirTest {
protected:
    // Uses a fresh posix_dir per call, so no error state carries over between calls. The Bad check
    // holds for failures too: the error must have moved into the result.
    Common::Error Create(const std::string& relative, const access_rights* access = nullptr) {
        posix_dir dir(Dir.File(relative));
        Common::Error result = CreateDirectoryTree(&dir, access);
        EXPECT_FALSE(dir.Bad());
        return result;
    }
};

TEST_F(DirectoryTreeTest, CreatesMissingAncestors) {
    ASSERT_TRUE(Create("a/b/c").IsSuccess());
    EXPECT_TRUE(IsDirectory(Dir.File("a/b/c")));
    const access_rights rights{0, 0700};
    // Here a already exists and x is a missing ancestor, so checking a/x shows that the rights
    // reach intermediate directories, not just the last one.
    ASSERT_TRUE(Create("a/x/y", &rights).IsSuccess());
    struct stat status;
    ASSERT_EQ(stat(Dir.File("a/x").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // Existing directories at every level, and the root, are success.
    EXPECT_TRUE(Create("a/b/c").IsSuccess());
    posix_dir root("/");
    EXPECT_TRUE(CreateDirectoryTree(&root, nullptr).IsSuccess());
}

TEST_F(DirectoryTreeTest, BlockedAncestorFailsWithItsErrorAndCreatesNothingBelow) {
    Dir.Write("file", "x");
    Common::Error blocked = Create("file/a/b");
    EXPECT_FALSE(blocked.IsSuccess());
    EXPECT_FALSE(IsDirectory(Dir.File("file/a")));

    mkdir(Dir.File("ro").c_str(), 0755);
    chmod(Dir.File("ro").c_str(), 0555);
    const std::string target = Dir.File("ro/a/b");
    // Root bypasses permission bits, so the read-only directory would not stop it. The child
    // therefore gives up root before trying, while the parent keeps its privileges for the later
    // checks.
    TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        // Must come before the identity change, while the process may still alter this directory;
        // the unprivileged user needs access through it to reach ro.
        chmod(Dir.Path().c_str(), 0777);
        // The group goes first, since after setuid the process could no longer change it. Exit
        // code 90 tells a failed switch apart from a wrong error, which gives 1.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 90;
        posix_dir dir(target);
        Common::Error error = CreateDirectoryTree(&dir, nullptr);
        return error.GetCode() == FileError::AccessDenied ? 0 : 1;
    });
    EXPECT_TRUE(child.Exited);
    EXPECT_EQ(child.ExitCode, 0);
    EXPECT_FALSE(IsDirectory(Dir.File("ro/a")));
}

TEST_F(DirectoryTreeTest, ProcessesCreatingTheSameTreeAtOnceAllSucceed) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string target = Dir.File("race" + std::to_string(attempt) + "/p/q/r/s/t");
        std::vector<pid_t> children;
        for (int i = 0; i < 6; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                posix_dir dir(target);
                // _exit ends the child at once, without running the exit handlers or flushing the
                // stdio buffers it inherited from the test process.
                _exit(CreateDirectoryTree(&dir, nullptr).IsSuccess() ? 0 : 1);
            }
            children.push_back(pid);
        }
        // Waiting starts only after all six forks, so the children can overlap and race for the
        // same missing ancestors.
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_TRUE(IsDirectory(target));
    }
}

TEST_F(DirectoryTreeTest, IoctlHelpersReportWhatTheTargetAnswers) {
    Dir.Write("f", "x");
    posix_dir dir(Dir.Path());
    // The nonzero start value separates two outcomes: an unsupported query sets it to 0, while a
    // failed open leaves the 7 in place.
    uint32_t value = 7;
    EXPECT_EQ(IoctlQueryGMFN(&dir, u"f", &value).GetCode(), FileError::NotSupported);
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(dir.Bad());
    EXPECT_EQ(IoctlSetSMFN(&dir, u"f", 5).GetCode(), FileError::NotSupported);
    EXPECT_FALSE(dir.Bad());

    std::unique_ptr<rio_file> file(dir.OpenIO(u"f", true));
    ASSERT_TRUE(file);
    EXPECT_EQ(IoctlSetSMUF(file.get(), 5).GetCode(), FileError::NotSupported);
    EXPECT_FALSE(file->Bad());

    value = 7;
    EXPECT_EQ(IoctlQueryGUFL(&dir, u"missing", &value).GetCode(), FileError::NotFound);
    EXPECT_EQ(value, 7u);  // untouched when the open fails
    EXPECT_FALSE(dir.Bad());

    static_assert(IoctlGUFL == 0x4C465547 && IoctlGMFN == 0x4E464D47 &&
                  IoctlSMFN == 0x4E464D53 && IoctlSMUF == 0x46554D53);
}

}  // namespace
