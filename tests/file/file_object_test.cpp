/*
 * Runs the default method bodies of the file interfaces against a file held in a string. The tests
 * look at the position, the data and the error the object holds. An error stays until
 * TakeLastError removes it, and reads and writes do nothing in between, so the order of calls
 * matters.
 */
#include "file/file.h"

#include "file_test_util.h"

#include <gtest/gtest.h>
#include <string>

using namespace FileTest;

namespace {

// A random-access file over a string that overrides only what the interfaces leave open, so
// the default bodies are what runs.
class StringFile : public rio_file {
public:
    std::string Data;
    uint64_t Position = 0;

    using i_file::Read;
    using o_file::Write;
    void Read(void* buffer, size_t size, size_t* count) override {
        *count = 0;
        if (Bad())
            return;
        // Near the end the count is cut to what is left: with "abc", position 0 and size 4, n is
        // 3. A short read sets no error here; the exact-read wrapper does that.
        size_t n = std::min(size, Data.size() - std::min<size_t>(Position, Data.size()));
        Data.copy(static_cast<char*>(buffer), n, Position);
        Position += n;
        *count = n;
    }
    void Write(const void* data, size_t size, size_t* count) override {
        *count = 0;
        if (Bad())
            return;
        // Replacing size characters with as many new ones overwrites in place; at the end of Data
        // there is nothing to replace, so the bytes are appended.
        Data.replace(Position, size, static_cast<const char*>(data), size);
        Position += size;
        *count = size;
    }
    uint64_t Seek(uint64_t position) override { return Position = position; }
    uint64_t SeekCur(int64_t offset) override { return Position += offset; }
    uint64_t SeekEnd(int64_t offset) override { return Position = Data.size() + offset; }
    void Truncate(uint64_t length) override { Data.resize(length); }
};

TEST(FileObjectDefaults, SizeAndRewindThroughSeeks) {
    StringFile file;
    file.Write("0123456789", 10);
    // A position other than 0 or the end shows whether GetSize puts it back after seeking.
    file.Seek(4);
    EXPECT_EQ(file.GetSize(), 10u);
    EXPECT_EQ(file.Position, 4u);
    file.Rewind();
    EXPECT_EQ(file.Position, 0u);
    file.Flush();
    EXPECT_FALSE(file.Bad());
}

TEST(FileObjectDefaults, UnsupportedOperationsAreStickyAndNamed) {
    const struct {
        const char* Function;
        void (*Call)(StringFile&);
    } cases[] = {
        {"LockShared", [](StringFile& f) { f.LockShared(0, 1, false); }},
        {"LockExclusive", [](StringFile& f) { f.LockExclusive(0, 1, true); }},
        {"Unlock", [](StringFile& f) { f.Unlock(0, 1); }},
        {"IOCTL", [](StringFile& f) {
             ioctl_request request{IoctlCode("ABCD")};
             f.IOCTL(&request);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Function);
        // Each case gets a fresh object, so no error is carried over from the previous one.
        StringFile file;
        c.Call(file);
        Common::Error error = file.TakeLastError();
        EXPECT_EQ(error.GetCode(), 0x4000Eu);
        EXPECT_EQ(Message(error), "The operation is not supported.");
        EXPECT_STREQ(error.GetInfo()->Function, c.Function);

        // A failure already held stays as it is.
        file.Read(nullptr, 1);  // nothing to read: 0x40002 through the exact-read wrapper
        c.Call(file);
        // The earlier 0x40002 must survive; the unsupported call may not replace it with 0x4000E.
        EXPECT_EQ(file.TakeLastError().GetCode(), 0x40002u);
        EXPECT_FALSE(file.Bad());
    }
}

TEST(FileObjectDefaults, ExactWrappersReportShortTransfers) {
    StringFile file;
    file.Data = "abc";
    char buffer[4];
    file.Read(buffer, 3);
    EXPECT_FALSE(file.Bad());
    file.Rewind();
    file.Read(buffer, 4);
    // The error has to be taken before the write below, which would otherwise return early with a
    // count of 0.
    EXPECT_EQ(file.TakeLastError().GetCode(), 0x40002u);
    file.Write("x", 1);
    EXPECT_FALSE(file.Bad());
}

}  // namespace
