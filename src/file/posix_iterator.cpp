// The POSIX directory iterators: one walks a directory stream, one stands on a single path.
// Both answer the attribute queries from the entry's lstat status.
#include "file/file_errors.h"
#include "file/file_identifier.h"
#include "file/file_name.h"
#include "file/posix_dir.h"

#include <cerrno>
#include <cstring>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {
// Nanoseconds count forward from the second even before 1970, so the sum stays right there: -1 s
// with 500000000 ns gives -1000 + 500 = -500.
int64_t Milliseconds(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}
}  // namespace

// ---- stat_iterator

void posix_dir::stat_iterator::DoStat(const std::string& path) {
    // lstat rather than stat, so a symbolic link is described itself and its target is not looked
    // up.
    if (::lstat(path.c_str(), &Status) != 0) {
        StatusValid = false;
        LastError = MakePosixError(FileError::ReadFailed, nullptr, path.c_str(), nullptr,
                                   FileTag(COMMON_LINE_TAG, "DoStat"));
        return;
    }
    LastError = Common::Error();
    StatusValid = true;
    // A fresh status makes any target read earlier stale, so the state returns to 0, and the path
    // is kept for the readlink in GetSymLinkTarget.
    if (S_ISLNK(Status.st_mode)) {
        LinkPath = path;
        LinkState = 0;
    }
}

// Drops whatever was derived from the current entry. It must run before the stream moves on, or
// the next entry would answer with the old name, status or size.
void posix_dir::stat_iterator::ClearEntry() {
    NameCache.clear();
    TargetCache.clear();
    StatusValid = false;
    LinkPath.clear();
    LinkState = 0;
    AllocatedSize = 0;
    AllocatedKnown = false;
}

// Common part of both AcquireAllocatedSize overrides. The status is read through the virtual
// StatFile, and a failure leaves AllocatedKnown false, so no size is recorded.
void posix_dir::stat_iterator::AcquireAllocatedSizeShared() {
    if (Bad() || AllocatedKnown)
        return;
    StatFile();
    if (Bad())
        return;
    // st_blocks counts 512-byte units whatever the file system's block size is: 8 blocks are 4096
    // bytes.
    AllocatedSize = static_cast<uint64_t>(Status.st_blocks) * 512;
    AllocatedKnown = true;
}

// The type bits must be masked out first because the mode also carries the permissions. An
// unlisted type counts as a regular file.
int posix_dir::stat_iterator::TypeFromMode(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return ENTRY_DIRECTORY;
        case S_IFCHR: return ENTRY_CHAR_DEVICE;
        case S_IFBLK: return ENTRY_BLOCK_DEVICE;
        case S_IFIFO: return ENTRY_FIFO;
        case S_IFSOCK: return ENTRY_SOCKET;
        case S_IFLNK: return ENTRY_SYMLINK;
        default: return ENTRY_REGULAR;
    }
}

// Converts the raw name on first use. The pointer refers to NameCache and so lasts only until the
// entry is cleared; without an entry the result is an empty string.
const char16_t* posix_dir::stat_iterator::GetName() {
    if (NameCache.empty()) {
        if (const char* raw = GetRawName())
            NameCache = FileNameToText16(raw);
    }
    return NameCache.c_str();
}

// The caller receives a newly allocated object, or null when there is no current entry.
file_identifier* posix_dir::stat_iterator::GetIdentifier() {
    const char* raw = GetRawName();
    if (!raw)
        return nullptr;
    // The raw bytes travel with their NUL, so the identifier can open the entry exactly.
    return new the_identifier(GetName(), raw, std::strlen(raw) + 1);
}

uint64_t posix_dir::stat_iterator::GetSize() {
    StatFile();
    return Bad() ? 0 : static_cast<uint64_t>(Status.st_size);
}

uint64_t posix_dir::stat_iterator::GetAllocatedSize() {
    if (!AllocatedKnown)
        AcquireAllocatedSize();
    return Bad() || !AllocatedKnown ? 0 : AllocatedSize;
}

int posix_dir::stat_iterator::GetType() {
    StatFile();
    return Bad() ? 0 : TypeFromMode(Status.st_mode);
}

int64_t posix_dir::stat_iterator::GetModificationTime() {
    StatFile();
    return Bad() ? 0 : Milliseconds(Status.st_mtim);
}

int64_t posix_dir::stat_iterator::GetChangeTime() {
    StatFile();
    return Bad() ? 0 : Milliseconds(Status.st_ctim);
}

int64_t posix_dir::stat_iterator::GetAccessTime() {
    StatFile();
    return Bad() ? 0 : Milliseconds(Status.st_atim);
}

// All ones marks an unreadable status here and for owner and group, where 0 would be a real
// answer: root.
uint32_t posix_dir::stat_iterator::GetUnixMode() {
    StatFile();
    return Bad() ? 0xFFFFFFFF : static_cast<uint32_t>(Status.st_mode);
}

bool posix_dir::stat_iterator::IsHidden() {
    if (Bad())
        return true;
    const char* raw = GetRawName();
    return !raw || raw[0] == '.';
}

uint32_t posix_dir::stat_iterator::GetUnixOwner() {
    StatFile();
    return Bad() ? 0xFFFFFFFF : static_cast<uint32_t>(Status.st_uid);
}

uint32_t posix_dir::stat_iterator::GetUnixGroup() {
    StatFile();
    return Bad() ? 0xFFFFFFFF : static_cast<uint32_t>(Status.st_gid);
}

uint32_t posix_dir::stat_iterator::GetLinkCount() {
    StatFile();
    return Bad() ? 1 : static_cast<uint32_t>(Status.st_nlink);
}

// st_rdev is the device a special file stands for, not st_dev, the device that holds the entry.
uint32_t posix_dir::stat_iterator::GetDeviceMajor() {
    StatFile();
    return Bad() ? 0 : static_cast<uint32_t>(major(Status.st_rdev));
}

uint32_t posix_dir::stat_iterator::GetDeviceMinor() {
    StatFile();
    return Bad() ? 0 : static_cast<uint32_t>(minor(Status.st_rdev));
}

uint64_t posix_dir::stat_iterator::GetInode() {
    StatFile();
    return Bad() ? 0 : static_cast<uint64_t>(Status.st_ino);
}

// LinkState is 0 while the target is unread, 1 when TargetCache holds it and -1 after a failed
// read. A failing readlink yields null without setting LastError.
const char16_t* posix_dir::stat_iterator::GetSymLinkTarget() {
    StatFile();
    if (Bad() || !S_ISLNK(Status.st_mode))
        return nullptr;
    if (LinkState == 1)
        return TargetCache.c_str();
    if (LinkState == -1)
        return nullptr;  // reading the link failed before: report no target
    char buffer[4096];
    // readlink does not terminate its result, so one byte of the buffer stays free for the NUL
    // written at index n.
    ssize_t n = ::readlink(LinkPath.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) {
        LinkState = -1;
        return nullptr;
    }
    buffer[n] = 0;
    TargetCache = FileNameToText16(buffer);
    LinkState = 1;
    return TargetCache.c_str();
}

// ---- iterator over a directory stream

posix_dir::iterator::iterator(const std::string& path, DIR* stream)
    : DirPath(path.size() > 1 ? path + "/" : path), Stream(stream) {
    // Stands on the first real entry from the start; for an empty directory the new iterator
    // already reports EndOfFile.
    Next();
}

// The iterator owns the stream. Closing it also ends the life of the entry that Entry points to.
posix_dir::iterator::~iterator() { ::closedir(Stream); }

void posix_dir::iterator::Next() {
    if (Bad())
        return;
    ClearEntry();
    for (;;) {
        // readdir returns null both at the end and on failure and sets errno only on failure, so
        // an older value must be cleared before each call.
        errno = 0;
        Entry = ::readdir(Stream);
        if (!Entry) {
            // errno 0 is the normal end; it travels as the cause either way.
            LastError = MakePosixError(FileError::EndOfFile, nullptr, DirPath.c_str(), nullptr,
                                       FileTag(COMMON_LINE_TAG, "Next"));
            return;
        }
        const char* name = Entry->d_name;
        // The directory itself and its parent are skipped; other names starting with a dot are
        // delivered.
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            return;
    }
}

int posix_dir::iterator::GetType() {
    if (Bad())
        return 0;
    // The stream usually knows the type, which saves reading the status.
    if (!StatusValid && Entry) {
        switch (Entry->d_type) {
            case DT_FIFO: return ENTRY_FIFO;
            case DT_CHR: return ENTRY_CHAR_DEVICE;
            case DT_DIR: return ENTRY_DIRECTORY;
            case DT_BLK: return ENTRY_BLOCK_DEVICE;
            case DT_REG: return ENTRY_REGULAR;
            case DT_LNK: return ENTRY_SYMLINK;
            case DT_SOCK: return ENTRY_SOCKET;
            // Some file systems report DT_UNKNOWN; the type then comes from lstat through the base
            // class.
            default: break;
        }
    }
    return stat_iterator::GetType();
}

// The bytes belong to the stream's record, which the next readdir may overwrite, so the pointer
// must not be kept across Next.
const char* posix_dir::iterator::GetRawName() const { return Entry ? Entry->d_name : nullptr; }

void posix_dir::iterator::StatFile() {
    if (Bad())
        return;
    // Entry is null once the stream has ended, even if the error that reported the end has since
    // been taken.
    if (!Entry) {
        LastError = MakeFileError(FileError::ReadFailed, FileTag(COMMON_LINE_TAG, "StatFile"));
        return;
    }
    // DirPath already ends in a slash, so "/etc" gives "/etc/hosts"; the root stays "/" and gives
    // "/etc" without a doubled slash.
    DoStat(DirPath + Entry->d_name);
}

void posix_dir::iterator::AcquireAllocatedSize() {
    if (Bad() || AllocatedKnown)
        return;
    if (!Entry) {
        LastError = MakeFileError(FileError::ReadFailed,
                                  FileTag(COMMON_LINE_TAG, "AcquireAllocatedSize"));
        return;
    }
    AcquireAllocatedSizeShared();
}

// ---- iterator on one path

posix_dir::self_iterator::self_iterator(const std::string& path) : FullPath(path) {
    size_t slash = path.rfind('/');
    // The name is what follows the last slash: "/usr/lib" gives "lib", and a path without a slash
    // is used whole. The root leaves nothing and is named "/".
    Name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (Name.empty())
        Name.assign(1, '/');  // g++ 12 at -O2 reports a false overlap for `Name = "/"`
    DoStat(FullPath);
}

// There is no second entry to move to, so a step reports NotSupported, not the EndOfFile that ends
// a directory walk.
void posix_dir::self_iterator::Next() {
    if (Bad())
        return;
    LastError = MakeFileError(FileError::NotSupported, FileTag(COMMON_LINE_TAG, "Next"));
}

const char* posix_dir::self_iterator::GetRawName() const { return Name.c_str(); }

// The constructor has already read the status, and the queries answer from that snapshot. If that
// lstat failed and its error was taken, this reports NotSupported and does not try again.
void posix_dir::self_iterator::StatFile() {
    if (Bad() || StatusValid)
        return;
    LastError = MakeFileError(FileError::NotSupported, FileTag(COMMON_LINE_TAG, "StatFile"));
}

void posix_dir::self_iterator::AcquireAllocatedSize() { AcquireAllocatedSizeShared(); }
