/*
 * Sends control requests to file and directory objects and checks the outcome against chattr,
 * lsattr, stat and the system calls. A request is a structure that begins with a four-letter code
 * and is passed as a plain ioctl_request; answers are written into the same structure, while
 * success or refusal is read from the object's last error. That error must be taken before the
 * next request, since an object that holds a failure does not carry requests out. Where the file
 * system lacks a feature, the test is skipped.
 */
#include "file/posix_ioctl.h"

#include "file/posix_dir.h"
#include "file/posix_file.h"
#include "file/directory_tree.h"
#include "file/file_errors.h"
#include "file_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace FileTest;

namespace {

class PosixIoctlTest : public TestSupport::TempDirTest {
protected:
    std::unique_ptr<posix_dir> Directory() { return std::make_unique<posix_dir>(Dir.Path()); }
    std::unique_ptr<rio_file> OpenIO(const std::string& name) {
        // The directory object ends with this function, so the returned file has to work without
        // it.
        auto dir = Directory();
        return Own(dir->OpenIO(U16(name).c_str(), true));
    }
    std::string Stat(const char* format, const std::string& name) {
        // Only the first line is kept, so that results compare equal to plain numbers.
        std::string out = RunCommand("stat -c " + std::string(format) + " " + Dir.File(name));
        return out.substr(0, out.find('\n'));
    }
    // The flag letters lsattr shows for the file "f".
    std::string Flags() {
        std::string out = RunCommand("lsattr " + Dir.File("f"));
        // Cut at the first space, because the path follows the flags and may itself contain the
        // letter searched for.
        return out.substr(0, out.find(' '));
    }
};

TEST_F(PosixIoctlTest, InodeFlagsAgreeWithChattrAndLsattr) {
    Dir.Write("f", "x");
    // chattr prints nothing when it succeeds, so any output, with the error stream included, means
    // the flag could not be set.
    const std::string attr = RunCommand("chattr +A " + Dir.File("f") + " 2>&1");
    if (!attr.empty())
        GTEST_SKIP() << "the file system here keeps no inode flags: " << attr;
    auto file = OpenIO("f");
    ASSERT_TRUE(file);
    ioctl_flags_request get{IoctlCode("GUFL"), 0};
    file->IOCTL(reinterpret_cast<ioctl_request*>(&get));
    ASSERT_TRUE(file->TakeLastError().IsSuccess());
    EXPECT_NE(get.Flags & FS_NOATIME_FL, 0u);
    EXPECT_NE(Flags().find('A'), std::string::npos);
    uint32_t queried = 0;  // the backup helper's request agrees
    posix_dir dir(Dir.Path());
    EXPECT_TRUE(IoctlQueryGUFL(&dir, u"f", &queried).IsSuccess());
    EXPECT_EQ(queried, get.Flags);

    // The request carries the whole flag word. Starting from the flags just read changes this one
    // bit and keeps the others.
    ioctl_flags_request set{IoctlCode("SUFL"), get.Flags & ~FS_NOATIME_FL};
    file->IOCTL(reinterpret_cast<ioctl_request*>(&set));
    ASSERT_TRUE(file->TakeLastError().IsSuccess());
    EXPECT_EQ(Flags().find('A'), std::string::npos);
}

TEST_F(PosixIoctlTest, PunchingAHoleFreesBlocksAndKeepsTheSize) {
    const std::string data(1 << 20, 'd');
    Dir.Write("big", data);
    // File systems may put off allocating blocks until data is written out. Without the sync the
    // count taken before the hole could be too low to compare.
    ASSERT_EQ(::system(("sync " + Dir.File("big")).c_str()), 0);
    const long before = std::stol(Stat("%b", "big"));
    auto file = OpenIO("big");
    ASSERT_TRUE(file);
    // Offset 0 and length 524288 cover the first half of the 1048576 bytes.
    ioctl_sdat_request punch{IoctlCode("SDAT"), 0, 512 * 1024};
    file->IOCTL(reinterpret_cast<ioctl_request*>(&punch));
    Common::Error error = file->TakeLastError();
    if (error.GetCode() == 0x4000E)
        GTEST_SKIP() << "the file system here cannot punch holes";
    ASSERT_TRUE(error.IsSuccess()) << Message(error);
    EXPECT_LT(std::stol(Stat("%b", "big")), before);
    EXPECT_EQ(Stat("%s", "big"), std::to_string(data.size()));
    const std::string after = TestSupport::TempDir::Read(Dir.File("big"));
    // The hole reads as zeros, so the first 'd' is at 524288, right behind it.
    EXPECT_EQ(after.find_first_not_of('\0'), 512u * 1024);
}

TEST_F(PosixIoctlTest, SetsTimesOfFilesAndEntriesButNotOfLinks) {
    Dir.Write("f", "x");
    Dir.Write("g", "y");
    ASSERT_EQ(::symlink("g", Dir.File("link").c_str()), 0);
    const std::string targetTime = Stat("%Y", "g");

    // Times are in milliseconds: 1234567890123 becomes second 1234567890 with 123 left over. For
    // -1500 the second is -2 with 500 left over; cutting toward zero would give -1.
    const struct {
        int64_t Modification, Access;
        const char* Expected;   // stat %Y
        const char* ExpectedA;  // stat %X
    } cases[] = {
        {1234567890123, 1000000000999, "1234567890", "1000000000"},
        {-1500, 0, "-2", "0"},  // before 1970 the seconds round down
    };
    for (const auto& c : cases) {
        auto file = OpenIO("f");
        ASSERT_TRUE(file);
        ioctl_sftm_request times{IoctlCode("SFTM"), c.Modification, 0, c.Access};
        file->IOCTL(reinterpret_cast<ioctl_request*>(&times));
        EXPECT_TRUE(file->TakeLastError().IsSuccess());
        EXPECT_EQ(Stat("%Y", "f"), c.Expected);
        EXPECT_EQ(Stat("%X", "f"), c.ExpectedA);

        // SFTM changes the open file "f", while STME goes through the directory and names its
        // entry "g". Both must round alike.
        auto dir = Directory();
        ioctl_stme_request entry{IoctlCode("STME"), u"g", c.Modification, 0, c.Access};
        dir->IOCTL(reinterpret_cast<ioctl_request*>(&entry));
        EXPECT_TRUE(dir->TakeLastError().IsSuccess());
        EXPECT_EQ(Stat("%Y", "g"), c.Expected);
    }
    auto dir = Directory();
    // Read after the loop, which has just changed the time of "g".
    const std::string linked = Stat("%Y", "g");
    // Following the link would set "g" to second 5. The request is refused instead, with a code
    // different from that of a missing entry.
    ioctl_stme_request link{IoctlCode("STME"), u"link", 5000, 0, 5000};
    dir->IOCTL(reinterpret_cast<ioctl_request*>(&link));
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x4000Eu);
    EXPECT_EQ(Stat("%Y", "g"), linked);
    ioctl_stme_request missing{IoctlCode("STME"), u"none", 5000, 0, 5000};
    dir->IOCTL(reinterpret_cast<ioctl_request*>(&missing));
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x40011u);
}

TEST_F(PosixIoctlTest, SectorOfAPositionInDataAndInAHole) {
    Dir.Write("f", std::string(8192, 'a'));
    ASSERT_EQ(::system(("sync " + Dir.File("f")).c_str()), 0);
    // Grows the file to 4 MiB without writing, so everything from 8192 on is a hole.
    ASSERT_EQ(::truncate(Dir.File("f").c_str(), 1 << 22), 0);
    auto file = OpenIO("f");
    ASSERT_TRUE(file);
    ioctl_gsec_request where{IoctlCode("GSEC"), 7, 7, 7};
    // The request has no field for the position; it uses the one the file stands at.
    file->Seek(1024);
    file->IOCTL(reinterpret_cast<ioctl_request*>(&where));
    Common::Error error = file->TakeLastError();
    if (error.GetCode() == 0x40014 || error.GetCode() == 0x4000E)
        GTEST_SKIP() << "blocks cannot be mapped here: " << Message(error);
    ASSERT_TRUE(error.IsSuccess()) << Message(error);
    const long blockSize = std::stol(Stat("%o", "f"));
    EXPECT_NE(where.Sector, ~uint64_t{0});
    // With blocks of 4096 bytes there are 8 sectors to a block. Position 1024 is in sector 2 of
    // its block, so 8 - 2 = 6 are left, the current one included.
    EXPECT_EQ(where.SectorsLeft, static_cast<uint64_t>(blockSize / 512 - (1024 / 512) % (blockSize / 512)));
    EXPECT_EQ(where.Flag, 0);

    // 3 MiB lies in the hole, where no sector exists, and all bits set says so.
    file->Seek(3 << 20);
    file->IOCTL(reinterpret_cast<ioctl_request*>(&where));
    ASSERT_TRUE(file->TakeLastError().IsSuccess());
    EXPECT_EQ(where.Sector, ~uint64_t{0});
}

TEST_F(PosixIoctlTest, RawRequestsAppendModeAndUnknownCodes) {
    Dir.Write("f", "abc");
    auto file = OpenIO("f");
    ASSERT_TRUE(file);
    ioctl_uioc_request raw{IoctlCode("UIOC"), 0x7777, 0, 0, 0};
    file->IOCTL(reinterpret_cast<ioctl_request*>(&raw));
    // A raw request reports the system's refusal in its own fields. The file is not marked as
    // failed by it.
    EXPECT_EQ(raw.Result, -1);
    EXPECT_EQ(raw.Errno, ENOTTY);
    EXPECT_TRUE(file->TakeLastError().IsSuccess());

    ioctl_request append{IoctlCode("SAMI")};
    file->IOCTL(&append);
    EXPECT_TRUE(file->TakeLastError().IsSuccess());
    // In append mode this seek has no effect on where the write lands; without that mode the file
    // would end up as "dec".
    file->Seek(0);
    file->Write("de", 2);
    file.reset();
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("f")), "abcde");

    // An unknown code is refused; a file that holds a failure keeps it and its record.
    file = OpenIO("f");
    ioctl_request unknown{IoctlCode("ZZZZ")};
    file->IOCTL(&unknown);
    EXPECT_EQ(file->TakeLastError().GetCode(), 0x4000Eu);
    file->SetLastError(MakeFileError(0x40005, COMMON_LINE_TAG));
    // The 99 must survive, which shows that the request was not carried out at all.
    raw.Result = 99;
    file->IOCTL(reinterpret_cast<ioctl_request*>(&raw));
    EXPECT_EQ(raw.Result, 99);
    EXPECT_EQ(file->TakeLastError().GetCode(), 0x40005u);
    auto dir = Directory();
    dir->IOCTL(&unknown);
    EXPECT_EQ(dir->TakeLastError().GetCode(), 0x4000Eu);
}

TEST_F(PosixIoctlTest, DeviceAndFileSystemTypeOfADirectory) {
    struct stat status;
    ASSERT_EQ(::stat(Dir.Path().c_str(), &status), 0);
    // A directory that does not exist answers for its nearest existing ancestor.
    for (const std::string& path : {Dir.Path(), Dir.Path() + "/missing/deeper"}) {
        posix_dir dir(path);
        ioctl_gsyp_request device{IoctlCode("GSYP"), 0, nullptr, 0, 0};
        dir.IOCTL(reinterpret_cast<ioctl_request*>(&device));
        ASSERT_TRUE(dir.TakeLastError().IsSuccess());
        EXPECT_EQ(device.Major, major(status.st_dev));
        EXPECT_EQ(device.Minor, minor(status.st_dev));
        // The path in the answer is the one the object was made with, even where the device is
        // that of an ancestor.
        EXPECT_EQ(device.FullPath, dir.GetFullPath());
    }

    auto dir = Directory();
    ioctl_gfst_request type{IoctlCode("GFST"), {}};
    dir->IOCTL(reinterpret_cast<ioctl_request*>(&type));
    EXPECT_TRUE(dir->TakeLastError().IsSuccess());
    // stat names ext2, ext3 and ext4 together as "ext2/ext3".
    std::string expected = RunCommand("stat -f -c %T " + Dir.Path());
    // The output "ext2/ext3" is cut at the slash to "ext2" and then raised to "EXT2". Names
    // without a slash end at the line break.
    expected = expected.substr(0, expected.find_first_of("/\n"));
    for (char& c : expected)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Common::ToUtf8(type.Name), expected);
}

}  // namespace
