/*
 * Exercises buf_ifile over small in-memory arrays, where results can be worked out by hand. Most
 * checks go through ReadSome, which turns one counted read into a string. Each test uses one file
 * object throughout, so every expectation depends on the position and error state left by the
 * calls before it.
 */
#include "file/buf_ifile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// The count starts at 99 so that a Read which leaves it unset yields a string of the wrong length
// instead of passing as empty.
std::string ReadSome(buf_ifile<char>& file, size_t length) {
    std::string out(length, '#');
    size_t count = 99;
    file.Read(out.data(), length, &count);
    out.resize(count);
    return out;
}

TEST(BufIfile, ReadsFromThePositionUntilTheEnd) {
    const char bytes[] = "0123456789";
    buf_ifile<char> file(bytes, 10);
    EXPECT_EQ(file.GetSize(), 10u);
    EXPECT_EQ(ReadSome(file, 4), "0123");
    EXPECT_EQ(ReadSome(file, 4), "4567");
    EXPECT_EQ(file.Seek(7), 7u);
    EXPECT_EQ(ReadSome(file, 10), "789");
    EXPECT_EQ(ReadSome(file, 10), "");
    EXPECT_FALSE(file.Bad());

    EXPECT_EQ(file.SeekEnd(-3), 7u);
    EXPECT_EQ(ReadSome(file, 10), "789");
    // The previous read stopped at 10, so moving back 5 gives 5.
    EXPECT_EQ(file.SeekCur(-5), 5u);
    EXPECT_EQ(ReadSome(file, 2), "56");
    file.Rewind();
    EXPECT_EQ(ReadSome(file, 0), "");
    EXPECT_EQ(ReadSome(file, 1), "0");
}

TEST(BufIfile, PositionsOutsideTheBytesReadNothing) {
    const char bytes[] = "abc";
    buf_ifile<char> file(bytes, 3);
    // Moving 10 back from 0 wraps in unsigned 64-bit arithmetic, and the wrapped value is the
    // expected position.
    EXPECT_EQ(file.SeekCur(-10), static_cast<uint64_t>(-10));
    EXPECT_EQ(ReadSome(file, 5), "");
    EXPECT_EQ(ReadSome(file, 5), "");
    EXPECT_EQ(file.SeekEnd(100), 103u);
    EXPECT_EQ(ReadSome(file, 5), "");
    file.Seek(1);
    EXPECT_EQ(ReadSome(file, 5), "bc");

    // The exact-size wrapper reports the short read.
    file.Seek(2);
    char two[2];
    // One byte remains after position 2, so asking for two comes up short.
    file.Read(two, 2);
    EXPECT_EQ(file.TakeLastError().GetCode(), 0x40002u);
}

TEST(BufIfile, OwnsAnArrayWhenGivenOne) {
    std::unique_ptr<char[]> owned(new char[5]);
    std::memcpy(owned.get(), "hello", 5);
    buf_ifile<char> file(std::move(owned), 5);
    EXPECT_EQ(ReadSome(file, 10), "hello");
}

TEST(BufIfile, SharedLocksAreNotSupportedAndFailuresAreSticky) {
    const char bytes[] = "abc";
    buf_ifile<char> file(bytes, 3);
    file.LockShared(0, 1, false);
    EXPECT_TRUE(file.Bad());
    EXPECT_EQ(ReadSome(file, 3), "");
    EXPECT_EQ(file.TakeLastError().GetCode(), 0x4000Eu);
    // Taking the error cleared it, and the refused read had not moved the position, so all three
    // bytes still arrive.
    EXPECT_EQ(ReadSome(file, 3), "abc");
}

}  // namespace
