/*
 * Walks directories and inspects single entries, comparing the answers with ls and lstat. A walk
 * stands on its first entry from the start, moves with Next and stops when the iterator turns bad;
 * reaching the end is itself the error 0x40002, kept in the iterator and not in the directory. A
 * named entry or the directory itself can be described as well, without moving. The name and type
 * can come from the directory stream, while size, times and owners need the entry's status, so an
 * entry removed in between gives only part of its answers.
 */
#include "file/posix_dir.h"

#include "file_test_util.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace FileTest;

namespace {

class PosixIteratorTest : public TestSupport::TempDirTest {
protected:
    std::unique_ptr<posix_dir> Open() { return std::make_unique<posix_dir>(Dir.Path()); }
};

TEST_F(PosixIteratorTest, EmptyDirectoryEndsAtOnce) {
    auto dir = Open();
    auto entries = Own(dir->GetIterator());
    ASSERT_TRUE(entries);
    EXPECT_FALSE(dir->Bad());
    EXPECT_TRUE(entries->Bad());
    // With no entry to describe, the getters still return fixed answers, such as an empty name,
    // size 0 and a mode of all ones, so callers need not guard each call.
    EXPECT_EQ(Common::String(entries->GetName()), u"");
    EXPECT_EQ(entries->GetIdentifier(), nullptr);
    EXPECT_TRUE(entries->IsHidden());
    EXPECT_EQ(entries->GetSize(), 0u);
    EXPECT_EQ(entries->GetUnixMode(), 0xFFFFFFFFu);
    EXPECT_EQ(entries->GetLinkCount(), 1u);
    Common::Error end = entries->TakeLastError();
    EXPECT_EQ(end.GetCode(), 0x40002u);
    // The end has no system error behind it, which tells it apart from a directory that could not
    // be read.
    EXPECT_EQ(PosixCause(end), 0);
    EXPECT_EQ(TextParameter(end, "path"), Dir.Path() + "/");
}

TEST_F(PosixIteratorTest, ListsWhatLsListsAndNeverDotEntries) {
    Dir.Write(".hidden", "");
    Dir.Write("plain", "12345");
    ASSERT_EQ(mkdir(Dir.File("sub").c_str(), 0755), 0);
    // The two bytes C3 A9 are one character in UTF-8. The name has to survive the way to UTF-16
    // and back.
    Dir.Write("caf\xC3\xA9", "");
    auto dir = Open();
    auto entries = Own(dir->GetIterator());
    std::set<std::string> names;
    for (; !entries->Bad(); entries->Next()) {
        std::string name = Common::ToUtf8(entries->GetName());
        EXPECT_EQ(entries->IsHidden(), name[0] == '.');
        names.insert(name);
    }
    EXPECT_EQ(entries->TakeLastError().GetCode(), 0x40002u);
    // The -A option shows hidden names but leaves out "." and "..". Sets are compared because the
    // two listings may differ in order.
    std::istringstream ls(RunCommand("ls -A '" + Dir.Path() + "'"));
    std::set<std::string> expected;
    for (std::string line; std::getline(ls, line);)
        expected.insert(line);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(names.count("."), 0u);
    EXPECT_EQ(names.count(".."), 0u);
}

TEST_F(PosixIteratorTest, EntryTypeComesFromTheStreamUntilTheStatusIsRead) {
    ASSERT_EQ(mkdir(Dir.File("sub").c_str(), 0755), 0);
    auto dir = Open();
    auto entries = Own(dir->GetIterator());
    ASSERT_FALSE(entries->Bad());
    // Removed only after the iterator has read the entry, so whatever it still knows must come
    // from that reading.
    ASSERT_EQ(rmdir(Dir.File("sub").c_str()), 0);
    EXPECT_EQ(entries->GetType(), 128);  // answered without reading the status
    EXPECT_EQ(entries->GetSize(), 0u);   // the status read fails now
    Common::Error error = entries->TakeLastError();
    EXPECT_EQ(error.GetCode(), 0x40011u);
    EXPECT_STREQ(error.GetInfo()->Function, "DoStat");
    // The error names the entry and not just the directory.
    EXPECT_EQ(TextParameter(error, "path"), Dir.File("sub"));
}

TEST_F(PosixIteratorTest, DescribesSymbolicLinksThemselves) {
    // The target does not exist, so following the link anywhere would fail instead of giving the
    // link's own data.
    ASSERT_EQ(symlink("../nowhere/target", Dir.File("dangling").c_str()), 0);
    auto dir = Open();
    auto entry = Own(dir->GetIterator(u"dangling"));
    ASSERT_TRUE(entry) << Message(dir->TakeLastError());
    EXPECT_EQ(entry->GetType(), 5);
    EXPECT_EQ(Common::String(entry->GetSymLinkTarget()), u"../nowhere/target");
    // Asked twice, since the second answer must be as good as the first.
    EXPECT_EQ(Common::String(entry->GetSymLinkTarget()), u"../nowhere/target");
    // The size of a link is the length of its target text, here 17 characters.
    EXPECT_EQ(entry->GetSize(), 17u);
    EXPECT_TRUE(S_ISLNK(entry->GetUnixMode()));

    Dir.Write("file", "x");
    auto plain = Own(dir->GetIterator(u"file"));
    EXPECT_EQ(plain->GetSymLinkTarget(), nullptr);

    // A walk must give the same target as the iterator made for the name.
    auto walk = Own(dir->GetIterator());
    for (; !walk->Bad(); walk->Next()) {
        if (Common::String(walk->GetName()) == u"dangling") {
            EXPECT_EQ(Common::String(walk->GetSymLinkTarget()), u"../nowhere/target");
        }
    }
}

TEST_F(PosixIteratorTest, AnswersTheStatusOfTheEntry) {
    Dir.Write("f", std::string(5000, 'x'));
    const timespec times[2] = {{7, 0}, {1, 2500000}};  // access 7 s, modification 1.0025 s
    ASSERT_EQ(utimensat(AT_FDCWD, Dir.File("f").c_str(), times, 0), 0);
    // The second name for the same file raises the link count to 2.
    ASSERT_EQ(link(Dir.File("f").c_str(), Dir.File("g").c_str()), 0);
    struct stat status;
    ASSERT_EQ(lstat(Dir.File("f").c_str(), &status), 0);

    auto dir = Open();
    auto entry = Own(dir->GetIterator(u"f"));
    ASSERT_TRUE(entry);
    // 1 second and 2500000 nanoseconds are 1002.5 milliseconds; the fraction is dropped.
    EXPECT_EQ(entry->GetModificationTime(), 1002);
    EXPECT_EQ(entry->GetAccessTime(), 7000);
    EXPECT_GT(entry->GetChangeTime(), 0);
    EXPECT_EQ(entry->GetCreationTime(), 0);
    EXPECT_EQ(entry->GetSize(), 5000u);
    EXPECT_EQ(entry->GetLinkCount(), 2u);
    EXPECT_EQ(entry->GetInode(), status.st_ino);
    EXPECT_EQ(entry->GetUnixOwner(), status.st_uid);
    EXPECT_EQ(entry->GetUnixGroup(), status.st_gid);
    EXPECT_EQ(entry->GetUnixMode(), status.st_mode);
    EXPECT_EQ(entry->GetType(), 0);
    EXPECT_EQ(entry->GetDOSAttributes(), 0xFFFFFFFFu);
    EXPECT_EQ(entry->GetEntryClass(), 1);
    EXPECT_EQ(Common::String(entry->GetDisplayName()), u"f");
    // st_blocks counts units of 512 bytes, whatever block size the file system uses.
    EXPECT_EQ(entry->GetAllocatedSize(), static_cast<uint64_t>(status.st_blocks) * 512);

    // A self iterator never moves.
    entry->Next();
    EXPECT_EQ(entry->TakeLastError().GetCode(), 0x4000Eu);
}

TEST_F(PosixIteratorTest, SparseFileAllocatesLessThanItsSize) {
    int fd = ::open(Dir.File("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 * 1024 * 1024), 0);
    // One byte at 1 MiB makes sure that something is allocated, while the rest of the 64 MiB stays
    // a hole.
    ASSERT_EQ(pwrite(fd, "x", 1, 1024 * 1024), 1);
    close(fd);
    auto dir = Open();
    auto entries = Own(dir->GetIterator());
    ASSERT_FALSE(entries->Bad());
    EXPECT_EQ(entries->GetSize(), 64u * 1024 * 1024);
    EXPECT_GT(entries->GetAllocatedSize(), 0u);
    EXPECT_LT(entries->GetAllocatedSize(), entries->GetSize());
}

TEST_F(PosixIteratorTest, SelfIteratorsNameTheirEntry) {
    posix_dir root("/");
    auto self = Own(root.GetSelfIterator());
    ASSERT_TRUE(self);
    // The root has no last path component to use as its name, so it is called "/".
    EXPECT_EQ(Common::String(self->GetName()), u"/");
    EXPECT_EQ(self->GetType(), 128);

    ASSERT_EQ(mkdir(Dir.File("sub").c_str(), 0755), 0);
    auto dir = Open();
    auto sub = Own(dir->OpenDir(u"sub"));
    auto subSelf = Own(sub->GetSelfIterator());
    ASSERT_TRUE(subSelf);
    EXPECT_EQ(Common::String(subSelf->GetName()), u"sub");
    EXPECT_FALSE(subSelf->IsHidden());

    // Iterators outlive the directory object that made them.
    auto entries = Own(dir->GetIterator());
    // The name and the type are both asked for after the directory object is gone.
    dir.reset();
    EXPECT_EQ(Common::String(entries->GetName()), u"sub");
    EXPECT_EQ(entries->GetType(), 128);

    // A missing name gives no iterator at all, and the error is left in the directory object.
    EXPECT_FALSE(sub->GetIterator(u"missing"));
    EXPECT_EQ(sub->TakeLastError().GetCode(), 0x40011u);
}

}  // namespace
