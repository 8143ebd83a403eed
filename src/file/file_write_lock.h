#pragma once
// File write locks: cooperating processes serialize access to a group of files through a
// separate lock file. FileLockHandle names the lock file and makes sure it exists (keeping no
// file open); FileWriteLock holds an exclusive lock on its first byte for as long as it lives,
// waiting while anyone else holds it. The lock is advisory: it excludes only other holders of
// the same lock file. It is an open-file-description lock, so it also excludes other threads
// of this process, and opening or closing the lock file elsewhere (another handle, another
// lock) never releases it. Both constructors throw Common::Error with the file layer's error.
#include "common/non_copyable.h"
#include "common/string.h"

#include <memory>

class rio_file;

namespace FileUtils {

class FileLockHandle : public Common::NonCopyable {
public:
    // Creates the lock file (empty) when it does not exist; its directory must exist (a missing
    // one throws with the cause 0x40011).
    explicit FileLockHandle(const Common::String& path);
    ~FileLockHandle() override;

    const Common::String& GetPath() const { return Path; }

private:
    Common::String Path;
};

class FileWriteLock : public Common::NonCopyable {
public:
    // Opens the handle's lock file and takes the exclusive lock, blocking until it is granted.
    explicit FileWriteLock(const FileLockHandle& handle);
    // Closing the lock file gives the lock up.
    ~FileWriteLock() override;

private:
    struct FileReleaser {
        void operator()(rio_file* file) const;
    };
    std::unique_ptr<rio_file, FileReleaser> File;
};

}  // namespace FileUtils
