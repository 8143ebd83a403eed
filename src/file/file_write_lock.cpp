/*
 * Creates a lock file when it is missing and later locks its first byte. Both constructors go
 * through OpenLockDirectory, which opens the parent directory and leaves the last path component
 * in name. The file layer reports failures through Bad() and TakeLastError(), so the results are
 * checked step by step and thrown as Common::Error.
 */
#include "file/file_write_lock.h"

#include "file/file_errors.h"
#include "file/posix_dir.h"

namespace FileUtils {
namespace {

template <typename T>
struct Releaser {
    void operator()(T* object) const { delete object; }
};
template <typename T>
using OwnedHandle = std::unique_ptr<T, Releaser<T>>;

// Walks down the SubError links, since the code may belong to a cause below the outermost record;
// without any record the answer is false.
bool ChainHasCode(const Common::Error& error, uint32_t code) {
    for (Common::ErrorInfo* record = error.GetInfo(); record != nullptr;
         record = record->SubError) {
        if (record->Code == code)
            return true;
    }
    return false;
}

// Opens the directory part of path through a working-directory object; name is left on the
// last component. Throws the working-directory object's error.
OwnedHandle<rio_dir> OpenLockDirectory(const Common::String& path, const char16_t*& name) {
    OwnedHandle<rio_dir> workingDir(CreatePosixDir());
    // name starts inside path's own buffer, so path must outlive every use of name.
    name = path.c_str();
    OwnedHandle<rio_dir> dir(workingDir->OpenParentDir(&name));
    // A null directory with no recorded error must still throw, so OpenFailed is raised in that
    // case.
    if (workingDir->Bad() || !dir) {
        Common::Error error = workingDir->TakeLastError();
        if (error.IsSuccess())
            error = ::MakeFileError(FileError::OpenFailed, FileTag(COMMON_LINE_TAG, "OpenParentDir"));
        Common::ThrowError(error);
    }
    return dir;
}

}  // namespace

FileLockHandle::FileLockHandle(const Common::String& path) : Path(path) {
    const char16_t* name = nullptr;
    OwnedHandle<rio_dir> dir = OpenLockDirectory(Path, name);
    OwnedHandle<i_dir::iterator> self(dir->GetSelfIterator());  // the directory must exist
    if (dir->Bad())
        Common::ThrowError(dir->TakeLastError());
    if (self && self->Bad())
        Common::ThrowError(self->TakeLastError());
    // Shared: the open takes no whole-file lock, so it never waits for a holder of the lock.
    OwnedHandle<ro_file> existing(dir->OpenO(name, true));
    if (dir->Bad()) {
        Common::Error error = dir->TakeLastError();
        if (!ChainHasCode(error, FileError::NotFound))
            Common::ThrowError(error);
        // Reached only when the open failed with NotFound in its chain; the new file is closed
        // again at the end of this block.
        OwnedHandle<rio_file> created(dir->Create(name, true, nullptr));
        if (dir->Bad())
            Common::ThrowError(dir->TakeLastError());
    }
}

FileLockHandle::~FileLockHandle() = default;

void FileWriteLock::FileReleaser::operator()(rio_file* file) const { delete file; }

FileWriteLock::FileWriteLock(const FileLockHandle& handle) {
    const char16_t* name = nullptr;
    OwnedHandle<rio_dir> dir = OpenLockDirectory(handle.GetPath(), name);
    File.reset(dir->OpenIO(name, true));
    if (dir->Bad() || !File) {
        Common::Error error = dir->TakeLastError();
        if (error.IsSuccess())
            error = ::MakeFileError(FileError::OpenFailed, FileTag(COMMON_LINE_TAG, "OpenIO"));
        File.reset();
        Common::ThrowError(error);
    }
    // Offset 0, length 1, waiting: a record lock may lie past the end of the file, so an empty
    // lock file works.
    File->LockExclusive(0, 1, true);
    if (File->Bad()) {
        // The error is held by the file object, so it is taken out before the reset destroys that
        // object.
        Common::Error error = File->TakeLastError();
        File.reset();
        Common::ThrowError(error);
    }
}

FileWriteLock::~FileWriteLock() = default;

}  // namespace FileUtils
