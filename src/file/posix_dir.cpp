/*
 * Implements a directory on POSIX system calls, identified by an absolute path string and not by
 * an open descriptor. Methods that take a name, iterator or identifier turn it into a full path,
 * mostly through GetPath, and then make the system call on that path. Outcomes travel through the
 * shared LastError: GetPath resets it to success or records a failure, callers test Bad() before
 * going on, and a system call that fails replaces it. Files are opened through Open, which also
 * takes the lock of unshared files. Since each operation overwrites LastError, it has to be
 * examined before the next call.
 */
#include "file/posix_dir.h"

#include "common/assertion.h"
#include "file/file_errors.h"
#include "file/file_identifier.h"
#include "file/file_name.h"
#include "file/linux_ex.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

Common::LineTag Tag(Common::LineTag tag, const char* function) { return FileTag(tag, function); }

// Writing past the file-size limit must fail with EFBIG instead of ending the process.
void IgnoreFileSizeSignal() {
    // The signal disposition belongs to the whole process, so it is set once, at the first open
    // for writing, and stays ignored afterwards.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}

}  // namespace

rio_dir* CreatePosixDir() {
    // Read once: a later change of the working directory is not seen.
    static const std::string workingDir = [] {
        // If the working directory cannot be read or its path does not fit the buffer, the root
        // directory is used instead.
        char buffer[4096];
        return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
    }();
    return new posix_dir(workingDir);
}

// The path is stored unchecked. The other methods expect it to be absolute and without a trailing
// "/", except for the root itself.
posix_dir::posix_dir(std::string path) : Path(std::move(path)) {}

posix_dir::~posix_dir() {
    // A watch that is still active is ended while the object's members still exist.
    if (Watch)
        EnableNotification(nullptr);
}

// ---- keys

void posix_dir::GetPath(std::string& out, const char16_t* name) {
    // An empty but non-null name is allowed and adds nothing, so the result is the directory's own
    // path. Null and unconvertible names fail and leave the output empty.
    std::string bytes = Text16ToFileName(name);
    // A name that does not convert (or none at all) must not turn into the directory itself.
    if (bytes.empty() && (!name || name[0] != 0)) {
        out.clear();
        LastError = MakePathError(FileError::OpenFailed, nullptr, Path.c_str(), nullptr,
                                  Tag(COMMON_LINE_TAG, "GetPath"));
        return;
    }
    out = Path;
    Common::AppendPath(out, bytes.c_str());
    // Clearing the error here lets callers rely on Bad() right after GetPath, whatever an earlier
    // operation left behind.
    LastError = Common::Error();
}

void posix_dir::GetPath(std::string& out, const i_dir::iterator* entry) {
    // An iterator of another directory implementation fails the cast and is treated like one
    // without a name. The raw bytes are used directly, so the name does not pass through a UTF-16
    // conversion.
    const auto* posix = dynamic_cast<const stat_iterator*>(entry);
    const char* raw = posix && !posix->Bad() ? posix->GetRawName() : nullptr;
    if (!raw) {
        out.clear();
        LastError = MakeFileError(FileError::OpenFailed, Tag(COMMON_LINE_TAG, "GetPath"));
        return;
    }
    out = Path;
    Common::AppendPath(out, raw);
    LastError = Common::Error();
}

void posix_dir::GetPath(std::string& out, const file_identifier* id) {
    // Null identifiers and those of another implementation give no raw name and fail like an
    // unusable iterator.
    const auto* posix = dynamic_cast<const the_identifier*>(id);
    const char* raw = posix ? posix->GetRawName() : nullptr;
    if (!raw) {
        out.clear();
        LastError = MakeFileError(FileError::OpenFailed, Tag(COMMON_LINE_TAG, "GetPath"));
        return;
    }
    out = Path;
    Common::AppendPath(out, raw);
    LastError = Common::Error();
}

// ---- opening files

posix_file* posix_dir::Open(const char* path, int flags, bool shared, int mode) {
    // Without the shared flag the file is truncated only once its lock is held, so a file that
    // another process holds keeps its contents.
    bool truncate = false;
    // An unshared Create arrives with O_RDWR | O_CREAT | O_TRUNC and opens with O_RDWR | O_CREAT;
    // the truncation follows after the lock. A shared open keeps O_TRUNC and takes no lock.
    if (!shared && (flags & O_TRUNC)) {
        flags &= ~O_TRUNC;
        truncate = true;
    }
    const int access = flags & O_ACCMODE;
    if (access == O_WRONLY || access == O_RDWR)
        IgnoreFileSizeSignal();
    int fd = LinuxExOpen(path, flags, mode);
    if (fd == -1) {
        // The error is built from errno, so it has to be made before any other system call. This
        // is also why the close below comes after the error and not before it.
        LastError = MakePosixError(FileError::OpenFailed, nullptr, path, nullptr,
                                   Tag(COMMON_LINE_TAG, "Open"));
        return nullptr;
    }
    // Keeps the descriptor from being inherited by programs that this process starts with exec.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        LastError = MakePosixError(FileError::OpenFailed, nullptr, path, nullptr,
                                   Tag(COMMON_LINE_TAG, "Open"));
        ::close(fd);
        return nullptr;
    }
    if (!shared) {
        // The third argument separates read-only opens from those that may write.
        Common::Error lock = DoLockFileHandle(true, fd, access != O_RDONLY, false, 0, 0);
        if (!lock.IsSuccess()) {
            // A refused lock is reported as AccessDenied for this path, with the lock's own error
            // as the sub-error. No file object exists yet, so the descriptor is closed by hand.
            Common::Error denied = MakePathError(FileError::AccessDenied, nullptr, path, nullptr,
                                                 Tag(COMMON_LINE_TAG, "Open"));
            denied.SetSubError(lock);
            LastError = denied;
            LinuxExClose(fd);
            return nullptr;
        }
    }
    // From here on the descriptor belongs to the file object; the failure path below deletes the
    // object and does not close the descriptor separately.
    auto* file = new posix_file(fd, shared);
    if (truncate) {
        file->Truncate(0);
        if (file->Bad()) {
            // The cause has to be taken out before the file is deleted, since it is stored in the
            // file.
            Common::Error cause = file->TakeLastError();
            Common::Error error = MakePosixError(FileError::OpenFailed, nullptr, path, nullptr,
                                                 Tag(COMMON_LINE_TAG, "Open"));
            error.SetSubError(cause);
            LastError = error;
            delete file;
            return nullptr;
        }
    }
    LastError = Common::Error();
    return file;
}

// The nine open methods differ only in the kind of key and the access mode. None passes O_CREAT or
// O_TRUNC; creating and emptying files is left to Create.
si_file* posix_dir::OpenI(const char16_t* name, bool shared) {
    return OpenEntry(name, O_RDONLY, shared);
}
si_file* posix_dir::OpenI(const i_dir::iterator* entry, bool shared) {
    return OpenEntry(entry, O_RDONLY, shared);
}
si_file* posix_dir::OpenI(const file_identifier* id, bool shared) {
    return OpenEntry(id, O_RDONLY, shared);
}
ro_file* posix_dir::OpenO(const char16_t* name, bool shared) {
    return OpenEntry(name, O_WRONLY, shared);
}
ro_file* posix_dir::OpenO(const i_dir::iterator* entry, bool shared) {
    return OpenEntry(entry, O_WRONLY, shared);
}
ro_file* posix_dir::OpenO(const file_identifier* id, bool shared) {
    return OpenEntry(id, O_WRONLY, shared);
}
rio_file* posix_dir::OpenIO(const char16_t* name, bool shared) {
    return OpenEntry(name, O_RDWR, shared);
}
rio_file* posix_dir::OpenIO(const i_dir::iterator* entry, bool shared) {
    return OpenEntry(entry, O_RDWR, shared);
}
rio_file* posix_dir::OpenIO(const file_identifier* id, bool shared) {
    return OpenEntry(id, O_RDWR, shared);
}

rio_file* posix_dir::Create(const char16_t* name, bool shared, const access_rights* access) {
    // The mode matters only when the file does not exist yet, and the process's umask is applied
    // to it. An existing file is emptied and keeps its permissions.
    const int mode = access ? static_cast<int>(access->Mode) : 0644;
    std::string path;
    GetPath(path, name);
    // Open is skipped when the name gave no path. GetPath reports that as OpenFailed, so it too
    // becomes CreateFailed below, with the directory's path because the file's is empty.
    rio_file* file = Bad() ? nullptr : Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, shared, mode);
    // A failure the errno table left unmapped is reported as a failed creation; mapped ones
    // (a missing directory, a denied access) stay as they are.
    if (LastError.GetCode() == FileError::OpenFailed) {
        Common::Error error = MakePathError(FileError::CreateFailed, nullptr,
                                            path.empty() ? Path.c_str() : path.c_str(), nullptr,
                                            Tag(COMMON_LINE_TAG, "Create"));
        // The original error is attached before LastError is overwritten, so the reason stays
        // available.
        error.SetSubError(LastError);
        LastError = error;
    }
    return file;
}

// ---- opening directories

posix_dir* posix_dir::OpenDir(const char16_t* name) {
    return OpenEntryDir(name);
}
posix_dir* posix_dir::OpenDir(const i_dir::iterator* entry) {
    return OpenEntryDir(entry);
}
posix_dir* posix_dir::OpenDir(const file_identifier* id) {
    return OpenEntryDir(id);
}

posix_dir* posix_dir::OpenParentDir(const char16_t** path) {
    const char16_t* text = path ? *path : nullptr;
    const char16_t* slash = nullptr;
    // Finds the last "/" in a single pass. A null path or null text ends the loop at once and
    // counts as having no separator.
    for (const char16_t* p = text; p && *p; ++p) {
        if (*p == u'/')
            slash = p;
    }
    if (!slash)
        return OpenDir(u".");
    // The separator stays part of the parent, which makes "/x" open "/" and not an empty name. For
    // "a/b/c.txt" the slash is at index 3, so the parent is the first 4 characters, "a/b/".
    Common::String parent(text, static_cast<size_t>(slash - text) + 1);
    posix_dir* dir = OpenDir(parent.c_str());
    // Only on success is the caller's pointer moved to the last component, "c.txt" in that
    // example. It still points into the caller's text, so nothing has to be freed and the text
    // must stay alive.
    if (dir)
        *path = slash + 1;
    return dir;
}

// Opens "." relative to this directory, which yields a separate object with its own error state.
posix_dir* posix_dir::Duplicate() { return OpenDir(u"."); }

posix_dir* posix_dir::OpenSpecialDir(unsigned kind) {
    // The directories are not checked for existence here. If one is missing, the first operation
    // on the returned object reports it.
    switch (kind) {
        case SPECIAL_DIR_VAR_LIB: return new posix_dir("/var/lib");
        case SPECIAL_DIR_TMP: return new posix_dir("/tmp");
        case SPECIAL_DIR_VAR_LOG: return new posix_dir("/var/log");
        case SPECIAL_DIR_HOME:
        case SPECIAL_DIR_USER_HOME: {
            const char* home = std::getenv("HOME");
            // An unset, empty or relative HOME is refused, because a posix_dir needs an absolute
            // path.
            if (!home || home[0] != '/') {
                LastError = MakeFileError(FileError::OpenFailed,
                                          Tag(COMMON_LINE_TAG, "OpenSpecialDir"));
                return nullptr;
            }
            // Keeps the form of every directory path: absolute, no trailing "/".
            std::string path = "/";
            Common::AppendPath(path, home);
            return new posix_dir(std::move(path));
        }
        default:
            LastError = MakeFileError(FileError::NotSupported,
                                      Tag(COMMON_LINE_TAG, "OpenSpecialDir"));
            return nullptr;
    }
}

// ---- iterators

posix_dir::iterator* posix_dir::CreateIterator(const char* path, DIR* stream) {
    // The nothrow form returns null when memory runs out, so GetIterator can still close the
    // stream and report OutOfMemory.
    return new (std::nothrow) iterator(path, stream);
}

posix_dir::self_iterator* posix_dir::CreateSelfIterator(const char* path) {
    return new (std::nothrow) self_iterator(path);
}

i_dir::iterator* posix_dir::GetIterator() {
    DIR* stream = ::opendir(Path.c_str());
    if (!stream) {
        LastError = MakePosixError(FileError::OpenFailed, nullptr, Path.c_str(), nullptr,
                                   Tag(COMMON_LINE_TAG, "GetIterator"));
        return nullptr;
    }
    // On success the iterator takes over the stream; on failure it is still owned here and has to
    // be closed.
    iterator* entries = CreateIterator(Path.c_str(), stream);
    if (!entries) {
        ::closedir(stream);
        LastError = MakeFileError(FileError::OutOfMemory, Tag(COMMON_LINE_TAG, "GetIterator"));
        return nullptr;
    }
    LastError = Common::Error();
    return entries;
}

// Common end of the iterators that describe one path instead of listing a directory. The caller
// owns the result.
i_dir::iterator* posix_dir::MakeSelfIterator(const std::string& path) {
    if (path.empty()) {
        LastError = MakeFileError(FileError::OpenFailed, Tag(COMMON_LINE_TAG, "GetIterator"));
        return nullptr;
    }
    self_iterator* entry = CreateSelfIterator(path.c_str());
    if (!entry) {
        LastError = MakeFileError(FileError::OutOfMemory, Tag(COMMON_LINE_TAG, "GetIterator"));
        return nullptr;
    }
    // A constructor cannot return a failure, so the entry's own error is moved into the directory.
    // If it is one, the unusable entry is deleted and the caller gets null.
    LastError = entry->TakeLastError();
    if (Bad()) {
        delete entry;
        return nullptr;
    }
    return entry;
}

i_dir::iterator* posix_dir::GetIterator(const char16_t* name) {
    std::string path;
    GetPath(path, name);
    return Bad() ? nullptr : MakeSelfIterator(path);
}

i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
    const auto* posix = dynamic_cast<const the_identifier*>(id);
    const char* raw = posix ? posix->GetRawName() : nullptr;
    if (!raw) {
        LastError = MakeFileError(FileError::OpenFailed, Tag(COMMON_LINE_TAG, "GetIterator"));
        return nullptr;
    }
    std::string path = Path;
    // The root already ends with a separator: "/" and "a" give "/a", while "/tmp" and "a" give
    // "/tmp/a".
    if (path != "/")
        path += '/';
    path += raw;
    return MakeSelfIterator(path);
}

i_dir::iterator* posix_dir::GetSelfIterator() { return MakeSelfIterator(Path); }

// ---- queries

const char16_t* posix_dir::GetFullPath() {
    // Converted at the first call and then kept, so the returned pointer refers to memory of this
    // object. The result ends with exactly one "/", which lets callers append a name directly. The
    // temporary string lives until the conversion is done.
    if (FullPath16.empty())
        FullPath16 = FileNameToText16(Path == "/" ? "/" : (Path + "/").c_str());
    return FullPath16.c_str();
}

// Returns 0 for the same directory, 1 when the other lies somewhere below this one, and 2
// otherwise, including when this one lies below the other. Only the path texts are compared, so
// two routes to one directory through a symbolic link count as different.
int posix_dir::Compare(i_dir* other) {
    auto* posix = dynamic_cast<posix_dir*>(other);
    if (!posix)
        return 2;
    if (posix == this)
        return 0;
    const std::string& mine = Path;
    const std::string& theirs = posix->Path;
    const size_t n = mine.size();
    const size_t m = theirs.size();
    if (n > m)
        return 2;
    // "/a" does not contain "/ab": the other path must continue with a separator.
    if (n < m && n != 0 && theirs[n - 1] != '/' && theirs[n] != '/')
        return 2;
    // For "/a" and "/a/b" the first 2 characters match and the result is 1. The root "/" contains
    // "/x" as well, because its own last character is the separator.
    if (theirs.compare(0, n, mine) != 0)
        return 2;
    return n == m ? 0 : 1;
}

int posix_dir::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
    const auto* first = dynamic_cast<const the_identifier*>(a);
    const auto* second = dynamic_cast<const the_identifier*>(b);
    const char* rawA = first ? first->GetRawName() : nullptr;
    const char* rawB = second ? second->GetRawName() : nullptr;
    // Identifiers without a usable name count as equal to each other and sort before all others,
    // which keeps the order consistent.
    if (!rawA && !rawB)
        return 0;
    if (!rawA)
        return -1;
    if (!rawB)
        return 1;
    // strcmp promises only the sign, so the result is reduced to -1, 0 or 1. The comparison is by
    // bytes and therefore case-sensitive.
    int order = std::strcmp(rawA, rawB);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

void posix_dir::GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) {
    struct statfs info;
    // When the call fails, the three outputs are left untouched; callers have to check the error
    // before using them.
    if (::statfs(Path.c_str(), &info) != 0) {
        LastError = MakePosixError(FileError::ReadFailed, nullptr, Path.c_str(), nullptr,
                                   Tag(COMMON_LINE_TAG, "GetDriveSize"));
        return;
    }
    // The block counts are in units of the fragment size; file systems that do not report
    // one count in blocks of the transfer size.
    const uint64_t unit = info.f_frsize != 0 ? static_cast<uint64_t>(info.f_frsize)
                                             : static_cast<uint64_t>(info.f_bsize);
    // Without a block size the counts mean nothing, so the outputs become 0 and an error is set.
    // With a unit of 4096 and 1000 blocks, the total is 4096000 bytes. The free count includes
    // blocks reserved for privileged users; the available one does not.
    if (unit == 0) {
        *total = 0;
        *free = 0;
        *available = 0;
        LastError = MakePathError(FileError::ReadFailed, nullptr, Path.c_str(), nullptr,
                                  Tag(COMMON_LINE_TAG, "GetDriveSize"));
        return;
    }
    *total = unit * info.f_blocks;
    *free = unit * info.f_bfree;
    *available = unit * info.f_bavail;
    LastError = Common::Error();
}

// ---- changing entries

void posix_dir::Remove(const char16_t* name) {
    std::string path;
    GetPath(path, name);
    if (Bad())
        return;
    // On success nothing more is needed, since GetPath has already set LastError to success.
    // unlink removes a symbolic link itself and not its target.
    if (::unlink(path.c_str()) != 0)
        LastError = MakePosixError(FileError::DeleteFailed, nullptr, path.c_str(), nullptr,
                                   Tag(COMMON_LINE_TAG, "Remove"));
}

void posix_dir::Rename(const char16_t* oldName, const char16_t* newName) {
    std::string from, to;
    GetPath(from, oldName);
    // Has to be checked before the second GetPath, which would overwrite a failure of the first.
    if (Bad())
        return;
    GetPath(to, newName);
    if (Bad())
        return;
    // rename replaces an existing file at the new path in one step, but it cannot move an entry to
    // another file system.
    if (::rename(from.c_str(), to.c_str()) != 0)
        LastError = MakePosixError(FileError::RenameFailed, nullptr, from.c_str(), to.c_str(),
                                   Tag(COMMON_LINE_TAG, "Rename"));
}

void posix_dir::CreateHardLink(const char16_t* newName, const char16_t* existingName) {
    std::string link, existing;
    GetPath(link, newName);
    if (Bad())
        return;
    GetPath(existing, existingName);
    if (Bad())
        return;
    // The argument order is reversed here: link takes the existing path first, while this method
    // takes the new name first.
    if (::link(existing.c_str(), link.c_str()) == 0)
        return;
    // errno is read directly after the failed call, before another call can change it. This case
    // gets its own message; the others go through the errno table.
    if (errno == EOPNOTSUPP)
        LastError = MakePathError(FileError::NotSupported,
                                  u"Hard links are not supported by the file system.",
                                  link.c_str(), existing.c_str(),
                                  Tag(COMMON_LINE_TAG, "CreateHardLink"));
    else
        LastError = MakePosixError(FileError::CreateFailed, nullptr, link.c_str(),
                                   existing.c_str(), Tag(COMMON_LINE_TAG, "CreateHardLink"));
}

void posix_dir::CreateSymLink(const char16_t* linkName, const char16_t* target) {
    std::string link;
    GetPath(link, linkName);
    if (Bad())
        return;
    // The target is stored as given: a relative target stays relative to the link.
    std::string bytes = Text16ToFileName(target);
    // A null, empty or unconvertible target is refused here. Whether the target exists is not
    // checked, as a link may point to nothing.
    if (bytes.empty()) {
        LastError = MakePathError(FileError::CreateFailed, nullptr, link.c_str(), "",
                                  Tag(COMMON_LINE_TAG, "CreateSymLink"));
        return;
    }
    if (::symlink(bytes.c_str(), link.c_str()) == 0)
        return;
    if (errno == EOPNOTSUPP)
        LastError = MakePathError(FileError::NotSupported,
                                  u"Symbolic links are not supported by the file system.",
                                  link.c_str(), bytes.c_str(),
                                  Tag(COMMON_LINE_TAG, "CreateSymLink"));
    else
        LastError = MakePosixError(FileError::CreateFailed, nullptr, link.c_str(), bytes.c_str(),
                                   Tag(COMMON_LINE_TAG, "CreateSymLink"));
}

void posix_dir::CreateDir(const char16_t* name, const access_rights* access) {
    std::string path;
    GetPath(path, name);
    if (Bad())
        return;
    // The umask also applies to this mode. mkdir creates a single level, so the parent has to
    // exist, and an existing entry of that name is a failure.
    const mode_t mode = access ? static_cast<mode_t>(access->Mode) : 0755;
    if (::mkdir(path.c_str(), mode) != 0)
        LastError = MakePosixError(FileError::CreateFailed, nullptr, path.c_str(), nullptr,
                                   Tag(COMMON_LINE_TAG, "CreateDir"));
}

void posix_dir::RemoveDir(const char16_t* name) {
    std::string path;
    GetPath(path, name);
    if (Bad())
        return;
    // rmdir removes only empty directories; the contents have to be deleted beforehand.
    if (::rmdir(path.c_str()) != 0)
        LastError = MakePosixError(FileError::DeleteFailed, nullptr, path.c_str(), nullptr,
                                   Tag(COMMON_LINE_TAG, "RemoveDir"));
}

void posix_dir::SetAccessRights(const char16_t* name, const access_rights* Access) {
    // The assertion's result is used as a condition, so a null pointer is also reported as an
    // error to the caller.
    if (!COMMON_ASSERT(Access)) {
        LastError = MakeFileError(FileError::NotSupported,
                                  Tag(COMMON_LINE_TAG, "SetAccessRights"));
        return;
    }
    SetUnixPermissions(name, Access->Mode);
}

void posix_dir::SetUnixPermissions(const char16_t* name, uint32_t mode) {
    std::string path;
    GetPath(path, name);
    if (Bad())
        return;
    struct stat status;
    // lstat describes the entry itself, which is what makes a link recognizable; stat would
    // already have followed it.
    if (::lstat(path.c_str(), &status) != 0) {
        LastError = MakePosixError(FileError::ReadFailed, nullptr, path.c_str(), nullptr,
                                   Tag(COMMON_LINE_TAG, "SetUnixPermissions"));
        return;
    }
    // chmod would change the link's target.
    if (S_ISLNK(status.st_mode)) {
        LastError = MakePathError(FileError::NotSupported, nullptr, path.c_str(), nullptr,
                                  Tag(COMMON_LINE_TAG, "SetUnixPermissions"));
        return;
    }
    // Unlike the mode given to Create or CreateDir, this one is not reduced by the umask.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
        LastError = MakePosixError(FileError::AccessDenied, nullptr, path.c_str(), nullptr,
                                   Tag(COMMON_LINE_TAG, "SetUnixPermissions"));
}

void posix_dir::SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group) {
    std::string path;
    GetPath(path, name);
    if (Bad())
        return;
    // lchown changes the owner of a symbolic link itself. A user or group of 0xFFFFFFFF converts
    // to -1, which leaves that id unchanged.
    if (::lchown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)) != 0)
        LastError = MakePosixError(FileError::AccessDenied, nullptr, path.c_str(), nullptr,
                                   Tag(COMMON_LINE_TAG, "SetUnixOwner"));
}

void posix_dir::CreateDeviceNode(const char16_t* name, uint32_t kind, uint32_t mode,
                                 uint32_t major, uint32_t minor) {
    std::string path;
    GetPath(path, name);
    if (Bad())
        return;
    // The position in this table is the value of kind: 0 regular file, 1 character device, 2 block
    // device, 3 FIFO, 4 socket. The order must not change, and a new type also needs a higher
    // limit in the check below.
    static const mode_t types[] = {S_IFREG, S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK};
    if (kind > 4) {
        LastError = MakePathError(FileError::CreateFailed, nullptr, path.c_str(), nullptr,
                                  Tag(COMMON_LINE_TAG, "CreateDeviceNode"));
        return;
    }
    // Type bits in the caller's mode are dropped so that kind alone decides. Mode 0100644 with
    // kind 1 becomes 0644 and then 0020644, a character device.
    const mode_t fullMode = (static_cast<mode_t>(mode) & ~S_IFMT) | types[kind];
    // The device number matters only for character and block devices; for the other kinds mknod
    // ignores it. The umask applies to the permission bits.
    if (::mknod(path.c_str(), fullMode, makedev(major, minor)) != 0)
        LastError = MakePosixError(FileError::CreateFailed, nullptr, path.c_str(), nullptr,
                                   Tag(COMMON_LINE_TAG, "CreateDeviceNode"));
}
