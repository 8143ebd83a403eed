#include "file/memory_file.h"

#include "file/file_errors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Common {
namespace {

class MemoryFileImpl final : public MemoryFile {
public:
    ~MemoryFileImpl() override { std::free(Data); }

    void Read(void* buffer, size_t size, size_t* count) override;
    using i_file::Read;
    void Write(const void* data, size_t size, size_t* count) override;
    using o_file::Write;
    void Truncate(uint64_t length) override;

    uint64_t GetSize() override { return Size; }
    uint64_t Seek(uint64_t position) override {
        Position = static_cast<int64_t>(position);
        return position;
    }
    // Position arithmetic wraps instead of overflowing; any result is accepted.
    uint64_t SeekCur(int64_t offset) override {
        return Seek(static_cast<uint64_t>(Position) + static_cast<uint64_t>(offset));
    }
    uint64_t SeekEnd(int64_t offset) override {
        return Seek(Size + static_cast<uint64_t>(offset));
    }

    const uint8_t* GetBuffer() override { return Size == 0 ? nullptr : Data; }

private:
    // Makes the contents exactly size bytes long, new bytes zero. False when memory runs out
    // (the contents are unchanged then).
    bool Resize(uint64_t size);

    // Data[0, Size) are the file's bytes; Data[Size, Capacity) is spare room whose content is
    // undefined. A larger block comes from calloc, so growing far (up to the 1 GiB cap) touches
    // only the pages that are actually written.
    uint8_t* Data = nullptr;
    uint64_t Size = 0;
    uint64_t Capacity = 0;
    int64_t Position = 0;
};

bool MemoryFileImpl::Resize(uint64_t size) {
    if (size > Capacity) {
        uint64_t capacity = std::min(std::max(size, Capacity * 2), MaxSize);
        auto* block = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity), 1));
        if (!block)
            return false;
        if (Size != 0)
            std::memcpy(block, Data, static_cast<size_t>(Size));
        std::free(Data);
        Data = block;
        Capacity = capacity;
    } else if (size > Size) {
        std::memset(Data + Size, 0, static_cast<size_t>(size - Size));
    }
    Size = size;
    return true;
}

void MemoryFileImpl::Read(void* buffer, size_t size, size_t* count) {
    if (count)
        *count = 0;
    if (Bad() || size == 0 || Position < 0 || static_cast<uint64_t>(Position) >= Size)
        return;
    const uint64_t n = std::min<uint64_t>(size, Size - static_cast<uint64_t>(Position));
    std::memcpy(buffer, Data + Position, static_cast<size_t>(n));
    Position += static_cast<int64_t>(n);
    if (count)
        *count = static_cast<size_t>(n);
}

void MemoryFileImpl::Write(const void* data, size_t size, size_t* count) {
    if (count)
        *count = 0;
    // A position at or past the cap (a negative one included) takes nothing; the short count is
    // what the caller sees as a full disk.
    if (Bad() || size == 0 || static_cast<uint64_t>(Position) >= MaxSize)
        return;
    const uint64_t position = static_cast<uint64_t>(Position);
    const uint64_t n = std::min<uint64_t>(size, MaxSize - position);
    if (position + n > Size && !Resize(position + n)) {
        LastError = MakeFileError(FileError::OutOfMemory, FileTag(COMMON_LINE_TAG, "Write"));
        return;
    }
    std::memcpy(Data + position, data, static_cast<size_t>(n));
    Position += static_cast<int64_t>(n);
    if (count)
        *count = static_cast<size_t>(n);
}

void MemoryFileImpl::Truncate(uint64_t length) {
    if (Bad() || length == Size)
        return;
    if (length > MaxSize) {
        LastError = MakeFileError(FileError::WriteFailed, FileTag(COMMON_LINE_TAG, "Truncate"));
        return;
    }
    if (!Resize(length))
        LastError = MakeFileError(FileError::OutOfMemory, FileTag(COMMON_LINE_TAG, "Truncate"));
}

}  // namespace

MemoryFile* CreateMemoryFile() { return new MemoryFileImpl(); }

}  // namespace Common
