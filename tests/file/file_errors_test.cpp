/*
 * Checks how a requested error code and the current errno combine into one error record. Each test
 * sets errno by hand and then calls the maker function, so no real file operation has to fail. The
 * result is examined through its code, message, parameter list and cause. As errno is a hidden
 * input, it must be set right before the call.
 */
#include "file/file_errors.h"

#include "file_test_util.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace FileTest;

namespace {

// One row of the table: Code differs from Requested where errno names a more specific condition.
// ENOENT with 0x40007 becomes 0x40011, while EIO with 0x40001 keeps the requested code.
struct ErrnoCase {
    int Errno;
    uint32_t Requested;
    uint32_t Code;
    const char* Message;
};

// The result depends on both inputs: EACCES turns 0x40001 into 0x40014, yet a request for 0x40017
// keeps its own code and message.
TEST(ErrnoTable, MapsWellKnownConditionsAndKeepsTheCause) {
    const ErrnoCase cases[] = {
        {EPERM, 0x40007, 0x40014, "Access to the file is denied."},
        {EACCES, 0x40001, 0x40014, "Access to the file is denied."},
        {ETXTBSY, 0x40003, 0x40014, "Access to the file is denied."},
        {EACCES, 0x40017, 0x40017, "Failed to lock the file."},
        {EPERM, 0x40017, 0x40017, "Failed to lock the file."},
        {ENOENT, 0x40007, 0x40011, "The specified file does not exist."},
        {ENOMEM, 0x40001, 0x40006, "Not enough memory to complete the operation."},
        {EBUSY, 0x40008, 0x4000B, "The drive is not ready."},
        {ENODEV, 0x40007, 0x4000B, "The drive is not ready."},
        {ENOMEDIUM, 0x40007, 0x4000B, "The drive is not ready."},
        {EEXIST, 0x4000A, 0x40013, "The file (folder) already exists."},
        {ENOSPC, 0x40003, 0x40004, "The disk is full."},
        {EROFS, 0x40003, 0x4000C, "The file is read-only."},
        {EOPNOTSUPP, 0x40003, 0x4000E, "The operation is not supported."},
        {EIO, 0x40001, 0x40001, "Error occurred while reading the file."},
        {EAGAIN, 0x40017, 0x40017, "Failed to lock the file."},
        {0, 0x40002, 0x40002, "The end of the file has been reached."},
    };
    for (const ErrnoCase& c : cases) {
        SCOPED_TRACE(c.Errno);
        // Set after SCOPED_TRACE, because building the trace runs library code that may change
        // errno.
        errno = c.Errno;
        Common::Error error = MakePosixError(c.Requested, nullptr, nullptr, nullptr, COMMON_LINE_TAG);
        EXPECT_EQ(error.GetCode(), c.Code);
        EXPECT_EQ(Message(error), c.Message);
        EXPECT_EQ(PosixCause(error), c.Errno);
        EXPECT_EQ(errno, c.Errno);
    }
}

TEST(ErrnoTable, CarriesPathParameters) {
    errno = ENOENT;
    Common::Error one = MakePosixError(0x40007, nullptr, "/x/missing", nullptr, COMMON_LINE_TAG);
    EXPECT_EQ(one.GetCode(), 0x40011u);
    EXPECT_EQ(ParameterList(one), "path,$module");
    EXPECT_EQ(TextParameter(one, "path"), "/x/missing");
    EXPECT_EQ(TextParameter(one, "$module"), Common::ModuleTag);
    EXPECT_EQ(PosixCause(one), ENOENT);

    errno = EXDEV;
    Common::Error two = MakePosixError(0x40009, nullptr, "/a", "/b", COMMON_LINE_TAG);
    EXPECT_EQ(two.GetCode(), 0x40009u);
    EXPECT_EQ(Message(two), "Error occurred while renaming the file.");
    EXPECT_EQ(ParameterList(two), "path1,path2,$module");
    EXPECT_EQ(TextParameter(two, "path1"), "/a");
    EXPECT_EQ(TextParameter(two, "path2"), "/b");
    // With two paths the single name "path" is not defined, and the helper shows the null answer
    // as "<null>".
    EXPECT_EQ(TextParameter(two, "path"), "<null>");
}

TEST(ErrnoTable, RequestedCodeZeroIsSuccess) {
    // A real errno is left in place to show that a requested code of zero wins over it.
    errno = EACCES;
    EXPECT_TRUE(MakePosixError(0, nullptr, "/p", nullptr, COMMON_LINE_TAG).IsSuccess());
    EXPECT_TRUE(MakeFileError(0, COMMON_LINE_TAG).IsSuccess());
}

TEST(FileErrors, ReportUnderTheGivenFunctionName) {
    Common::Error error = MakeFileError(0x40005, FileTag(COMMON_LINE_TAG, "Seek"));
    EXPECT_STREQ(error.GetInfo()->Function, "Seek");
    EXPECT_EQ(Message(error), "Error occurred while searching in the file.");
    EXPECT_EQ(error.GetSubError().GetInfo(), nullptr);
}

}  // namespace
