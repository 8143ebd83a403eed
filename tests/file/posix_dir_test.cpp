/*
 * Checks directory operations on a POSIX system by acting through posix_dir and looking at the
 * result with plain system calls or shell tools. PosixDirTest opens a posix_dir on its temporary
 * directory. Calls that make an object return a raw pointer, which Own takes over; a failure stays
 * in the directory or iterator it happened on until TakeLastError or a later operation replaces
 * it. Tests that change the user, the environment or the working directory do so in a child
 * process, so that the other tests keep theirs.
 */
#include "file/posix_dir.h"

#include "file/file_identifier.h"
#include "file_test_util.h"
#include "support/assertion_guard.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace FileTest;

namespace {

class PosixDirTest : public TestSupport::TempDirTest {
protected:
    std::unique_ptr<posix_dir> Open() { return std::make_unique<posix_dir>(Dir.Path()); }
    // lstat looks at the name itself, so a link counts as existing even when its target does not.
    bool Exists(const std::string& name) {
        struct stat status;
        return lstat(Dir.File(name).c_str(), &status) == 0;
    }
    static std::string Utf8(const char16_t* text) { return text ? Common::ToUtf8(text) : "<null>"; }
};

TEST_F(PosixDirTest, NameWithAByteThatIsNotUtf8IsListedOpenedAndCreatedExactly) {
    {
        // Made with the system call directly, so the byte 0xFF reaches the disk without passing
        // through any name conversion.
        int fd = ::open(Dir.File("f\xFF").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "raw", 3), 3);
        close(fd);
    }
    auto dir = Open();
    auto entries = Own(dir->GetIterator());
    ASSERT_TRUE(entries);
    // The byte 0xFF cannot be decoded and appears as 0xF8FF, with its value in the low half. That
    // is what lets the name be turned back into the same byte later.
    EXPECT_EQ(Common::String(entries->GetName()), (Common::String{u'f', 0xF8FF}));
    // Copied because the iterator is moved on while the name is still needed.
    Common::String name = entries->GetName();
    entries->Next();
    // Moving past the single entry reports 0x40002, the code that marks the end of a listing here.
    EXPECT_EQ(entries->TakeLastError().GetCode(), 0x40002u);

    auto file = Own(dir->OpenI(name.c_str(), false));
    ASSERT_TRUE(file) << Message(dir->TakeLastError());
    char buffer[3];
    file->Read(buffer, 3);
    EXPECT_EQ(std::string(buffer, 3), "raw");
    file.reset();

    // Writing through the escaped name replaces the same file: ls sees one entry.
    auto again = Own(dir->Create(name.c_str(), false, nullptr));
    ASSERT_TRUE(again);
    again->Write("new", 3);
    again.reset();
    // ls -b writes the byte 0xFF as octal \377. A second file under another spelling would add a
    // line.
    EXPECT_EQ(RunCommand("ls -b '" + Dir.Path() + "'"), "f\\377\n");
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("f\xFF")), "new");
}

TEST_F(PosixDirTest, NameThatCannotBeConvertedNeverActsOnTheDirectoryItself) {
    Dir.Write("keep", "x");
    auto dir = Open();
    // 0xDC00 is the second half of a surrogate pair without its first, so it has no UTF-8 form. If
    // the failed conversion were used as an empty path, the calls below would hit the temporary
    // directory itself.
    const char16_t bad[] = {u'a', 0xDC00, 0};
    dir->Remove(bad);
    Common::Error error = dir->TakeLastError();
    EXPECT_EQ(error.GetCode(), 0x40007u);
    // The function name shows that the error arose while the path was built, before any system
    // call on it.
    EXPECT_STREQ(error.GetInfo()->Function, "GetPath");
    dir->RemoveDir(bad);
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40007u);
    // Mode 0 would be plain to see in the check of the directory's permissions below.
    dir->SetUnixPermissions(bad, 0);
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40007u);
    EXPECT_FALSE(dir->OpenDir(bad));
    EXPECT_FALSE(dir->GetIterator(bad));
    EXPECT_FALSE(dir->Create(bad, false, nullptr));
    // This is the error of Create, which reports its own code 0x4000A rather than the 0x40007 of
    // the calls above.
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x4000Au);
    // A null name is refused too, unlike the empty name at the end of this test.
    dir->RemoveDir(nullptr);
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40007u);
    struct stat status;
    ASSERT_EQ(stat(Dir.Path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u) << "directory permissions changed";
    EXPECT_TRUE(Exists("keep"));

    // The empty name does mean the directory itself.
    auto self = Own(dir->GetIterator(u""));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->GetType(), 128);
}

TEST_F(PosixDirTest, ComparesByPathPrefix) {
    // The result is 0 for the same path, 1 when the other lies below mine and 2 otherwise, also
    // when the other is the parent. /a and /ab share letters but no folder, so they give 2; the
    // root already ends in a slash and must still count /x as below it.
    const struct {
        const char* Mine;
        const char* Other;
        int Result;
    } cases[] = {
        {"/a", "/ab", 2}, {"/a", "/a/b", 1}, {"/", "/x", 1},   {"/a/b", "/a", 2},
        {"/a", "/a", 0},  {"/a/b", "/a/c", 2}, {"/", "/", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Mine) + " " + c.Other);
        posix_dir mine(c.Mine), other(c.Other);
        EXPECT_EQ(mine.Compare(&other), c.Result);
    }
    posix_dir a("/a");
    EXPECT_EQ(a.Compare(&a), 0);
    // Null is answered like an unrelated directory.
    EXPECT_EQ(a.Compare(nullptr), 2);
}

TEST_F(PosixDirTest, OpensParentDirectoriesAndSubdirectoriesByPathAlone) {
    auto dir = Open();
    const std::string base = Dir.Path() + "/";
    const char16_t* path = u"a/b/c";
    // The call moves path forward to the last part, c, and returns the directory for a/b. Neither
    // folder exists, so this works on the text alone.
    auto parent = Own(dir->OpenParentDir(&path));
    ASSERT_TRUE(parent);
    EXPECT_EQ(Utf8(parent->GetFullPath()), base + "a/b/");
    EXPECT_EQ(Common::String(path), u"c");

    const char16_t* single = u"c";
    const char16_t* before = single;
    // Without a separator there is nothing to split off: the pointer stays and the result stands
    // for the same directory.
    auto same = Own(dir->OpenParentDir(&single));
    ASSERT_TRUE(same);
    EXPECT_EQ(single, before);
    EXPECT_EQ(Utf8(same->GetFullPath()), base);

    // x is cancelled by the .. after it, the single dot is dropped and the double slash becomes
    // one, which leaves y/z/. No x is needed on disk.
    auto up = Own(dir->OpenDir(u"x/../y/./z//"));
    EXPECT_EQ(Utf8(up->GetFullPath()), base + "y/z/");
    // An absolute name replaces the base instead of being added to it.
    auto root = Own(dir->OpenDir(u"/"));
    EXPECT_EQ(Utf8(root->GetFullPath()), "/");
    EXPECT_EQ(Own(dir->Duplicate())->Compare(dir.get()), 0);

    // A missing directory opens; using it reports the failure.
    auto missing = Own(dir->OpenDir(u"missing"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->GetSelfIterator());
    // The failure is held by the missing directory's own object, not by the one that opened it.
    EXPECT_EQ(missing->TakeLastError().GetCode(), 0x40011u);
    EXPECT_FALSE(missing->GetIterator());
    EXPECT_EQ(missing->TakeLastError().GetCode(), 0x40011u);
}

TEST_F(PosixDirTest, ChangesEntriesAndReportsEachFailureWithItsPaths) {
    auto dir = Open();
    dir->CreateDir(u"sub", nullptr);
    ASSERT_FALSE(dir->Bad());
    struct stat status;
    ASSERT_EQ(stat(Dir.File("sub").c_str(), &status), 0);
    // umask returns the mask that was in force when sub was made and sets 022 from here on. With
    // an old mask of 022 the expected mode is 0755, with 077 it is 0700.
    EXPECT_EQ(status.st_mode & 0777, 0755u & ~umask(022));
    dir->CreateDir(u"sub", nullptr);
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40013u);

    Dir.Write("sub/inner", "x");
    dir->RemoveDir(u"sub");
    Common::Error notEmpty = dir->TakeLastError();
    EXPECT_EQ(notEmpty.GetCode(), 0x40008u);
    EXPECT_EQ(TextParameter(notEmpty, "path"), Dir.File("sub"));
    // The errno of the failed call is kept as the cause beside the general code.
    EXPECT_EQ(PosixCause(notEmpty), ENOTEMPTY);

    // Both names are relative to this directory, so the file leaves sub and lands at the top.
    dir->Rename(u"sub/inner", u"moved");
    EXPECT_FALSE(dir->Bad());
    EXPECT_TRUE(Exists("moved"));
    dir->Rename(u"nothing", u"other");
    Common::Error missing = dir->TakeLastError();
    EXPECT_EQ(missing.GetCode(), 0x40011u);
    // A rename has two paths that could be at fault, so the error carries both of them in full.
    EXPECT_EQ(TextParameter(missing, "path1"), Dir.File("nothing"));
    EXPECT_EQ(TextParameter(missing, "path2"), Dir.File("other"));

    // The new name comes first and the existing file second, as with CreateSymLink below.
    dir->CreateHardLink(u"hard", u"moved");
    EXPECT_FALSE(dir->Bad());
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("hard")), "x");
    // The target text is stored as given and followed from the folder of the link: ../moved seen
    // from sub is moved at the top.
    dir->CreateSymLink(u"sub/link", u"../moved");
    EXPECT_FALSE(dir->Bad());
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("sub/link")), "x");
    // An existing link is not replaced; the call fails with the code CreateDir gave for an
    // existing name.
    dir->CreateSymLink(u"sub/link", u"elsewhere");
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40013u);

    dir->Remove(u"hard");
    EXPECT_FALSE(dir->Bad());
    EXPECT_FALSE(Exists("hard"));
    dir->Remove(u"hard");
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40011u);
    dir->RemoveDir(u"sub/link");
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40008u);  // ENOTDIR keeps the requested code
}

TEST_F(PosixDirTest, CreateReportsMappedFailuresAndWrapsTheRest) {
    auto dir = Open();
    EXPECT_FALSE(dir->Create(u"missing/file", false, nullptr));
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40011u);

    dir->CreateDir(u"d", nullptr);
    EXPECT_FALSE(dir->Create(u"d", false, nullptr));  // EISDIR is not in the errno table
    Common::Error error = dir->TakeLastError();
    // An errno without a code of its own is wrapped: the outer error says that creating failed,
    // and its sub-error 0x40007 holds EISDIR. The missing folder above has its own code and gets
    // no such wrapping.
    EXPECT_EQ(error.GetCode(), 0x4000Au);
    EXPECT_EQ(Message(error), "Error occurred while creating the file.");
    Common::Error cause = error.GetSubError();
    EXPECT_EQ(cause.GetCode(), 0x40007u);
    EXPECT_EQ(PosixCause(cause), EISDIR);

    access_rights rights{0, 0600};
    auto file = Own(dir->Create(u"private", true, &rights));
    ASSERT_TRUE(file);
    struct stat status;
    ASSERT_EQ(stat(Dir.File("private").c_str(), &status), 0);
    // The mode comes from the rights passed to Create, which allow nothing to group and others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The descriptor must close on exec, or a program started by this process would inherit the
    // open file. The cast is needed because Create returns a more general type.
    EXPECT_EQ(fcntl(dynamic_cast<posix_file*>(file.get())->GetDescriptor(), F_GETFD), FD_CLOEXEC);
}

TEST_F(PosixDirTest, PermissionsAndOwners) {
    Dir.Write("f", "x");
    // The link holds the relative name f, so following it from its own folder reaches the file.
    ASSERT_EQ(symlink("f", Dir.File("link").c_str()), 0);
    auto dir = Open();
    dir->SetUnixPermissions(u"f", 0640);
    EXPECT_FALSE(dir->Bad());
    struct stat status;
    ASSERT_EQ(stat(Dir.File("f").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    // A link's mode cannot be set; its target stays as it was.
    dir->SetUnixPermissions(u"link", 0777);
    Common::Error error = dir->TakeLastError();
    EXPECT_EQ(error.GetCode(), 0x4000Eu);
    // The refusal carries no nested cause, unlike the wrapped errno of a failed Create.
    EXPECT_EQ(error.GetSubError().GetInfo(), nullptr);
    ASSERT_EQ(stat(Dir.File("f").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    access_rights rights{0, 0604};
    dir->SetAccessRights(u"f", &rights);
    // The second field of the rights is the mode and replaces the earlier 0640 in full.
    ASSERT_EQ(stat(Dir.File("f").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604u);

    dir->SetUnixPermissions(u"gone", 0600);
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40011u);

    // Giving a link to another user needs privilege, so this part expects to run as root.
    dir->SetUnixOwner(u"link", 1234, 5678);  // the link itself, not the target
    EXPECT_FALSE(dir->Bad());
    // lstat reads the owner of the link, and stat below that of its target, which must not have
    // changed.
    ASSERT_EQ(lstat(Dir.File("link").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    ASSERT_EQ(stat(Dir.File("f").c_str(), &status), 0);
    EXPECT_NE(status.st_uid, 1234u);

    // Null rights raise an assertion as well as an error, so the guard is told before the call
    // that one is coming.
    TestSupport::ExpectAssertions();
    dir->SetAccessRights(u"f", nullptr);
    EXPECT_TRUE(dir->Bad());
    EXPECT_NE(TestSupport::AssertionLog().find("Access"), std::string::npos);
}

TEST_F(PosixDirTest, UnprivilegedCallerIsDenied) {
    Dir.Write("secret", "x");
    // Other users can reach the name through the directory, but may neither read the file nor
    // change the directory's entries.
    ASSERT_EQ(chmod(Dir.File("secret").c_str(), 0600), 0);
    ASSERT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
    const std::string path = Dir.Path();
    TestSupport::ChildResult result = TestSupport::RunInChild([&] {
        // Root passes the permission checks, so a child started as root first becomes user 65534.
        // The exit codes 10 to 15 tell which step went wrong.
        if (geteuid() == 0 && setuid(65534) != 0)
            return 10;
        posix_dir dir(path);
        if (dir.OpenI(u"secret", true))
            return 11;
        Common::Error error = dir.TakeLastError();
        if (error.GetCode() != 0x40014 || PosixCause(error) != EACCES)
            return 12;
        dir.Remove(u"secret");  // the directory is not writable
        if (dir.TakeLastError().GetCode() != 0x40014)
            return 13;
        dir.SetUnixPermissions(u"secret", 0666);  // not the owner
        if (dir.TakeLastError().GetCode() != 0x40014)
            return 14;
        // The caller asks to have the file for itself, which the system refuses to one that is
        // neither its owner nor privileged.
        dir.SetUnixOwner(u"secret", 65534, 65534);
        if (dir.TakeLastError().GetCode() != 0x40014)
            return 15;
        return 0;
    });
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
}

TEST_F(PosixDirTest, CreatesDeviceNodesOfEveryKind) {
    auto dir = Open();
    dir->CreateDeviceNode(u"fifo", 3, S_IFCHR | 0600, 0, 0);  // the kind decides the type
    ASSERT_FALSE(dir->Bad()) << Message(dir->TakeLastError());
    struct stat status;
    ASSERT_EQ(lstat(Dir.File("fifo").c_str(), &status), 0);
    // Kind 3 makes a FIFO even though the mode passed in says character device.
    EXPECT_TRUE(S_ISFIFO(status.st_mode));

    dir->CreateDeviceNode(u"plain", 0, 0644, 0, 0);
    ASSERT_EQ(lstat(Dir.File("plain").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));

    // Kind 5 is not known: the call fails with the code of a failed creation, without a nested
    // cause, and leaves no entry behind.
    dir->CreateDeviceNode(u"bad", 5, 0644, 0, 0);
    Common::Error error = dir->TakeLastError();
    EXPECT_EQ(error.GetCode(), 0x4000Au);
    EXPECT_EQ(error.GetSubError().GetInfo(), nullptr);
    EXPECT_FALSE(Exists("bad"));

    // Kind 1 is a character device; major 1 and minor 3 are the numbers of /dev/null on Linux.
    // Making one needs privilege, so a failure skips the rest instead of failing the test.
    dir->CreateDeviceNode(u"null", 1, 0666, 1, 3);
    if (dir->Bad()) {
        GTEST_SKIP() << "no permission to create device nodes here: "
                     << Message(dir->TakeLastError());
    }
    // The numbers are read back through the iterator, which must split the stored device number
    // into the same major and minor.
    auto entry = Own(dir->GetIterator(u"null"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->GetType(), 1);
    EXPECT_EQ(entry->GetDeviceMajor(), 1u);
    EXPECT_EQ(entry->GetDeviceMinor(), 3u);
}

TEST_F(PosixDirTest, SpecialDirectories) {
    TestSupport::ChildResult result = TestSupport::RunInChild(
        [] {
            posix_dir dir("/");
            std::ostringstream out;
            for (unsigned kind : {143u, 144u, 145u, 149u, 156u, 150u}) {
                auto special = Own(dir.OpenSpecialDir(kind));
                // Prints kind, path and error code for each line. The code is hex, and std::dec is
                // put back so that the next kind does not print in hex as well.
                out << kind << ":"
                    << (special ? Common::ToUtf8(special->GetFullPath()) : "null") << ":"
                    << std::hex << dir.TakeLastError().GetCode() << std::dec << "\n";
            }
            // A relative HOME is refused with 0x40007 instead of being joined to a directory.
            setenv("HOME", "relative", 1);
            auto relative = Own(dir.OpenSpecialDir(144));
            out << "relative:" << (relative ? "dir" : "null") << ":" << std::hex
                << dir.TakeLastError().GetCode() << "\n";
            // Without HOME the request fails in the same way; no other source for the home
            // directory steps in.
            unsetenv("HOME");
            auto unset = Own(dir.OpenSpecialDir(144));
            out << "unset:" << (unset ? "dir" : "null") << ":" << std::hex
                << dir.TakeLastError().GetCode() << "\n";
            fputs(out.str().c_str(), stdout);
            return 0;
        },
        {{"HOME", "/home/someone/"}});
    // The paths end in a single slash, also where HOME already had one. Kind 150 gives null and
    // 0x4000E.
    EXPECT_EQ(result.Out,
              "143:/var/lib/:0\n"
              "144:/home/someone/:0\n"
              "145:/home/someone/:0\n"
              "149:/tmp/:0\n"
              "156:/var/log/:0\n"
              "150:null:4000e\n"
              "relative:null:40007\n"
              "unset:null:40007\n");
}

TEST_F(PosixDirTest, DriveSizeAgreesWithDf) {
    auto dir = Open();
    uint64_t total = 0, free = 0, available = 0;
    uint64_t dfTotal = 0, dfAvailable = 0;
    // Other processes may write or delete meanwhile: measured again until both readings come
    // from a quiet moment (a wrong computation never agrees).
    for (int attempt = 0; attempt < 50; ++attempt) {
        dir->GetDriveSize(&total, &free, &available);
        ASSERT_FALSE(dir->Bad());
        // -B1 makes df count in bytes, and tail drops its heading line.
        std::istringstream df(
            RunCommand("df -B1 --output=size,avail '" + Dir.Path() + "' | tail -1"));
        df >> dfTotal >> dfAvailable;
        // The values are unsigned, so the smaller is taken from the larger; the other way round a
        // small difference would wrap to a huge one.
        const uint64_t apart = available > dfAvailable ? available - dfAvailable
                                                       : dfAvailable - available;
        if (apart <= 64 * 1024 * 1024)
            break;
    }
    // The total does not move with use and must match exactly, while the available space may
    // differ by up to 64 MiB.
    EXPECT_EQ(total, dfTotal);
    EXPECT_NEAR(static_cast<double>(available), static_cast<double>(dfAvailable), 64.0 * 1024 * 1024);
    // Free space may include blocks reserved for root, which are not available to ordinary users.
    EXPECT_GE(free, available);

    auto missing = Own(dir->OpenDir(u"missing"));
    missing->GetDriveSize(&total, &free, &available);
    EXPECT_EQ(missing->TakeLastError().GetCode(), 0x40011u);
}

TEST_F(PosixDirTest, WorkingDirectoryIsTheOneOfTheFirstCall) {
    ASSERT_EQ(mkdir(Dir.File("first").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Dir.File("second").c_str(), 0755), 0);
    const std::string base = Dir.Path();
    TestSupport::ChildResult result = TestSupport::RunInChild([&] {
        if (chdir((base + "/first").c_str()) != 0)
            return 10;
        // The first call settles the working directory for this process, so the directory made
        // after the second chdir still names first.
        auto first = Own(CreatePosixDir());
        if (chdir((base + "/second").c_str()) != 0)
            return 11;
        auto second = Own(CreatePosixDir());
        fputs(Common::ToUtf8(first->GetFullPath()).c_str(), stdout);
        fputs("|", stdout);
        fputs(Common::ToUtf8(second->GetFullPath()).c_str(), stdout);
        return 0;
    });
    EXPECT_EQ(result.Out, base + "/first/|" + base + "/first/");
}

TEST_F(PosixDirTest, EntriesOpenByIdentifierAndIdentifiersCompareByRawName) {
    Dir.Write("b\xFE", "bee");
    Dir.Write("a", "ay");
    auto dir = Open();
    auto entries = Own(dir->GetIterator());
    std::vector<std::unique_ptr<file_identifier>> ids;
    // The listing has no other end signal than the error set by Next, so the loop runs until Bad.
    for (; !entries->Bad(); entries->Next())
        ids.push_back(Own(entries->GetIdentifier()));
    ASSERT_EQ(ids.size(), 2u);
    for (auto& id : ids) {
        auto entry = Own(dir->GetIterator(id.get()));
        ASSERT_TRUE(entry);
        auto file = Own(dir->OpenI(id.get(), false));
        ASSERT_TRUE(file);
        char buffer[3] = {};
        size_t count = 0;
        file->Read(buffer, 3, &count);
        // The order of a listing is not fixed, so the size tells which file this is: 3 bytes for
        // bee, 2 for ay. The first has a name that is not UTF-8 and must open just the same.
        EXPECT_EQ(std::string(buffer, count), entry->GetSize() == 3 ? "bee" : "ay");
    }
    EXPECT_EQ(dir->CompareIdentifiers(ids[0].get(), ids[0].get()), 0);
    int order = dir->CompareIdentifiers(ids[0].get(), ids[1].get());
    // Swapping the arguments must flip the sign, whichever of the two files was listed first.
    EXPECT_EQ(order, -dir->CompareIdentifiers(ids[1].get(), ids[0].get()));
    EXPECT_NE(order, 0);
    // An identifier with a readable name but no raw bytes. It sorts before a full one, and it
    // cannot be opened, as x alone does not stand in for the bytes.
    the_identifier none(u"x", nullptr, 0);
    EXPECT_EQ(dir->CompareIdentifiers(&none, ids[0].get()), -1);
    EXPECT_EQ(dir->CompareIdentifiers(ids[0].get(), &none), 1);
    EXPECT_FALSE(dir->OpenI(&none, false));
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40007u);

    // The entry is a plain file, so there is no link to follow: the result is this same directory
    // and an equal identifier. Both come as raw pointers and are taken over at once.
    auto [same, clone] = dir->ResolveSymLinks(ids[0].get());
    auto sameDir = Own(same);
    auto cloneId = Own(clone);
    ASSERT_TRUE(sameDir && cloneId);
    EXPECT_EQ(dir->Compare(sameDir.get()), 0);
    EXPECT_EQ(dir->CompareIdentifiers(cloneId.get(), ids[0].get()), 0);
}

TEST_F(PosixDirTest, ConstantAnswersAndUnsupportedDefaults) {
    auto dir = Open();
    EXPECT_EQ(dir->GetDirKind(), 131);
    EXPECT_EQ(dir->GetSeparator(), u'/');
    EXPECT_TRUE(dir->IsSeparator(u'/'));
    EXPECT_FALSE(dir->IsSeparator(u'\\'));
    EXPECT_EQ(dir->IsPosixStyle(), 1);

    char16_t label[4] = {u'x', u'y', 0, 0};
    // With a length of 0 there is no room even for the final zero, so the buffer must stay
    // untouched. With room for 4 the label becomes empty.
    dir->GetVolumeLabel(label, 0);
    EXPECT_EQ(label[0], u'x');
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x4000Eu);
    dir->GetVolumeLabel(label, 4);
    EXPECT_EQ(label[0], 0);

    // Directory operations are not sticky: a failure is replaced by the next outcome.
    ioctl_request request{IoctlCode("XXXX")};
    dir->IOCTL(&request);
    EXPECT_TRUE(dir->Bad());
    dir->CreateDir(u"d", nullptr);
    // CreateDir succeeded and so cleared the failure of the request before it, without
    // TakeLastError.
    EXPECT_FALSE(dir->Bad());
    dir->SetDOSAttributes(u"d", 1);
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x4000Eu);
    // The first letter goes into the lowest byte: G is 0x47, U 0x55, F 0x46 and L 0x4C, which
    // gives 0x4C465547.
    EXPECT_EQ(IoctlCode("GUFL"), 0x4C465547u);
}

}  // namespace
