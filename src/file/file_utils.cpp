// FileUtils over the directory objects: each call builds a working-directory object, opens what
// it needs through it, and turns the objects' sticky last errors into thrown errors.
#include "file/file_utils.h"

#include "common/error_params.h"
#include "file/dir.h"
#include "file/file_errors.h"
#include "file/posix_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>

namespace FileUtils {

namespace {

template <typename T>
using Owned = std::unique_ptr<T>;

// Callers use this on an object they have just found Bad. Being noreturn, it lets them carry on
// below the check as the success path.
[[noreturn]] void ThrowTaken(file_object& object) { Common::ThrowError(object.TakeLastError()); }

// The directory that holds the last component of *name (the working directory when the path
// has no "/"); *name moves to that component.
Owned<rio_dir> OpenContainingDir(const char16_t** name) {
    // The working directory object does the opening, so a failure is recorded on it and not on the
    // returned directory. That is why Bad is asked of working.
    Owned<rio_dir> working(CreatePosixDir());
    Owned<rio_dir> dir(working->OpenParentDir(name));
    if (working->Bad())
        ThrowTaken(*working);
    // Covers a null result without a recorded error. The leading :: selects the file layer's
    // builder, since FileUtils has a MakeFileError of its own with other parameters.
    if (!dir)
        Common::ThrowError(::MakeFileError(FileError::OpenFailed, COMMON_LINE_TAG));
    return dir;
}

// The directory named by the whole path.
Owned<rio_dir> OpenDirByPath(const Common::String& path) {
    Owned<rio_dir> working(CreatePosixDir());
    Owned<rio_dir> dir(working->OpenDir(path.c_str()));
    if (working->Bad())
        ThrowTaken(*working);
    if (!dir)
        Common::ThrowError(::MakeFileError(FileError::OpenFailed, COMMON_LINE_TAG));
    return dir;
}

// Asks the directory for an iterator on itself only to bring out errors; the iterator is thrown
// away. Errors can sit on the directory or on the iterator, so both are looked at.
void CheckDirExists(i_dir& dir) {
    Owned<i_dir::iterator> self(dir.GetSelfIterator());
    if (dir.Bad())
        ThrowTaken(dir);
    if (self && self->Bad())
        ThrowTaken(*self);
}

// Only a directory that reports its path can serve these operations.
Common::String FullPathOf(i_dir& dir) {
    const char16_t* full = dir.GetFullPath();
    if (!full)
        Common::ThrowError(::MakeFileError(FileError::NotSupported, COMMON_LINE_TAG));
    return full;
}

// Directory and FullPath are the same text for a directory; Name is not set here.
PathParts DirPathParts(i_dir& dir) {
    PathParts parts;
    parts.Directory = FullPathOf(dir);
    parts.FullPath = parts.Directory;
    return parts;
}

// Name comes from the entry that was found, not from the requested text. FullPath is a plain
// concatenation without a separator, so it relies on the directory's full path ending in "/".
PathParts EntryPathParts(i_dir& dir, const char16_t* name) {
    Owned<i_dir::iterator> entry(dir.GetIterator(name));
    if (dir.Bad())
        ThrowTaken(dir);
    if (!entry)
        Common::ThrowError(::MakeFileError(FileError::OpenFailed, COMMON_LINE_TAG));
    if (entry->Bad())
        ThrowTaken(*entry);
    PathParts parts;
    parts.Directory = FullPathOf(dir);
    const char16_t* entryName = entry->GetName();
    parts.Name = entryName ? entryName : u"";
    parts.FullPath = parts.Directory + parts.Name;
    return parts;
}

// The codes under which a probe counts an entry as absent: a failed open, a missing file, and
// 0x40030, which belongs to the set although nothing here raises it.
bool IsNotFound(const Common::Error& error) {
    const uint32_t code = error.GetCode();
    return code == FileError::OpenFailed || code == FileError::NotFound || code == 0x40030;
}

// Whether the named entry of the directory exists; failures other than "not found" throw.
bool ProbeEntry(i_dir& dir, const char16_t* name) {
    // The directory itself is tried before the entry. If that already fails, the entry lookup is
    // skipped and the directory's error is judged below, so a directory reported as not found also
    // gives false.
    Owned<i_dir::iterator> self(dir.GetSelfIterator());
    if (!dir.Bad()) {
        Owned<i_dir::iterator> entry(dir.GetIterator(name));
        if (!dir.Bad())
            return true;
    }
    // Reached only with a bad directory. OpenFailed and NotFound become a plain false, while
    // something like AccessDenied is thrown, because it does not tell whether the entry exists.
    Common::Error error = dir.TakeLastError();
    if (IsNotFound(error))
        return false;
    Common::ThrowError(error);
}

}  // namespace

// Wraps a lower-level error in one that names the operation and the path. A successful cause is
// left off, so callers may pass TakeLastError or an empty Error when there is no underlying
// failure.
Common::Error MakeFileError(Common::LineTag tag, const Common::String& path, uint32_t code,
                            const char16_t* message, const Common::Error& cause) {
    Common::Error error = Common::MakeParameterError(code, Common::LocalizeMessage(message), tag,
                                                     {Common::Text16Parameter("path", path)});
    if (!cause.IsSuccess())
        error.SetSubError(cause);
    return error;
}

// ---- reading, writing, opening

void WriteBinaryFile(const Common::String& path, const void* data, size_t count) {
    const char16_t* name = path.c_str();
    Owned<rio_dir> dir = OpenContainingDir(&name);
    Owned<o_file> file(dir->Create(name, false, nullptr));
    if (dir->Bad() || !file)
        Common::ThrowError(MakeFileError(COMMON_LINE_TAG, path, ErrorCreateFile,
                                         u"Cannot create file.", dir->TakeLastError()));
    // For a count of 0 the file is still created but Write is not called, so data is not touched.
    if (count != 0) {
        size_t written = 0;
        file->Write(data, count, &written);
        if (file->Bad())
            Common::ThrowError(MakeFileError(COMMON_LINE_TAG, path, ErrorWriteFile,
                                             u"Cannot write file.", file->TakeLastError()));
        // A short write that the file object did not report as an error still fails here, without
        // a cause.
        if (written != count)
            Common::ThrowError(MakeFileError(COMMON_LINE_TAG, path, ErrorWriteFile,
                                             u"Cannot write file.", Common::Error()));
    }
}

// The steps run inside one try block, so every Common::Error from them leaves as ErrorOpenFile
// with the original as its cause. resolved is an output that callers use to name the file in their
// own later errors.
std::unique_ptr<si_file> OpenFileI(const Common::String& path, Common::String& resolved,
                                   bool shared) {
    // Starts as the path as given, so that a failure before the directory's full path is known
    // still names something. Once the directory is open it becomes full path plus last component.
    resolved = path;
    Owned<si_file> file;
    try {
        const char16_t* name = path.c_str();
        Owned<rio_dir> dir = OpenContainingDir(&name);
        resolved = FullPathOf(*dir) + name;
        CheckDirExists(*dir);
        file.reset(dir->OpenI(name, shared));
        if (dir->Bad())
            ThrowTaken(*dir);
        if (!file)
            Common::ThrowError(::MakeFileError(FileError::OpenFailed, COMMON_LINE_TAG));
        if (file->Bad())
            ThrowTaken(*file);
    } catch (const Common::Error& error) {
        file.reset();
        Common::ThrowError(
            MakeFileError(COMMON_LINE_TAG, resolved, ErrorOpenFile, u"Cannot open file.", error));
    }
    return file;
}

std::unique_ptr<si_file> OpenFile(const Common::String& path, bool shared) {
    Common::String resolved;
    return OpenFileI(path, resolved, shared);
}

SizedBuffer ReadBinaryFile(const Common::String& path) {
    Common::String resolved;
    Owned<si_file> file = OpenFileI(path, resolved, false);
    const uint64_t size = file->GetSize();
    if (file->Bad())
        Common::ThrowError(MakeFileError(COMMON_LINE_TAG, resolved, ErrorFileSize,
                                         u"Cannot evaluate file size.", file->TakeLastError()));
    SizedBuffer result;
    if (size == 0) {
        // No array, but a counter of its own like every other result.
        result.Data = boost::shared_array<unsigned char>(static_cast<unsigned char*>(nullptr));
        return result;
    }
    // Checked before the allocation, so an oversized file costs no memory and the size is bounded
    // before it is narrowed to size_t.
    if (size > MaxInMemoryFileSize)
        Common::ThrowError(MakeFileError(COMMON_LINE_TAG, resolved, ErrorFileTooLarge,
                                         u"File size is too large for in memory operations.",
                                         Common::Error()));
    result.Data = boost::shared_array<unsigned char>(new unsigned char[size]);
    size_t read = 0;
    file->Read(result.Data.get(), static_cast<size_t>(size), &read);
    if (file->Bad())
        Common::ThrowError(MakeFileError(COMMON_LINE_TAG, resolved, ErrorReadFile,
                                         u"Cannot read file.", file->TakeLastError()));
    // The file changed size between the two calls.
    if (read != size)
        Common::ThrowError(MakeFileError(COMMON_LINE_TAG, resolved, ErrorReadFile,
                                         u"Cannot read file.", Common::Error()));
    result.Size = size;
    return result;
}

namespace {
// A one-shot limit on how many bytes the next read of a user file asks for; 0 means no limit.
std::atomic<size_t> NextUserFileReadLimit{0};

// What a descriptor that is no regular file has open, in words.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "a special file";
}
}  // namespace

void Detail::LimitNextUserFileRead(size_t bytes) { NextUserFileReadLimit.store(bytes); }

namespace {

// The lock is held while the seam runs, so the seam must not call SetUserFileOpenSeam: the mutex
// is not recursive. An empty function means nothing is called.
std::mutex UserFileOpenSeamLock;  // guards UserFileOpenSeam
std::function<void(const std::string&)> UserFileOpenSeam;

// The one opening and reading of a file of the user's (ReadUserFile), whatever a run keeps.
UserFile OpenAndReadUserFile(const std::string& path) {
    {
        const std::lock_guard<std::mutex> hold(UserFileOpenSeamLock);
        if (UserFileOpenSeam)
            UserFileOpenSeam(path);
    }
    UserFile file;
    // Turns the result into a failure: text read so far is cleared, so a file with a fault carries
    // no partial content.
    const auto fail = [&file](UserFileFault fault, std::string failure) {
        file.Text.clear();
        file.Fault = fault;
        file.Failure = std::move(failure);
        return file;
    };
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; what was opened is
    // judged before a byte is read.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return fail(UserFileFault::Open, std::strerror(errno));
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(descriptor);
        return fail(UserFileFault::Read, std::strerror(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return fail(UserFileFault::NotRegular,
                    std::string("it is not a regular file but ") + KindOf(status.st_mode));
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    // Tested on the size from fstat, before the text buffer is allocated.
    if (size > MaxUserFileSize) {
        ::close(descriptor);
        return fail(UserFileFault::TooLarge, "it is larger than 64 MiB (" +
                                                 std::to_string(size) + " bytes)");
    }
    size_t wanted = static_cast<size_t>(size);
    // exchange takes the limit and resets it to 0 in one step, so it affects a single read. With a
    // limit of 3 and a 10-byte file, wanted is 3 but the buffer stays at 10, so the check after
    // the loop reports Shrank.
    if (const size_t limit = NextUserFileReadLimit.exchange(0); limit != 0 && limit < wanted)
        wanted = limit;
    file.Text.resize(static_cast<size_t>(size));
    size_t read = 0;
    // read may deliver less than asked, so the loop continues from the bytes already there. A call
    // interrupted by a signal is repeated, and 0 means the end came early. Bytes appended after
    // the fstat are not read, because wanted is fixed by then.
    while (read < wanted) {
        const ssize_t length = ::read(descriptor, file.Text.data() + read, wanted - read);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0) {
            const int error = errno;
            ::close(descriptor);
            return fail(UserFileFault::Read, std::strerror(error));
        }
        if (length == 0)
            break;
        read += static_cast<size_t>(length);
    }
    ::close(descriptor);
    // A file cut meanwhile would leave a zero-filled tail in the text.
    if (read < file.Text.size())
        return fail(UserFileFault::Shrank, "it shrank while it was read");
    return file;
}

// What the run (a UserFileReadings held) has read, by the path it was read by: a file's text,
// or its parsed form once one was asked for (the text is then no longer kept).
struct KeptReading {
    // Unset and empty differ: an empty file that was read has a Text with no characters, and it
    // counts as kept.
    std::optional<std::string> Text;
    bool Parsed = false;
    // Type-erased, so nothing here can check what it points to; callers of ParseUserFile for one
    // path have to agree on the type.
    std::shared_ptr<const void> Form;
};

std::mutex ReadingsLock;  // guards Holders and Readings
size_t Holders = 0;
std::map<std::string, KeptReading> Readings;

}  // namespace

void Detail::SetUserFileOpenSeam(std::function<void(const std::string&)> seam) {
    const std::lock_guard<std::mutex> hold(UserFileOpenSeamLock);
    UserFileOpenSeam = std::move(seam);
}

// Holders may nest or overlap. Readings are kept while at least one exists, and are dropped with
// the last.
UserFileReadings::UserFileReadings() {
    const std::lock_guard<std::mutex> hold(ReadingsLock);
    ++Holders;
}

UserFileReadings::~UserFileReadings() {
    // Declared outside the locked block so that the kept texts and forms are destroyed after the
    // lock is released. A form's destructor can run arbitrary code and would otherwise run under
    // ReadingsLock.
    std::map<std::string, KeptReading> released;
    {
        const std::lock_guard<std::mutex> hold(ReadingsLock);
        if (--Holders == 0)
            released.swap(Readings);
    }
}

// While a holder exists, the lock is kept through the disk read, so two threads asking for the
// same path cause one successful read and get the same text. Without a holder nothing is stored
// and reads may run in parallel.
UserFile ReadUserFile(const std::string& path) {
    std::unique_lock<std::mutex> hold(ReadingsLock);
    if (Holders == 0) {
        hold.unlock();
        return OpenAndReadUserFile(path);
    }
    KeptReading& kept = Readings[path];
    if (kept.Text) {
        UserFile file;
        file.Text = *kept.Text;
        return file;
    }
    // Also reached when only the parsed form is kept: the file is then read afresh, and its text
    // is not stored beside the form.
    UserFile file = OpenAndReadUserFile(path);
    // A file that could not be read is asked again: each asker says why.
    if (file.Fault == UserFileFault::None && !kept.Parsed)
        kept.Text = file.Text;
    return file;
}

// Returns the parsed form of a file, calling parse at most once successfully per path while a
// holder exists. parse then runs with ReadingsLock held, so it must not call ReadUserFile or
// ParseUserFile, nor create or destroy a UserFileReadings; that would lock the same mutex twice.
std::shared_ptr<const void> Detail::ParseUserFile(
    const std::string& path,
    const std::function<std::shared_ptr<const void>(const std::string& text)>& parse) {
    std::unique_lock<std::mutex> hold(ReadingsLock);
    KeptReading* kept = Holders == 0 ? nullptr : &Readings[path];
    if (!kept)
        hold.unlock();
    // parse is ignored here: the form made by the first successful caller is returned, even if
    // this caller passes another function.
    if (kept && kept->Parsed)
        return kept->Form;
    UserFile file;
    if (kept && kept->Text) {
        // The text is moved out instead of copied, as the form replaces it. If parse throws,
        // neither text nor form is kept and the next call reads the file again.
        file.Text = std::move(*kept->Text);
        kept->Text.reset();
    } else
        file = OpenAndReadUserFile(path);
    // Throws before anything is stored, so a later call tries the file again.
    if (file.Fault != UserFileFault::None)
        Common::ThrowError(MakeUserFileError(Common::FromUtf8(path), file));
    std::shared_ptr<const void> form = parse(file.Text);
    if (kept) {
        kept->Parsed = true;
        kept->Form = form;
    }
    return form;
}

Common::Error MakeUserFileError(const Common::String& path, const UserFile& file) {
    // A shrunken file becomes a bare end-of-file error, with neither the path nor a wrapping
    // error.
    if (file.Fault == UserFileFault::Shrank)
        return ::MakeFileError(FileError::EndOfFile, COMMON_LINE_TAG);
    // Makes a sentence of the failure: "it is not a regular file but a FIFO" becomes "It is not a
    // regular file but a FIFO." The cast to unsigned char is needed because toupper is undefined
    // for negative values other than EOF.
    std::string reason = file.Failure;
    if (!reason.empty())
        reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    // The cause carries the reason text and the path; the switch below picks the outer error. The
    // temporary strings live until the call has returned, so the pointers stay valid during it.
    const Common::Error cause = MakePathError(
        file.Fault == UserFileFault::Read ? FileError::ReadFailed : FileError::OpenFailed,
        Common::FromUtf8(reason + ".").c_str(), Common::ToUtf8(path).c_str(), nullptr,
        COMMON_LINE_TAG);
    switch (file.Fault) {
    case UserFileFault::TooLarge:
        return MakeFileError(COMMON_LINE_TAG, path, ErrorFileTooLarge,
                             u"File size is too large for in memory operations.", cause);
    case UserFileFault::Read:
        return MakeFileError(COMMON_LINE_TAG, path, ErrorReadFile, u"Cannot read file.", cause);
    // Open and NotRegular end here: both mean that the file could not be opened as a regular one.
    default:
        return MakeFileError(COMMON_LINE_TAG, path, ErrorOpenFile, u"Cannot open file.", cause);
    }
}

// ---- stat, existence, deletion

PathParts StatFile(const Common::String& path) {
    try {
        const char16_t* name = path.c_str();
        Owned<rio_dir> dir = OpenContainingDir(&name);
        CheckDirExists(*dir);
        return EntryPathParts(*dir, name);
    } catch (const Common::Error& error) {
        Common::ThrowError(
            MakeFileError(COMMON_LINE_TAG, path, ErrorStatFile, u"Cannot stat file.", error));
    }
}

PathParts StatDirectory(const Common::String& path) {
    try {
        Owned<rio_dir> dir = OpenDirByPath(path);
        CheckDirExists(*dir);
        return DirPathParts(*dir);
    } catch (const Common::Error& error) {
        Common::ThrowError(MakeFileError(COMMON_LINE_TAG, path, ErrorStatDirectory,
                                         u"Cannot stat directory.", error));
    }
}

// Unlike StatFile, this does not look up the entry, so the file itself need not exist; only its
// directory is checked. Name is the last component as written in the path.
PathParts StatDirectoryOfFile(const Common::String& path) {
    try {
        const char16_t* name = path.c_str();
        Owned<rio_dir> dir = OpenContainingDir(&name);
        CheckDirExists(*dir);
        PathParts parts = DirPathParts(*dir);
        parts.Name = name;
        parts.FullPath = parts.Directory + parts.Name;
        return parts;
    } catch (const Common::Error& error) {
        Common::ThrowError(MakeFileError(COMMON_LINE_TAG, path, ErrorStatDirectoryOfFile,
                                         u"Cannot stat directory of file.", error));
    }
}

// Failures that do not mean "not found" are thrown as ErrorStatFile, so false is not returned for,
// say, a denied access.
bool FileExist(const Common::String& path) {
    try {
        const char16_t* name = path.c_str();
        Owned<rio_dir> dir = OpenContainingDir(&name);
        return ProbeEntry(*dir, name);
    } catch (const Common::Error& error) {
        Common::ThrowError(
            MakeFileError(COMMON_LINE_TAG, path, ErrorStatFile, u"Cannot stat file.", error));
    }
}

void DeleteFile(const Common::String& path) {
    try {
        const char16_t* name = path.c_str();
        Owned<rio_dir> dir = OpenContainingDir(&name);
        // An absent file is a success, which makes repeated deletion harmless. If the file
        // vanishes after this probe, any error that Remove records is thrown.
        if (!ProbeEntry(*dir, name))
            return;
        dir->Remove(name);
        if (dir->Bad())
            ThrowTaken(*dir);
    } catch (const Common::Error& error) {
        Common::ThrowError(
            MakeFileError(COMMON_LINE_TAG, path, ErrorDeleteFile, u"Cannot delete file.", error));
    }
}

// ---- path text

Common::String JoinPath(const Common::String& directory, const Common::String& name) {
    // Adds a slash only where one is missing: "a" and "a/" with "b" both give "a/b". An empty
    // directory gives "/b", which is an absolute path.
    Common::String result = directory;
    if (result.empty() || result.back() != u'/')
        result.push_back(u'/');
    result += name;
    return result;
}

Common::String MakePath(const Common::String& directory, const Common::String& name) {
    return JoinPath(directory, name);
}

// Cuts at the last slash and drops it: "/a/b" gives "/a", "/a" gives an empty string, and a path
// without a slash comes back whole.
Common::String GetParentPath(const Common::String& path) {
    const size_t slash = path.rfind(u'/');
    return slash == Common::String::npos ? path : path.substr(0, slash);
}

// A path ending in a slash gives an empty name.
Common::String GetFileName(const Common::String& path) {
    const size_t slash = path.rfind(u'/');
    return slash == Common::String::npos ? path : path.substr(slash + 1);
}

// Works on the last component, so a dot in a directory name does not count: "v1.2/readme" has no
// extension. "a.tar.gz" gives "gz", and "name." gives an empty string.
Common::String GetFileExtension(const Common::String& path) {
    const Common::String name = GetFileName(path);
    const size_t dot = name.rfind(u'.');
    // A leading dot starts a hidden name (".config"), not an extension.
    if (dot == Common::String::npos || dot == 0)
        return Common::String();
    return name.substr(dot + 1);
}

Common::String RemoveFileExtension(const Common::String& path) {
    const Common::String extension = GetFileExtension(path);
    if (extension.empty())
        return path;
    // The extra 1 is the dot: "a/b.txt" has 7 characters, so 7 - 3 - 1 = 3 leaves "a/b". A
    // trailing dot, as in "name.", stays, because the empty extension returned above.
    return path.substr(0, path.size() - extension.size() - 1);
}

bool IsAbsolutePath(const Common::String& path) { return !path.empty() && path[0] == u'/'; }

}  // namespace FileUtils
