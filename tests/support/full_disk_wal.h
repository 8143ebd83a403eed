#pragma once
// The state a full disk leaves a WAL database in, made with plain file operations on a file
// whose "-wal" holds frames no checkpoint copied: a checkpoint wrote the newest page 1 of the
// "-wal" into the file (whose header then counts pages the file does not hold yet) and found no
// room for the rest, and the last frame of the "-wal" was written only in part. SQLite's own
// opening recovers such a file: it reads the pages from the "-wal" and drops the torn frame.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace TestSupport {

// False when the "-wal" cannot be read or holds no frame of page 1.
inline bool LeaveFullDiskState(const std::string& path) {
    std::ifstream in(path + "-wal", std::ios::binary);
    const std::string wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto bigEndian = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<unsigned char>(wal[at + i]);
        return value;
    };
    constexpr size_t HeaderSize = 32;
    constexpr size_t FrameHeaderSize = 24;
    if (wal.size() < HeaderSize)
        return false;
    const size_t pageSize = bigEndian(8);
    const size_t frameSize = FrameHeaderSize + pageSize;
    size_t lastFirstPage = 0;
    size_t lastFrame = 0;
    for (size_t at = HeaderSize; at + frameSize <= wal.size(); at += frameSize) {
        lastFrame = at;
        if (bigEndian(at) == 1)
            lastFirstPage = at;
    }
    if (lastFirstPage == 0)
        return false;
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(0);
    file.write(wal.data() + lastFirstPage + FrameHeaderSize, std::streamsize(pageSize));
    std::ofstream torn(path + "-wal", std::ios::binary | std::ios::app);
    torn.write(wal.data() + lastFrame, std::streamsize(frameSize / 2));
    return bool(file) && bool(torn);
}

}  // namespace TestSupport
