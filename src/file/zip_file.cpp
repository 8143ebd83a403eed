// Read-only zip archives: locating the end record (also inside an ELF ".zip" section), the
// central directory kept in memory, name lookup, and entries inflated through zlib.
//
// The archive is untrusted input. Every length and offset taken from it is checked against the
// bytes it refers to before use: the central directory is walked once when the archive opens,
// ELF section tables and string tables are bounded by the file size, and a local header and its
// data must lie inside the archive file. Any violation is "The file is corrupted.".
#include "file/zip_file.h"

#include "common/mutex.h"
#include "file/file_errors.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace {

// ---- record layouts (all integers little-endian)

// End of central directory record, 22 bytes; the comment that may follow is not read.
constexpr uint32_t EndSignature = 0x06054B50;
constexpr size_t EndRecordSize = 22;
constexpr size_t EndThisDisk = 4;        // 2: number of this disk, must be 0
constexpr size_t EndDirectoryDisk = 6;   // 2: disk where the directory starts, must be 0
constexpr size_t EndEntriesOnDisk = 8;   // 2: must equal the total, not 0
constexpr size_t EndEntriesTotal = 10;   // 2
constexpr size_t EndDirectorySize = 12;  // 4
constexpr size_t EndDirectoryOffset = 16;  // 4: relative to the start of the archive

// Central directory entry: 46 fixed bytes, then name, extra field and comment; entries follow
// each other without gaps. The signature is not examined.
constexpr size_t CentralSize = 46;
constexpr size_t CentralMethod = 10;          // 2: 0 stored, 8 deflated
constexpr size_t CentralCrc = 16;             // 4
constexpr size_t CentralCompressed = 20;      // 4
constexpr size_t CentralUncompressed = 24;    // 4
constexpr size_t CentralNameLength = 28;      // 2
constexpr size_t CentralExtraLength = 30;     // 2
constexpr size_t CentralCommentLength = 32;   // 2
constexpr size_t CentralLocalOffset = 42;     // 4: relative to the start of the archive

// Local file header: 30 fixed bytes, then name and extra field, then the entry's data.
constexpr uint32_t LocalSignature = 0x04034B50;
constexpr size_t LocalSize = 30;
constexpr size_t LocalFlags = 6;              // 2: bit 3 = sizes and CRC in a data descriptor
constexpr size_t LocalMethod = 8;             // 2
constexpr size_t LocalCrc = 14;               // 4
constexpr size_t LocalCompressed = 18;        // 4
constexpr size_t LocalUncompressed = 22;      // 4
constexpr size_t LocalNameLength = 26;        // 2
constexpr size_t LocalExtraLength = 28;       // 2

constexpr uint16_t MethodStored = 0;
constexpr uint16_t MethodDeflated = 8;
constexpr uint32_t InputBufferSize = 32768;

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const unsigned char* p) {
    return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}

Common::Error ZipError(uint32_t code, Common::LineTag tag, const char* function) {
    return MakeFileError(code, FileTag(tag, function));
}

// 0x40001 with the file's own error as cause; the file returns to success.
Common::Error ReadError(file_object& file, Common::LineTag tag, const char* function) {
    Common::Error error = MakeFileError(FileError::ReadFailed, FileTag(tag, function));
    error.SetSubError(file.TakeLastError());
    return error;
}

// Positions the file and reads exactly size bytes; a short read leaves 0x40002 in the file.
void ReadAt(ri_file& file, uint64_t position, void* buffer, size_t size) {
    file.Seek(position);
    if (!file.Bad())
        file.Read(buffer, size);
}

// True when [offset, offset + length) lies inside [0, limit).
bool Inside(uint64_t offset, uint64_t length, uint64_t limit) {
    return length <= limit && offset <= limit - length;
}

// ---- the shared archive state

struct zip_file_state {
    explicit zip_file_state(ri_file* file) : Archive(file) {}

    std::unique_ptr<ri_file> Archive;
    uint64_t ArchiveSize = 0;  // size of the archive file when the archive was opened
    int64_t Base = 0;          // file offset of the archive's offset 0
    uint32_t Entries = 0;
    uint32_t DirectorySize = 0;
    std::unique_ptr<unsigned char[]> Directory;  // the whole central directory, checked
    Mutex Lock;                                  // serialises every position-and-read

    // True when p points into this archive's directory bytes (keys made by another archive
    // must not be followed).
    bool Owns(const unsigned char* p) const {
        const unsigned char* first = Directory.get();
        if (!first || !p)
            return false;
        std::less<const unsigned char*> before;
        return !before(p, first) && before(p, first + DirectorySize);
    }
};

// ---- locating the end record

// Finds the ".zip" section of an ELF file whose first 64 bytes are header. True with the
// section's file offset and size; false with the reason in error.
bool GetElfZipSection(ri_file& file, const unsigned char* header, uint64_t fileSize,
                      uint64_t& offset, uint64_t& size, Common::Error& error) {
    const bool wide = header[4] == 2;
    const uint64_t tableOffset = wide ? Get64(header + 40) : Get32(header + 32);
    const uint16_t headerSize = Get16(header + (wide ? 52 : 40));
    const uint16_t entrySize = Get16(header + (wide ? 58 : 46));
    const uint16_t count = Get16(header + (wide ? 60 : 48));
    const uint16_t stringIndex = Get16(header + (wide ? 62 : 50));
    const size_t record = wide ? 64 : 40;
    const uint64_t tableSize = static_cast<uint64_t>(entrySize) * count;
    if (headerSize < (wide ? 64 : 52) || entrySize < record || count == 0 ||
        stringIndex >= count || !Inside(tableOffset, tableSize, fileSize)) {
        error = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "GetElfZipSection");
        return false;
    }
    std::unique_ptr<unsigned char[]> table(new (std::nothrow) unsigned char[tableSize]);
    if (!table) {
        error = ZipError(FileError::OutOfMemory, COMMON_LINE_TAG, "GetElfZipSection");
        return false;
    }
    size_t got = 0;
    file.Seek(tableOffset);
    if (!file.Bad())
        file.Read(table.get(), tableSize, &got);
    if (file.Bad()) {
        error = ReadError(file, COMMON_LINE_TAG, "GetElfZipSection");
        return false;
    }
    if (got != tableSize) {
        error = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "GetElfZipSection");
        return false;
    }

    const unsigned char* strings = table.get() + static_cast<size_t>(entrySize) * stringIndex;
    const uint64_t stringsOffset = wide ? Get64(strings + 24) : Get32(strings + 16);
    const uint64_t stringsSize = wide ? Get64(strings + 32) : Get32(strings + 20);
    if (!Inside(stringsOffset, stringsSize, fileSize)) {
        error = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "GetElfZipSection");
        return false;
    }
    std::unique_ptr<char[]> names(new (std::nothrow) char[stringsSize]);
    if (!names) {
        error = ZipError(FileError::OutOfMemory, COMMON_LINE_TAG, "GetElfZipSection");
        return false;
    }
    got = 0;
    file.Seek(stringsOffset);
    if (!file.Bad())
        file.Read(names.get(), stringsSize, &got);
    if (file.Bad()) {
        error = ReadError(file, COMMON_LINE_TAG, "GetElfZipSection");
        return false;
    }
    if (got != stringsSize) {
        error = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "GetElfZipSection");
        return false;
    }

    for (uint16_t i = 0; i < count; ++i) {
        const unsigned char* section = table.get() + static_cast<size_t>(entrySize) * i;
        const uint32_t nameOffset = Get32(section);
        if (nameOffset >= stringsSize ||
            !std::memchr(names.get() + nameOffset, 0, stringsSize - nameOffset)) {
            error = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "GetElfZipSection");
            return false;
        }
        if (std::strcmp(names.get() + nameOffset, ".zip") == 0) {
            offset = wide ? Get64(section + 24) : Get32(section + 16);
            size = wide ? Get64(section + 32) : Get32(section + 20);
            return true;
        }
    }
    error = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "GetElfZipSection");
    return false;
}

// An archive in an ELF section must end exactly at the section's end, without comment. The
// end record's file offset, or 0 when the file is no such ELF file.
uint64_t SearchCentralDirInElf(ri_file& file, uint64_t fileSize, Common::Error& error) {
    unsigned char header[64];
    size_t got = 0;
    file.Rewind();
    if (!file.Bad())
        file.Read(header, sizeof header, &got);
    if (file.Bad()) {
        error = ReadError(file, COMMON_LINE_TAG, "SearchCentralDirInElf");
        return 0;
    }
    const bool elf = got == sizeof header && std::memcmp(header, "\x7F" "ELF", 4) == 0 &&
                     (header[4] == 1 || header[4] == 2) && (header[5] == 1 || header[4] == 2) &&
                     header[6] == 1 && Get32(header + 20) == 1;
    if (!elf)
        return 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    if (!GetElfZipSection(file, header, fileSize, offset, size, error))
        return 0;
    if (!Inside(offset, size, fileSize) || offset + size < EndRecordSize)
        return 0;
    const uint64_t end = offset + size;
    unsigned char record[EndRecordSize];
    ReadAt(file, end - EndRecordSize, record, sizeof record);
    if (file.Bad()) {
        error = ReadError(file, COMMON_LINE_TAG, "SearchCentralDirInElf");
        return 0;
    }
    if (Get32(record) != EndSignature || end - EndRecordSize == 0)
        return 0;
    return end - EndRecordSize;
}

// The file offset of the end record nearest the file's end (at most 65535 bytes before it, so
// a comment of up to 65513 bytes is found); 0 with the reason in error.
uint64_t SearchCentralDir(ri_file& file, uint64_t fileSize, Common::Error& error) {
    uint64_t found = SearchCentralDirInElf(file, fileSize, error);
    if (found != 0) {
        error = Common::Error();
        return found;
    }
    if (fileSize <= 23) {
        error = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "SearchCentralDir");
        return 0;
    }
    const uint64_t reach = std::min<uint64_t>(fileSize - 19, 0xFFED);
    uint64_t back = 4;
    unsigned char block[1024];
    for (;;) {
        // Blocks overlap by 4 bytes so that a signature across their border is seen.
        back = std::min<uint64_t>(back + 1020, reach);
        const uint64_t start = fileSize - 18 - back;
        const size_t length = static_cast<size_t>(std::min<uint64_t>(back, sizeof block));
        ReadAt(file, start, block, length);
        if (file.Bad()) {
            error = ReadError(file, COMMON_LINE_TAG, "SearchCentralDir");
            return 0;
        }
        for (size_t i = length - 3; i-- > 0;) {
            if (block[i] == 0x50 && block[i + 1] == 0x4B && block[i + 2] == 0x05 &&
                block[i + 3] == 0x06) {
                error = Common::Error();
                return start + i;
            }
        }
        if (back >= reach) {
            error = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "SearchCentralDir");
            return 0;
        }
    }
}

// Every entry's fixed part and variable parts lie inside the directory bytes.
bool DirectoryIsConsistent(const unsigned char* directory, uint32_t size, uint32_t entries) {
    uint64_t at = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        if (!Inside(at, CentralSize, size))
            return false;
        const unsigned char* entry = directory + at;
        at += CentralSize + Get16(entry + CentralNameLength) + Get16(entry + CentralExtraLength) +
              Get16(entry + CentralCommentLength);
        if (at > size)
            return false;
    }
    return true;
}

// Opens the archive in the state's file: finds and checks the end record and reads the central
// directory. Success, or the reason the file holds no readable archive.
Common::Error OpenArchive(zip_file_state& state) {
    ri_file& file = *state.Archive;
    state.ArchiveSize = file.GetSize();
    if (file.Bad())
        return ReadError(file, COMMON_LINE_TAG, "zip_file_impl");
    Common::Error error;
    const uint64_t position = SearchCentralDir(file, state.ArchiveSize, error);
    if (position == 0)
        return error;

    unsigned char end[EndRecordSize];
    ReadAt(file, position, end, sizeof end);
    if (file.Bad())
        return ReadError(file, COMMON_LINE_TAG, "zip_file_impl");
    const uint16_t entries = Get16(end + EndEntriesTotal);
    const uint32_t directorySize = Get32(end + EndDirectorySize);
    const uint32_t directoryOffset = Get32(end + EndDirectoryOffset);
    if (Get16(end + EndEntriesOnDisk) != entries || Get16(end + EndThisDisk) != 0 ||
        Get16(end + EndDirectoryDisk) != 0 || entries == 0 ||
        static_cast<uint64_t>(directoryOffset) + directorySize > position)
        return ZipError(FileError::Corrupted, COMMON_LINE_TAG, "zip_file_impl");

    state.Entries = entries;
    state.Base = static_cast<int64_t>(position - directorySize - directoryOffset);
    state.DirectorySize = directorySize;
    std::unique_ptr<unsigned char[]> directory(new (std::nothrow) unsigned char[directorySize]);
    if (!directory)
        return ZipError(FileError::OutOfMemory, COMMON_LINE_TAG, "zip_file_impl");
    ReadAt(file, position - directorySize, directory.get(), directorySize);
    if (file.Bad())
        return ReadError(file, COMMON_LINE_TAG, "zip_file_impl");
    if (!DirectoryIsConsistent(directory.get(), directorySize, entries))
        return ZipError(FileError::Corrupted, COMMON_LINE_TAG, "zip_file_impl");
    state.Directory = std::move(directory);
    return Common::Error();
}

// ---- keys

class zip_identifier : public file_identifier {
public:
    zip_identifier(const unsigned char* entry, int32_t remaining)
        : Entry(entry), Remaining(remaining) {}
    file_identifier* Clone() const override {
        return new (std::nothrow) zip_identifier(Entry, Remaining);
    }

    const unsigned char* Entry;
    int32_t Remaining;
};

class zip_iterator : public i_dir::iterator {
public:
    // entry: a checked entry of the directory; remaining counts it.
    zip_iterator(const unsigned char* entry, int32_t remaining)
        : Entry(entry), Remaining(remaining) {
        DecodeName();
    }

    void Next() override {
        if (Bad())
            return;
        if (Remaining < 2) {
            LastError = ZipError(FileError::EndOfFile, COMMON_LINE_TAG, "Next");
            return;
        }
        Entry += CentralSize + Get16(Entry + CentralNameLength) +
                 Get16(Entry + CentralExtraLength) + Get16(Entry + CentralCommentLength);
        --Remaining;
        DecodeName();
    }
    file_identifier* GetIdentifier() override {
        return new (std::nothrow) zip_identifier(Entry, Remaining);
    }
    const char16_t* GetName() override { return Name.c_str(); }
    uint64_t GetSize() override { return Get32(Entry + CentralUncompressed); }
    uint64_t GetAllocatedSize() override { return Get32(Entry + CentralCompressed); }
    int GetType() override { return ENTRY_REGULAR; }

    const unsigned char* Entry;
    int32_t Remaining;
    Common::String Name;  // each name byte as the UTF-16 unit of the same value

private:
    void DecodeName() {
        const unsigned char* bytes = Entry + CentralSize;
        Name.assign(bytes, bytes + Get16(Entry + CentralNameLength));
    }
};

// ---- entries

class file_in_zip : public si_file {
public:
    file_in_zip(std::shared_ptr<zip_file_state> state, const unsigned char* entry);
    ~file_in_zip() override {
        if (Inflating)
            inflateEnd(&Stream);
    }

    using i_file::Read;
    void Read(void* buffer, size_t size, size_t* count) override;
    void Rewind() override;
    uint64_t GetSize() override { return Size; }

private:
    void ReadLocalHeader();

    std::shared_ptr<zip_file_state> State;
    const unsigned char* Entry;  // the central directory record
    z_stream Stream = {};
    bool Inflating = false;
    std::unique_ptr<unsigned char[]> Input;
    uint64_t HeaderOffset;
    uint64_t DataPosition = 0;  // archive file offset of the next compressed byte
    uint32_t Crc = 0;           // of the bytes delivered so far
    uint32_t CompressedLeft = 0;
    uint32_t UncompressedLeft = 0;
    uint64_t Size;
};

file_in_zip::file_in_zip(std::shared_ptr<zip_file_state> state, const unsigned char* entry)
    : State(std::move(state)),
      Entry(entry),
      HeaderOffset(static_cast<uint64_t>(State->Base) + Get32(entry + CentralLocalOffset)),
      Size(Get32(entry + CentralUncompressed)) {
    const uint16_t method = Get16(Entry + CentralMethod);
    if (method != MethodStored && method != MethodDeflated) {
        LastError = ZipError(FileError::NotSupported, COMMON_LINE_TAG, "file_in_zip");
        return;
    }
    ReadLocalHeader();
    if (Bad())
        return;
    if (method == MethodDeflated) {
        Input.reset(new (std::nothrow) unsigned char[InputBufferSize]);
        if (!Input || inflateInit2(&Stream, -15) != Z_OK) {
            LastError = ZipError(FileError::OutOfMemory, COMMON_LINE_TAG, "file_in_zip");
            return;
        }
        Inflating = true;
    }
    CompressedLeft = Get32(Entry + CentralCompressed);
    UncompressedLeft = Get32(Entry + CentralUncompressed);
}

void file_in_zip::ReadLocalHeader() {
    MutexLock lock(State->Lock);
    ri_file& file = *State->Archive;
    if (!Inside(HeaderOffset, LocalSize, State->ArchiveSize)) {
        LastError = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "ReadLocalHeader");
        return;
    }
    unsigned char header[LocalSize];
    ReadAt(file, HeaderOffset, header, sizeof header);
    if (file.Bad()) {
        LastError = ReadError(file, COMMON_LINE_TAG, "ReadLocalHeader");
        return;
    }
    const bool descriptor = (Get16(header + LocalFlags) & 0x8) != 0;
    const bool sameSizes =
        Get32(header + LocalCrc) == Get32(Entry + CentralCrc) &&
        Get32(header + LocalCompressed) == Get32(Entry + CentralCompressed) &&
        Get32(header + LocalUncompressed) == Get32(Entry + CentralUncompressed);
    if (Get32(header) != LocalSignature ||
        Get16(header + LocalMethod) != Get16(Entry + CentralMethod) ||
        (!descriptor && !sameSizes)) {
        LastError = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "ReadLocalHeader");
        return;
    }
    DataPosition = HeaderOffset + LocalSize + Get16(header + LocalNameLength) +
                   Get16(header + LocalExtraLength);
    if (!Inside(DataPosition, Get32(Entry + CentralCompressed), State->ArchiveSize))
        LastError = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "ReadLocalHeader");
}

void file_in_zip::Read(void* buffer, size_t size, size_t* count) {
    size_t local = 0;
    size_t& done = count ? *count : local;
    done = 0;
    if (size == 0 || Bad())
        return;
    MutexLock lock(State->Lock);
    if (UncompressedLeft == 0) {
        // Only the read after the last byte compares the CRC.
        if (Crc != Get32(Entry + CentralCrc))
            LastError = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "Read");
        return;
    }
    const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(size, UncompressedLeft));
    ri_file& file = *State->Archive;
    if (!Inflating) {
        const uint32_t n = std::min(wanted, CompressedLeft);
        size_t got = 0;
        if (n != 0) {
            file.Seek(DataPosition);
            if (!file.Bad())
                file.Read(buffer, n, &got);
        }
        if (file.Bad()) {
            LastError = ReadError(file, COMMON_LINE_TAG, "Read");
            return;
        }
        done = got;
        DataPosition += got;
        CompressedLeft -= static_cast<uint32_t>(got);
        UncompressedLeft -= static_cast<uint32_t>(got);
    } else {
        Stream.next_out = static_cast<Bytef*>(buffer);
        Stream.avail_out = wanted;
        int result;
        do {
            if (Stream.avail_in == 0) {
                const uint32_t k = std::min(CompressedLeft, InputBufferSize);
                if (k != 0) {
                    ReadAt(file, DataPosition, Input.get(), k);
                    if (file.Bad()) {
                        LastError = ReadError(file, COMMON_LINE_TAG, "Read");
                        break;
                    }
                    CompressedLeft -= k;
                    Stream.next_in = Input.get();
                    Stream.avail_in = k;
                    DataPosition += k;
                }
            }
            result = inflate(&Stream, Z_SYNC_FLUSH);
        } while (result == Z_OK && Stream.avail_out != 0);
        done = wanted - Stream.avail_out;
        UncompressedLeft -= static_cast<uint32_t>(done);
    }
    if (done != 0)
        Crc = static_cast<uint32_t>(
            crc32(Crc, static_cast<const Bytef*>(buffer), static_cast<uInt>(done)));
    else if (!Bad())
        LastError = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "Read");
}

void file_in_zip::Rewind() {
    if (Bad())
        return;
    LastError = ZipError(FileError::NotSupported, COMMON_LINE_TAG, "Rewind");
}

// ---- the archive directory

class zip_file_impl : public si_dir {
public:
    explicit zip_file_impl(std::shared_ptr<zip_file_state> state) : State(std::move(state)) {}

    // Opens the archive; the outcome is this object's last error.
    void Open() { LastError = OpenArchive(*State); }

    si_file* OpenI(const char16_t* name, bool) override {
        std::unique_ptr<i_dir::iterator> entry(GetIterator(name));
        return entry ? OpenEntry(static_cast<zip_iterator*>(entry.get())->Entry) : nullptr;
    }
    si_file* OpenI(const i_dir::iterator* entry, bool) override {
        const auto* zip = dynamic_cast<const zip_iterator*>(entry);
        if (!zip || zip->Bad() || !State->Owns(zip->Entry)) {
            LastError = ZipError(FileError::OpenFailed, COMMON_LINE_TAG, "OpenI");
            return nullptr;
        }
        return OpenEntry(zip->Entry);
    }
    si_file* OpenI(const file_identifier* id, bool) override {
        const auto* zip = dynamic_cast<const zip_identifier*>(id);
        if (!zip || !State->Owns(zip->Entry)) {
            LastError = ZipError(FileError::OpenFailed, COMMON_LINE_TAG, "OpenI");
            return nullptr;
        }
        return OpenEntry(zip->Entry);
    }

    i_dir* OpenDir(const char16_t* name) override {
        if (name && name[0] == u'.' && name[1] == 0)
            return Share();
        LastError = ZipError(FileError::NotSupported, COMMON_LINE_TAG, "OpenDir");
        return nullptr;
    }
    i_dir* OpenDir(const i_dir::iterator*) override {
        LastError = ZipError(FileError::NotSupported, COMMON_LINE_TAG, "OpenDir");
        return nullptr;
    }
    i_dir* OpenDir(const file_identifier*) override {
        LastError = ZipError(FileError::NotSupported, COMMON_LINE_TAG, "OpenDir");
        return nullptr;
    }
    // The archive is flat: the path stays whole so that the lookup that follows uses the full
    // entry name.
    i_dir* OpenParentDir(const char16_t**) override { return Share(); }

    i_dir::iterator* GetIterator() override {
        if (!State->Directory) {
            LastError = ZipError(FileError::Corrupted, COMMON_LINE_TAG, "GetIterator");
            return nullptr;
        }
        auto* entries = new (std::nothrow)
            zip_iterator(State->Directory.get(), static_cast<int32_t>(State->Entries));
        LastError = entries ? Common::Error()
                            : ZipError(FileError::OutOfMemory, COMMON_LINE_TAG, "GetIterator");
        return entries;
    }
    i_dir::iterator* GetIterator(const char16_t* name) override {
        std::unique_ptr<i_dir::iterator> entries(GetIterator());
        if (!entries)
            return nullptr;
        auto* zip = static_cast<zip_iterator*>(entries.get());
        while (!NameMatches(name ? name : u"", zip->Name)) {
            zip->Next();
            if (zip->Bad()) {
                LastError = zip->TakeLastError();
                return nullptr;
            }
        }
        return entries.release();
    }
    i_dir::iterator* GetIterator(const file_identifier* id) override {
        const auto* zip = dynamic_cast<const zip_identifier*>(id);
        if (!zip || !State->Owns(zip->Entry)) {
            LastError = ZipError(FileError::NotFound, COMMON_LINE_TAG, "GetIterator");
            return nullptr;
        }
        auto* entry = new (std::nothrow) zip_iterator(zip->Entry, zip->Remaining);
        LastError = entry ? Common::Error()
                          : ZipError(FileError::OutOfMemory, COMMON_LINE_TAG, "GetIterator");
        return entry;
    }
    i_dir::iterator* GetSelfIterator() override {
        LastError = ZipError(FileError::NotSupported, COMMON_LINE_TAG, "GetSelfIterator");
        return nullptr;
    }

    int Compare(i_dir* other) override { return other == static_cast<i_dir*>(this) ? 0 : 2; }
    int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override {
        const auto* first = dynamic_cast<const zip_identifier*>(a);
        const auto* second = dynamic_cast<const zip_identifier*>(b);
        return first && second && first->Entry == second->Entry &&
                       first->Remaining == second->Remaining
                   ? 0
                   : 1;
    }

private:
    // Letters compare without case; a "\" asked for matches only a stored "/", and a stored
    // "\" matches nothing.
    static bool NameMatches(const char16_t* wanted, const Common::String& stored) {
        auto upper = [](char16_t c) {
            return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
        };
        for (size_t i = 0;; ++i) {
            const char16_t a = wanted[i];
            if (i == stored.size())
                return a == 0;
            const char16_t b = stored[i];
            if (a == 0)
                return false;
            if (a == u'\\') {
                if (b != u'/')
                    return false;
            } else if (b == u'\\' || upper(a) != upper(b)) {
                return false;
            }
        }
    }

    // A further archive object on the same state; it takes over this object's last error.
    i_dir* Share() {
        auto* dir = new (std::nothrow) zip_file_impl(State);
        if (!dir) {
            LastError = ZipError(FileError::OutOfMemory, COMMON_LINE_TAG, "OpenDir");
            return nullptr;
        }
        dir->LastError = TakeLastError();
        return dir;
    }

    // The entry's failures stay in the file's own last error for the caller to look at.
    si_file* OpenEntry(const unsigned char* entry) {
        auto* file = new (std::nothrow) file_in_zip(State, entry);
        LastError = file ? Common::Error()
                         : ZipError(FileError::OutOfMemory, COMMON_LINE_TAG, "OpenI");
        return file;
    }

    std::shared_ptr<zip_file_state> State;
};

}  // namespace

si_dir* CreateZipDir(ri_file* archive) {
    if (!archive)
        return nullptr;
    std::shared_ptr<zip_file_state> state;
    try {
        state = std::make_shared<zip_file_state>(archive);
    } catch (const std::bad_alloc&) {
        delete archive;
        return nullptr;
    }
    auto* dir = new (std::nothrow) zip_file_impl(std::move(state));
    if (!dir)
        return nullptr;  // the state, and the file with it, went with the failed allocation
    dir->Open();
    if (dir->Bad()) {
        delete dir;
        return nullptr;
    }
    return dir;
}
