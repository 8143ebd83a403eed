// The memory file: growth, positions outside the bytes, the sticky error and the 1 GiB cap.
#include "file/file_errors.h"
#include "file/memory_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Common::MemoryFile;
constexpr uint64_t Cap = MemoryFile::MaxSize;

// The caller owns the raw pointer from CreateMemoryFile, so it is wrapped at once.
std::unique_ptr<MemoryFile> NewFile() { return std::unique_ptr<MemoryFile>(Common::CreateMemoryFile()); }

// A file without bytes has a null buffer, from which no string may be built. The size is passed
// along so that zero bytes inside the data count as content.
std::string Contents(MemoryFile& file) {
    const uint8_t* data = file.GetBuffer();
    return data ? std::string(reinterpret_cast<const char*>(data), file.GetSize()) : std::string();
}

size_t WriteAt(MemoryFile& file, uint64_t position, const std::string& data) {
    file.Seek(position);
    // Starts at a value no test expects, so a write that left count unset would be noticed.
    size_t count = 99;
    file.Write(data.data(), data.size(), &count);
    return count;
}

TEST(MemoryFile, StartsEmpty) {
    auto file = NewFile();
    EXPECT_EQ(file->GetSize(), 0u);
    EXPECT_EQ(file->GetBuffer(), nullptr);
    char byte;
    size_t count = 5;
    file->Read(&byte, 1, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(file->Bad());
}

TEST(MemoryFile, WritesGrowOverwriteAndFillGapsWithZeros) {
    auto file = NewFile();
    // Three bytes at position 10 give a size of 13, and the ten bytes before them read as zeros.
    EXPECT_EQ(WriteAt(*file, 10, "abc"), 3u);
    EXPECT_EQ(file->GetSize(), 13u);
    // Moving by 0 changes nothing and returns the current position.
    EXPECT_EQ(file->SeekCur(0), 13u);
    EXPECT_EQ(Contents(*file), std::string(10, '\0') + "abc");

    // Sixteen bytes from position 0 overwrite the old 13 and grow the file by 3 in the same write.
    EXPECT_EQ(WriteAt(*file, 0, "0123456789ABCDEF"), 16u);
    EXPECT_EQ(WriteAt(*file, 4, "xy"), 2u);  // the bytes after the range stay
    EXPECT_EQ(Contents(*file), "0123xy6789ABCDEF");
    EXPECT_EQ(file->SeekEnd(0), 16u);

    // Shrinking leaves the position past the end; reads there give nothing.
    file->Seek(12);
    file->Truncate(8);
    EXPECT_EQ(file->SeekCur(0), 12u);
    char buffer[4];
    size_t count = 7;
    file->Read(buffer, sizeof buffer, &count);
    EXPECT_EQ(count, 0u);
    // Growing again gives zeros, not the bytes cut off before.
    file->Truncate(10);
    // The length 10 is given because the text would otherwise end at its first zero.
    EXPECT_EQ(Contents(*file), std::string("0123xy67\0\0", 10));

    // From position 6 of 10 there are four bytes left, just enough to fill the buffer: 67 and the
    // two zeros from growing.
    file->Seek(6);
    file->Read(buffer, sizeof buffer, &count);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 4), std::string("67\0\0", 4));
    EXPECT_FALSE(file->Bad());
}

TEST(MemoryFile, NegativePositionsReadAndWriteNothing) {
    auto file = NewFile();
    WriteAt(*file, 0, "abc");
    // The cast gives the largest 64-bit value. Seek keeps and returns it, and the reads and writes
    // that follow move no bytes and set no error.
    EXPECT_EQ(file->Seek(static_cast<uint64_t>(-1)), static_cast<uint64_t>(-1));
    char byte;
    size_t count = 3;
    file->Read(&byte, 1, &count);
    EXPECT_EQ(count, 0u);
    file->Write("z", 1, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(file->Bad());
    EXPECT_EQ(Contents(*file), "abc");
}

TEST(MemoryFile, WritesStopAtTheCap) {
    auto file = NewFile();
    // Two bytes of room remain, so ab is stored and cde dropped. The short count is the sole sign
    // of it, as no error is set.
    EXPECT_EQ(WriteAt(*file, Cap - 2, "abcde"), 2u);
    EXPECT_EQ(file->GetSize(), Cap);
    EXPECT_FALSE(file->Bad());
    // The last three bytes are one zero from the gap, then a and b.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->GetBuffer()) + Cap - 3, 3),
              std::string("\0ab", 3));

    EXPECT_EQ(WriteAt(*file, Cap, "x"), 0u);
    EXPECT_FALSE(file->Bad());
    // The exact write of the file layer reports the short count as a full disk.
    file->Seek(Cap - 1);
    file->Write("xy", 2);
    EXPECT_EQ(file->TakeLastError().GetCode(), FileError::DiskFull);
    EXPECT_EQ(file->GetSize(), Cap);
}

TEST(MemoryFile, TruncationBeyondTheCapFailsAndSticks) {
    auto file = NewFile();
    WriteAt(*file, 0, "abc");
    // One byte too many is refused as a whole: the size stays 3 and the error is held.
    file->Truncate(Cap + 1);
    EXPECT_EQ(file->GetSize(), 3u);
    ASSERT_TRUE(file->Bad());
    // While the failure is held, reads and writes do nothing; sizes and seeks still answer.
    char byte;
    size_t count = 9;
    file->Seek(0);
    file->Read(&byte, 1, &count);
    EXPECT_EQ(count, 0u);
    file->Write("z", 1, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file->SeekEnd(0), 3u);
    // Taking the error also clears it, which lets the truncation below work again.
    const Common::Error error = file->TakeLastError();
    EXPECT_EQ(error.GetCode(), FileError::WriteFailed);
    EXPECT_EQ(Common::ToUtf8(error.GetMessage()), "Error occurred while writing to the file.");

    // The limit itself is allowed; growth keeps abc and fills the rest with zeros.
    file->Truncate(Cap);
    EXPECT_FALSE(file->Bad());
    EXPECT_EQ(file->GetSize(), Cap);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->GetBuffer()), 4),
              std::string("abc\0", 4));
}

TEST(MemoryFile, LocksAndIoctlAreNotSupported) {
    // The error is taken after each call, so every check sees the outcome of its own call and not
    // one held from before.
    auto file = NewFile();
    file->LockExclusive(0, 1, false);
    EXPECT_EQ(file->TakeLastError().GetCode(), FileError::NotSupported);
    file->LockShared(0, 1, false);
    EXPECT_EQ(file->TakeLastError().GetCode(), FileError::NotSupported);
    file->Unlock(0, 1);
    EXPECT_EQ(file->TakeLastError().GetCode(), FileError::NotSupported);
}

}  // namespace
