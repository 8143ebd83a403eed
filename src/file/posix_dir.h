#pragma once
// `posix_dir`, the directory of the object model over the POSIX file system, and
// `CreatePosixDir`, which makes the working-directory object every path operation starts from.
// A posix_dir is only a path (no descriptor): opening a subdirectory composes a longer path
// without asking the file system, so the directory may not exist; failures show when something
// is done in it. Names convert through the file-name converter. Files open with a whole-file
// lock unless opened shared. One thread at a time per object; objects for the same path may be
// used on different threads.
#include "common/string.h"
#include "file/dir.h"
#include "file/posix_file.h"

#include <dirent.h>
#include <string>
#include <sys/stat.h>

struct dir_watch;

class posix_dir : public rio_dir {
public:
    // The attribute queries of both POSIX iterators, answered from the entry's lstat status
    // (a symbolic link is described itself, not its target).
    class stat_iterator : public i_dir::iterator {
    public:
        file_identifier* GetIdentifier() override;
        const char16_t* GetName() override;
        uint64_t GetSize() override;
        uint64_t GetAllocatedSize() override;
        int GetType() override;
        int64_t GetModificationTime() override;
        int64_t GetChangeTime() override;
        int64_t GetAccessTime() override;
        uint32_t GetUnixMode() override;
        bool IsHidden() override;
        uint32_t GetUnixOwner() override;
        uint32_t GetUnixGroup() override;
        uint32_t GetLinkCount() override;
        uint32_t GetDeviceMajor() override;
        uint32_t GetDeviceMinor() override;
        uint64_t GetInode() override;
        const char16_t* GetSymLinkTarget() override;

        // The current entry's name bytes, null when there is none.
        virtual const char* GetRawName() const = 0;
        // Makes the status of the current entry valid (sticky).
        virtual void StatFile() = 0;
        // Makes the allocated size of the current entry known (sticky).
        virtual void AcquireAllocatedSize() = 0;

    protected:
        // Reads the status of the path; success or 0x40001 with "path".
        void DoStat(const std::string& path);
        // Forgets everything known about the current entry.
        void ClearEntry();
        // The allocated size from the status (blocks x 512); sticky.
        void AcquireAllocatedSizeShared();
        static int TypeFromMode(mode_t mode);

        Common::String NameCache;
        Common::String TargetCache;
        bool StatusValid = false;
        struct stat Status = {};
        std::string LinkPath;
        int LinkState = 0;  // 0 target not read, 1 read, -1 reading failed
        uint64_t AllocatedSize = 0;
        bool AllocatedKnown = false;
    };

    // Walks all entries of a directory stream; never stands on "." or "..".
    class iterator : public stat_iterator {
    public:
        // Takes ownership of the stream and moves to the first entry.
        iterator(const std::string& path, DIR* stream);
        ~iterator() override;
        void Next() override;
        int GetType() override;
        const char* GetRawName() const override;
        void StatFile() override;
        void AcquireAllocatedSize() override;

    private:
        std::string DirPath;  // with a trailing "/"
        DIR* Stream;
        struct dirent* Entry = nullptr;
    };

    // Stands on exactly one path; its status is read at construction and it never moves.
    class self_iterator : public stat_iterator {
    public:
        explicit self_iterator(const std::string& path);
        void Next() override;
        const char* GetRawName() const override;
        void StatFile() override;
        void AcquireAllocatedSize() override;

    private:
        std::string Name;
        std::string FullPath;
    };

    // path: absolute; the root is "/", other paths carry no trailing "/".
    explicit posix_dir(std::string path);
    ~posix_dir() override;

    // The full path of an entry given by name, iterator or identifier; success or a failure
    // (0x40007 for an unusable key, also for a non-empty name the converter cannot represent).
    void GetPath(std::string& out, const char16_t* name);
    void GetPath(std::string& out, const i_dir::iterator* entry);
    void GetPath(std::string& out, const file_identifier* id);

    si_file* OpenI(const char16_t* name, bool shared) override;
    si_file* OpenI(const i_dir::iterator* entry, bool shared) override;
    si_file* OpenI(const file_identifier* id, bool shared) override;
    ro_file* OpenO(const char16_t* name, bool shared) override;
    ro_file* OpenO(const i_dir::iterator* entry, bool shared) override;
    ro_file* OpenO(const file_identifier* id, bool shared) override;
    rio_file* OpenIO(const char16_t* name, bool shared) override;
    rio_file* OpenIO(const i_dir::iterator* entry, bool shared) override;
    rio_file* OpenIO(const file_identifier* id, bool shared) override;
    rio_file* Create(const char16_t* name, bool shared, const access_rights* access) override;

    posix_dir* OpenDir(const char16_t* name) override;
    posix_dir* OpenDir(const i_dir::iterator* entry) override;
    posix_dir* OpenDir(const file_identifier* id) override;
    posix_dir* OpenParentDir(const char16_t** path) override;
    posix_dir* Duplicate() override;
    posix_dir* OpenSpecialDir(unsigned kind) override;

    i_dir::iterator* GetIterator() override;
    i_dir::iterator* GetIterator(const char16_t* name) override;
    i_dir::iterator* GetIterator(const file_identifier* id) override;
    i_dir::iterator* GetSelfIterator() override;

    const char16_t* GetFullPath() override;
    int Compare(i_dir* other) override;
    int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
    int GetDirKind() override { return 131; }
    void GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) override;
    bool IsSeparator(char16_t c) override { return c == u'/'; }
    char16_t GetSeparator() override { return u'/'; }
    int IsPosixStyle() override { return 1; }

    void Remove(const char16_t* name) override;
    void Rename(const char16_t* oldName, const char16_t* newName) override;
    void CreateHardLink(const char16_t* newName, const char16_t* existingName) override;
    void CreateSymLink(const char16_t* linkName, const char16_t* target) override;
    void CreateDir(const char16_t* name, const access_rights* access) override;
    void RemoveDir(const char16_t* name) override;
    void SetAccessRights(const char16_t* name, const access_rights* Access) override;
    void SetUnixPermissions(const char16_t* name, uint32_t mode) override;
    void SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group) override;
    void CreateDeviceNode(const char16_t* name, uint32_t kind, uint32_t mode, uint32_t major,
                          uint32_t minor) override;

    // "GSYP", "GFST" and "STME" (posix_ioctl.h), "BKUP" and "RSTR" (posix_backup.h); other
    // codes are not supported.
    void IOCTL(ioctl_request* request) override;

    // Watching for changes: one process-wide thread polls the modification time of every
    // watched directory and calls the callback on a change, handing it a temporary directory
    // object for the same path; the watch then rests until ResumeNotification (on this object or
    // the temporary one). A callback replaces the previous one; null drops the watch. The
    // callback gets a reference of its own. Fails with 0x40007 only when the thread cannot start.
    void EnableNotification(dir_notification* callback) override;
    void ResumeNotification() override;

    // Opens a file by path: POSIX open flags; without shared the whole file is locked (shared
    // for read-only opens, exclusive otherwise) without waiting, and O_TRUNC is applied only
    // once the lock is held. Null with the failure in this directory.
    virtual posix_file* Open(const char* path, int flags, bool shared, int mode);
    // Open and a new posix_dir for an entry given by name, iterator or identifier.
    template <typename Key>
    posix_file* OpenEntry(Key key, int flags, bool shared) {
        std::string path;
        GetPath(path, key);
        return Bad() ? nullptr : Open(path.c_str(), flags, shared, 0);
    }
    template <typename Key>
    posix_dir* OpenEntryDir(Key key) {
        std::string path;
        GetPath(path, key);
        return Bad() ? nullptr : new posix_dir(std::move(path));
    }
    virtual iterator* CreateIterator(const char* path, DIR* stream);
    virtual self_iterator* CreateSelfIterator(const char* path);

    const std::string& GetPosixPath() const { return Path; }

protected:
    // A self iterator on the path, with its status failure moved into this directory.
    i_dir::iterator* MakeSelfIterator(const std::string& path);

    std::string Path;
    Common::String FullPath16;
    dir_watch* Watch = nullptr;  // set while a change callback is registered

private:
    static void* NotificationThreadMain(void*);
};

// A new directory object for the process's working directory as it was at the first call
// (the root when it cannot be read).
rio_dir* CreatePosixDir();
