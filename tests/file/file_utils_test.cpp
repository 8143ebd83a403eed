/*
 * Checks the path-based file functions against a real temporary directory. Failures arrive as
 * thrown errors, which Thrown turns into values so that the code, message, path and cause can be
 * compared. Situations one ordinary process cannot create are staged with others: a Python peer
 * holds a lock, and a child gives up root rights. The last fixture test counts file opens through
 * a process-wide hook, which it must remove again.
 */
#include "file/file_utils.h"

#include "file/file_errors.h"
#include "file_test_util.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

using namespace FileTest;

namespace {

std::string PathParameter(const Common::Error& error) {
    const Common::ErrorInfo* info = error.GetInfo();
    // The path is fetched as UTF-16 and converted, so tests can compare it with ordinary strings.
    // An error without info or without this parameter reads as "<null>".
    const char16_t* path = info ? info->Ops->GetText16Parameter(info, "path") : nullptr;
    return path ? Common::ToUtf8(path) : "<null>";
}

// Runs the call and returns the error it throws (success when it throws nothing).
template <typename F>
Common::Error Thrown(F call) {
    // Only Common::Error is caught; any other exception passes through and fails the test.
    try {
        call();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

std::string WorkingDirectory() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? buffer : "/";
}

// Runs body in a child process as an unprivileged user, so that permission bits apply even
// when the tests run as root. The directory is opened to everyone first.
int AsUnprivileged(const std::string& dir, const std::function<int()>& body) {
    TestSupport::ChildResult result = TestSupport::RunInChild([&] {
        // Done before the user changes, while the process still has the rights to alter the
        // directory.
        chmod(dir.c_str(), 0777);
        // The group must go first, because after setuid the process may no longer change it. 90
        // lies outside the codes the body returns, so a failed switch can be told apart.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 90;
        return body();
    });
    // A child killed by a signal gives a negative number, which no exit code can equal.
    return result.Exited ? result.ExitCode : -result.Signal;
}

class FileUtilsTest : public TestSupport::TempDirTest {
protected:
    Common::String P(const std::string& name) { return U16(Dir.File(name)); }
};

TEST_F(FileUtilsTest, WritesAndReadsWholeFiles) {
    // The length is given because the text holds a zero byte: 5 + 1 + 8 = 14. Without it the
    // string would stop after "bytes" and embedded zeros would go untested.
    const std::string data = std::string("bytes\0and more", 14);
    FileUtils::WriteBinaryFile(P("f.bin"), data.data(), data.size());
    FileUtils::SizedBuffer buffer = FileUtils::ReadBinaryFile(P("f.bin"));
    ASSERT_EQ(buffer.Size, data.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data.get()), buffer.Size), data);

    // A zero count truncates; an empty file reads as no array with a counter of its own.
    FileUtils::WriteBinaryFile(P("f.bin"), nullptr, 0);
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("f.bin")), "");
    FileUtils::SizedBuffer empty = FileUtils::ReadBinaryFile(P("f.bin"));
    EXPECT_EQ(empty.Size, 0u);
    EXPECT_EQ(empty.Data.get(), nullptr);
    EXPECT_EQ(empty.Data.use_count(), 1);
}

TEST_F(FileUtilsTest, FileLargerThanTheInMemoryLimitIsRefusedWithoutReading) {
    const std::string path = Dir.File("huge");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending by ftruncate writes no data, so a file of 2147483648 bytes (2^31, one more than a
    // signed 32-bit integer holds) is made quickly.
    ASSERT_EQ(ftruncate(fd, 2147483648LL), 0);  // sparse
    close(fd);
    Common::Error error = Thrown([&] { FileUtils::ReadBinaryFile(U16(path)); });
    EXPECT_EQ(error.GetCode(), FileUtils::ErrorFileTooLarge);
    EXPECT_EQ(Message(error), "File size is too large for in memory operations.");
    EXPECT_EQ(PathParameter(error), path);
    // The refusal comes from the size and not from a failed system call, so there is no cause to
    // carry.
    EXPECT_TRUE(error.GetSubError().IsSuccess());
}

TEST_F(FileUtilsTest, OpenFailuresNameTheResolvedPathAndCarryTheCause) {
    Common::Error missing = Thrown([&] { FileUtils::ReadBinaryFile(P("missing")); });
    EXPECT_EQ(missing.GetCode(), FileUtils::ErrorOpenFile);
    EXPECT_EQ(Message(missing), "Cannot open file.");
    EXPECT_EQ(PathParameter(missing), Dir.File("missing"));
    EXPECT_EQ(ParameterList(missing), "path,$module");
    EXPECT_EQ(missing.GetSubError().GetCode(), FileError::NotFound);

    // A relative path is resolved in the working directory.
    Common::String resolved;
    Common::Error relative =
        Thrown([&] { FileUtils::OpenFileI(u"no-such-file-here", resolved, false); });
    EXPECT_EQ(relative.GetCode(), FileUtils::ErrorOpenFile);
    const std::string cwd = WorkingDirectory();
    // In the root directory cwd already ends in a slash; using an empty prefix avoids expecting
    // "//no-such-file-here".
    EXPECT_EQ(PathParameter(relative), (cwd == "/" ? "" : cwd) + "/no-such-file-here");

    Common::Error noDir = Thrown([&] { FileUtils::OpenFile(P("nodir/x"), true); });
    EXPECT_EQ(noDir.GetCode(), FileUtils::ErrorOpenFile);
    EXPECT_EQ(noDir.GetSubError().GetCode(), FileError::NotFound);

    // Writing reports ErrorCreateFile where reading reports ErrorOpenFile, though the cause is
    // NotFound in both.
    Common::Error create = Thrown([&] { FileUtils::WriteBinaryFile(P("nodir/x"), "a", 1); });
    EXPECT_EQ(create.GetCode(), FileUtils::ErrorCreateFile);
    EXPECT_EQ(Message(create), "Cannot create file.");
    EXPECT_EQ(PathParameter(create), Dir.File("nodir/x"));
    EXPECT_EQ(create.GetSubError().GetCode(), FileError::NotFound);
}

TEST_F(FileUtilsTest, OpenFileIGivesAReadableFileAndItsFullPath) {
    Dir.Write("r.txt", "content");
    Common::String resolved;
    // The second argument is an output: it receives the absolute path that was opened.
    std::unique_ptr<si_file> file = FileUtils::OpenFileI(P("r.txt"), resolved, true);
    EXPECT_EQ(Common::ToUtf8(resolved), Dir.File("r.txt"));
    char buffer[16];
    size_t count = 0;
    file->Read(buffer, sizeof buffer, &count);
    EXPECT_EQ(std::string(buffer, count), "content");
}

// The file is opened for update because an exclusive lockf needs a writable descriptor. The flush
// matters, as Python buffers output to a pipe and the test would wait for "locked". The long sleep
// keeps the lock until the peer is killed.
const char* const HoldExclusiveLock = R"(
import fcntl, sys, time
f = open(sys.argv[1], 'r+')
fcntl.lockf(f, fcntl.LOCK_EX)
print('locked', flush=True)
time.sleep(600)
)";

TEST_F(FileUtilsTest, FilesHeldByAnotherProcessAreNotWaitedFor) {
    const std::string path = Dir.Write("held", "data");
    PeerProcess peer(HoldExclusiveLock, path);
    // Reading this line first guarantees that the lock is held before the calls below; otherwise
    // they could succeed by being early.
    ASSERT_EQ(peer.ReadLine(), "locked");
    Common::Error read = Thrown([&] { FileUtils::ReadBinaryFile(U16(path)); });
    EXPECT_EQ(read.GetCode(), FileUtils::ErrorOpenFile);
    EXPECT_EQ(read.GetSubError().GetCode(), FileError::AccessDenied);
    Common::Error write = Thrown([&] { FileUtils::WriteBinaryFile(U16(path), "x", 1); });
    EXPECT_EQ(write.GetCode(), FileUtils::ErrorCreateFile);
    EXPECT_EQ(write.GetSubError().GetCode(), FileError::AccessDenied);
    // The refused write must not have emptied the file before it noticed the lock.
    EXPECT_EQ(TestSupport::TempDir::Read(path), "data");
}

TEST_F(FileUtilsTest, StatResults) {
    Dir.Write("s.txt", "x");
    mkdir(Dir.File("sub").c_str(), 0755);
    const std::string base = Dir.Path() + "/";

    // The ".." is resolved away, so "sub/../s.txt" gives the same parts as "s.txt". Directory
    // keeps its final slash, which makes Directory plus Name equal FullPath.
    FileUtils::PathParts file = FileUtils::StatFile(P("sub/../s.txt"));
    EXPECT_EQ(Common::ToUtf8(file.Directory), base);
    EXPECT_EQ(Common::ToUtf8(file.Name), "s.txt");
    EXPECT_EQ(Common::ToUtf8(file.FullPath), base + "s.txt");

    FileUtils::PathParts dir = FileUtils::StatDirectory(P("sub/"));
    EXPECT_EQ(Common::ToUtf8(dir.Directory), base + "sub/");
    EXPECT_EQ(Common::ToUtf8(dir.FullPath), base + "sub/");
    EXPECT_EQ(dir.Name, u"");
    // The root already ends in its slash and must not become "//".
    EXPECT_EQ(Common::ToUtf8(FileUtils::StatDirectory(u"/").FullPath), "/");

    // The file itself is not looked at.
    FileUtils::PathParts ofFile = FileUtils::StatDirectoryOfFile(P("sub/not-there.txt"));
    EXPECT_EQ(Common::ToUtf8(ofFile.Directory), base + "sub/");
    EXPECT_EQ(Common::ToUtf8(ofFile.Name), "not-there.txt");
    EXPECT_EQ(Common::ToUtf8(ofFile.FullPath), base + "sub/not-there.txt");

    // The calls are stored as functions so that they run inside Thrown in the loop, not while the
    // table is built.
    struct Failure {
        std::function<void()> Call;
        uint32_t Code;
        const char* Message;
    } failures[] = {
        {[&] { FileUtils::StatFile(P("missing")); }, FileUtils::ErrorStatFile, "Cannot stat file."},
        {[&] { FileUtils::StatDirectory(P("missing")); }, FileUtils::ErrorStatDirectory,
         "Cannot stat directory."},
        {[&] { FileUtils::StatDirectoryOfFile(P("missing/x")); },
         FileUtils::ErrorStatDirectoryOfFile, "Cannot stat directory of file."},
    };
    for (const Failure& f : failures) {
        Common::Error error = Thrown(f.Call);
        EXPECT_EQ(error.GetCode(), f.Code);
        EXPECT_EQ(Message(error), f.Message);
        EXPECT_EQ(error.GetSubError().GetCode(), FileError::NotFound);
        // rfind with position 0 can only match at the start, so this asks whether the reported
        // path begins with the temporary directory.
        EXPECT_EQ(PathParameter(error).rfind(Dir.Path(), 0), 0u);
    }
}

TEST_F(FileUtilsTest, ExistenceAndDeletion) {
    Dir.Write("e.txt", "x");
    mkdir(Dir.File("d").c_str(), 0755);
    EXPECT_TRUE(FileUtils::FileExist(P("e.txt")));
    // Existence is not limited to regular files; a directory counts too.
    EXPECT_TRUE(FileUtils::FileExist(P("d")));
    EXPECT_FALSE(FileUtils::FileExist(P("missing")));
    // A missing parent directory also answers false and does not throw.
    EXPECT_FALSE(FileUtils::FileExist(P("missing-dir/e.txt")));

    // Deleting what is not there counts as done. These calls are not wrapped, so an exception
    // would fail the test.
    FileUtils::DeleteFile(P("missing"));
    FileUtils::DeleteFile(P("missing-dir/x"));
    FileUtils::DeleteFile(P("e.txt"));
    EXPECT_FALSE(FileUtils::FileExist(P("e.txt")));
    // Asks the system directly, so the result does not rest on FileExist alone.
    EXPECT_EQ(access(Dir.File("e.txt").c_str(), F_OK), -1);

    Common::Error directory = Thrown([&] { FileUtils::DeleteFile(P("d")); });
    EXPECT_EQ(directory.GetCode(), FileUtils::ErrorDeleteFile);
    EXPECT_EQ(Message(directory), "Cannot delete file.");
}

TEST_F(FileUtilsTest, PermissionFailuresCarryTheDeniedAccess) {
    mkdir(Dir.File("ro").c_str(), 0755);
    Dir.Write("ro/kept", "x");
    mkdir(Dir.File("closed").c_str(), 0755);
    Dir.Write("closed/inner", "x");
    // The modes are set only after the files inside exist. 0555 takes away creating and deleting
    // entries in "ro", and 0700 keeps other users from reaching anything in "closed".
    chmod(Dir.File("ro").c_str(), 0555);
    chmod(Dir.File("closed").c_str(), 0700);
    const std::string ro = Dir.File("ro/kept");
    const std::string inner = Dir.File("closed/inner");
    // The child can report only through its exit code, so each step returns its own number: 3, for
    // example, means that the read gave the wrong error.
    const int code = AsUnprivileged(Dir.Path(), [&] {
        // Deleting depends on write permission for the directory, not for the file, which is why
        // the mode of "ro" decides.
        Common::Error del = Thrown([&] { FileUtils::DeleteFile(U16(ro)); });
        if (del.GetCode() != FileUtils::ErrorDeleteFile ||
            del.GetSubError().GetCode() != FileError::AccessDenied)
            return 1;
        Common::Error exists = Thrown([&] { FileUtils::FileExist(U16(inner)); });
        if (exists.GetCode() != FileUtils::ErrorStatFile ||
            exists.GetSubError().GetCode() != FileError::AccessDenied)
            return 2;
        Common::Error read = Thrown([&] { FileUtils::ReadBinaryFile(U16(inner)); });
        if (read.GetCode() != FileUtils::ErrorOpenFile ||
            read.GetSubError().GetCode() != FileError::AccessDenied)
            return 3;
        // The path becomes "ro/kept2", a new name, so the failure comes from adding an entry to
        // the directory.
        Common::Error write = Thrown([&] { FileUtils::WriteBinaryFile(U16(ro + "2"), "x", 1); });
        if (write.GetCode() != FileUtils::ErrorCreateFile ||
            write.GetSubError().GetCode() != FileError::AccessDenied)
            return 4;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(TestSupport::TempDir::Read(ro), "x");
}

// While a run holds its readings, a file of the user's is opened once by its path: a later
// reading answers what was read then (the file changed meanwhile included), and a parsed form
// is made once and kept in the text's stead. A file that could not be read is tried again, and
// once the last holder ends, every reading opens the file again.
TEST_F(FileUtilsTest, AHeldRunOpensEachFileOfTheUsersOnce) {
    const std::string path = Dir.Write("a.config", "first");
    const std::string missing = Dir.File("missing.sql");
    std::map<std::string, int> opens;
    // The hook sees the path at each open, which makes visible whether a reading came from the
    // disk or from what the run holds.
    FileUtils::Detail::SetUserFileOpenSeam(
        [&opens](const std::string& opened) { ++opens[opened]; });
    int parses = 0;
    const std::function<std::shared_ptr<const std::string>(const std::string&)> parse =
        [&parses](const std::string& text) {
            ++parses;
            return std::make_shared<const std::string>("parsed " + text);
        };
    {
        const FileUtils::UserFileReadings run;
        EXPECT_EQ(FileUtils::ReadUserFile(path).Text, "first");
        // Changed on disk during the run, so any second open would be noticed by its text.
        Dir.Write("a.config", "second");
        {
            // Ending this inner holder must not drop the readings, because the outer one is still
            // alive.
            const FileUtils::UserFileReadings nested;
            EXPECT_EQ(FileUtils::ReadUserFile(path).Text, "first");
        }
        // Parsed from the text read earlier, so the result is "parsed first" although the disk now
        // holds "second".
        EXPECT_EQ(*FileUtils::ParseUserFile<std::string>(path, parse), "parsed first");
        EXPECT_EQ(*FileUtils::ParseUserFile<std::string>(path, parse), "parsed first");
        EXPECT_EQ(FileUtils::ReadUserFile(missing).Fault, FileUtils::UserFileFault::Open);
        EXPECT_EQ(FileUtils::ReadUserFile(missing).Fault, FileUtils::UserFileFault::Open);
    }
    EXPECT_EQ(parses, 1);
    // One open serves four successful calls for the first path; the missing file is opened twice
    // because its failure is not kept.
    EXPECT_EQ(opens, (std::map<std::string, int>{{path, 1}, {missing, 2}}));
    // With no holder left, this call and the two after it each open the file, which takes its
    // count from 1 to 4.
    EXPECT_EQ(FileUtils::ReadUserFile(path).Text, "second");
    EXPECT_EQ(*FileUtils::ParseUserFile<std::string>(path, parse), "parsed second");
    EXPECT_EQ(FileUtils::ReadUserFile(path).Text, "second");
    // Must happen before the test ends: the hook refers to the local map, and a later open would
    // write to a destroyed object.
    FileUtils::Detail::SetUserFileOpenSeam({});
    EXPECT_EQ(parses, 2);
    EXPECT_EQ(opens[path], 4);
}

TEST(FileUtilsPaths, TextHelpers) {
    struct Join {
        Common::String Directory, Name, Expected;
    } joins[] = {
        {u"", u"n", u"/n"}, {u"/a/", u"n", u"/a/n"}, {u"/a", u"n", u"/a/n"}, {u"a", u"", u"a/"}};
    for (const Join& j : joins) {
        EXPECT_EQ(FileUtils::JoinPath(j.Directory, j.Name), j.Expected);
        EXPECT_EQ(FileUtils::MakePath(j.Directory, j.Name), j.Expected);
    }
    // The last slash divides parent and name; without one, the parent is the path itself, as for
    // "file". An extension needs a dot inside the name with text on both sides, so ".config", "a."
    // and "a.d/name" have none. With several dots the last counts: "b.tar.gz" gives "gz".
    struct Split {
        Common::String Path, Parent, Name, Extension, WithoutExtension;
        bool Absolute;
    } splits[] = {
        {u"/x", u"", u"x", u"", u"/x", true},
        {u"/a/b.tar.gz", u"/a", u"b.tar.gz", u"gz", u"/a/b.tar", true},
        {u"file", u"file", u"file", u"", u"file", false},
        {u"dir/", u"dir", u"", u"", u"dir/", false},
        {u"/etc/.config", u"/etc", u".config", u"", u"/etc/.config", true},
        {u"a.d/name", u"a.d", u"name", u"", u"a.d/name", false},
        {u"x/a.", u"x", u"a.", u"", u"x/a.", false},
        {u"", u"", u"", u"", u"", false},
    };
    for (const Split& s : splits) {
        const std::string path = Common::ToUtf8(s.Path);
        EXPECT_EQ(FileUtils::GetParentPath(s.Path), s.Parent) << path;
        EXPECT_EQ(FileUtils::GetFileName(s.Path), s.Name) << path;
        EXPECT_EQ(FileUtils::GetFileExtension(s.Path), s.Extension) << path;
        EXPECT_EQ(FileUtils::RemoveFileExtension(s.Path), s.WithoutExtension) << path;
        EXPECT_EQ(FileUtils::IsAbsolutePath(s.Path), s.Absolute) << path;
    }
}

}  // namespace
