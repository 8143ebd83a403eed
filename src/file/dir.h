#pragma once
// The directory object model. A directory names its entries in three ways: a UTF-16 name, an
// iterator standing on the entry, or a `file_identifier` of it. `i_dir` opens, lists and
// describes entries, `o_dir` changes them; `rio_dir` is both. Directory operations are not
// sticky: each overwrites the last error with its own outcome. Iterators are sticky like files:
// at the end they hold 0x40002. Every returned object belongs to the caller and stays valid after
// the directory that made it is destroyed. One object is used by one thread at a time.
#include "file/file.h"

#include <cstdint>
#include <utility>

// Identifies one entry of one directory independently of an iterator.
class file_identifier {
public:
    file_identifier() = default;
    file_identifier(const file_identifier&) = delete;
    file_identifier& operator=(const file_identifier&) = delete;
    virtual ~file_identifier();
    virtual file_identifier* Clone() const = 0;
};

// Permissions for created entries; Reserved is not read.
struct access_rights {
    uint32_t Reserved;
    uint32_t Mode;  // POSIX permission bits
};

class i_dir;

// The change callback of a watched directory. Reference counted: the creator holds the first
// reference; the Release that drops the count to 0 deletes the object. Counts change atomically,
// so references may be taken and dropped on any thread.
class dir_notification {
public:
    dir_notification() = default;
    dir_notification(const dir_notification&) = delete;
    dir_notification& operator=(const dir_notification&) = delete;

    // Called on the notification thread with the changed directory.
    virtual void OnChange(i_dir* changed) = 0;
    virtual ~dir_notification();

    void AddRef();
    void Release();

protected:
    uint64_t RefCount = 1;
};

// Entry types of i_dir::iterator::GetType; values from 128 up are containers.
enum : int {
    ENTRY_REGULAR = 0,
    ENTRY_CHAR_DEVICE = 1,
    ENTRY_BLOCK_DEVICE = 2,
    ENTRY_FIFO = 3,
    ENTRY_SOCKET = 4,
    ENTRY_SYMLINK = 5,
    ENTRY_DIRECTORY = 128,
};

// Kinds of OpenSpecialDir.
enum : unsigned {
    SPECIAL_DIR_VAR_LIB = 143,
    SPECIAL_DIR_HOME = 144,
    SPECIAL_DIR_USER_HOME = 145,
    SPECIAL_DIR_TMP = 149,
    SPECIAL_DIR_VAR_LOG = 156,
};

class si_dir;

class i_dir : public virtual file_object {
public:
    // Stands on one entry or is finished. Next is sticky; queries answer neutral values while a
    // failure is held.
    class iterator : public virtual file_object {
    public:
        // Moves to the next entry; at the end the last error becomes 0x40002.
        virtual void Next() = 0;
        // A new identifier of the current entry; null when there is none.
        virtual file_identifier* GetIdentifier() = 0;
        virtual const char16_t* GetName() = 0;
        virtual const char16_t* GetAlternateName();
        virtual const char16_t* GetDisplayName();
        virtual uint64_t GetReservedValue();
        virtual uint64_t GetSize() = 0;
        virtual uint64_t GetAllocatedSize();
        // ENTRY_REGULAR ... ENTRY_DIRECTORY.
        virtual int GetType() = 0;
        // Milliseconds since 1970-01-01 UTC.
        virtual int64_t GetModificationTime();
        virtual int64_t GetChangeTime();
        virtual int64_t GetCreationTime();
        virtual int64_t GetAccessTime();
        virtual uint32_t GetDOSAttributes();
        virtual uint32_t GetUnixMode();
        virtual bool IsHidden();
        virtual uint32_t GetUnixOwner();
        virtual uint32_t GetUnixGroup();
        virtual int GetReservedFlags();
        virtual uint32_t GetLinkCount();
        virtual uint32_t GetDeviceMajor();
        virtual uint32_t GetDeviceMinor();
        virtual int GetEntryClass();
        virtual uint64_t GetInode();
        // The content of a symbolic link; null for other entries.
        virtual const char16_t* GetSymLinkTarget();
    };

    // Opens an entry for reading. Without shared the whole file is locked for the file's
    // lifetime; with shared, byte-range locks are available instead.
    virtual si_file* OpenI(const char16_t* name, bool shared) = 0;
    virtual si_file* OpenI(const iterator* entry, bool shared) = 0;
    virtual si_file* OpenI(const file_identifier* id, bool shared) = 0;
    virtual i_dir* OpenDir(const char16_t* name) = 0;
    virtual i_dir* OpenDir(const iterator* entry) = 0;
    virtual i_dir* OpenDir(const file_identifier* id) = 0;
    // Opens the directory part of *path; on success *path moves to its last component.
    virtual i_dir* OpenParentDir(const char16_t** path) = 0;
    // The same directory again; null by default.
    virtual i_dir* Duplicate();
    virtual i_dir* OpenSpecialDir(unsigned kind);
    virtual iterator* GetIterator() = 0;
    virtual iterator* GetIterator(const char16_t* name) = 0;
    virtual iterator* GetIterator(const file_identifier* id) = 0;
    virtual iterator* GetSelfIterator() = 0;
    // The full path ending with the separator (the root alone is "/"); owned by the directory.
    // Null by default: callers must not assume a path.
    virtual const char16_t* GetFullPath();
    // 0 the same directory, 1 the other lies inside this one, 2 unrelated.
    virtual int Compare(i_dir* other) = 0;
    // 0 when both name the same entry, else non-zero.
    virtual int CompareIdentifiers(const file_identifier* a, const file_identifier* b) = 0;
    virtual int GetDirKind();
    virtual void GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available);
    virtual void GetVolumeLabel(char16_t* buffer, size_t capacity);
    virtual bool IsSeparator(char16_t c);
    virtual char16_t GetSeparator();
    virtual int IsPosixStyle();
    void IOCTL(ioctl_request* request) override;
    virtual void EnableNotification(dir_notification* callback);
    virtual void ResumeNotification();
    // Resolves nothing by default: the directory opened again and a clone of the identifier.
    virtual std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id);
    virtual uint64_t ReservedA();
    virtual std::pair<uint64_t, uint64_t> ReservedB();
    virtual uint64_t ReservedC();
};

class si_dir : public i_dir {
public:
    si_dir* OpenSpecialDir(unsigned kind) override;
};

class ri_dir : public si_dir {
public:
    ri_dir* OpenSpecialDir(unsigned kind) override;
};

class o_dir : public virtual file_object {
public:
    virtual o_file* OpenO(const char16_t* name, bool shared) = 0;
    virtual void Remove(const char16_t* name) = 0;
    virtual void Rename(const char16_t* oldName, const char16_t* newName) = 0;
    virtual void CreateHardLink(const char16_t* newName, const char16_t* existingName);
    virtual void CreateSymLink(const char16_t* linkName, const char16_t* target);
    // Null access gives the implementation's default permissions.
    virtual void CreateDir(const char16_t* name, const access_rights* access) = 0;
    virtual void RemoveDir(const char16_t* name) = 0;
    virtual void SetAccessRights(const char16_t* name, const access_rights* access);
    virtual void SetDOSAttributes(const char16_t* name, uint32_t attributes);
    virtual void SetUnixPermissions(const char16_t* name, uint32_t mode);
    virtual void SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group);
    // kind: an entry type ENTRY_REGULAR ... ENTRY_SOCKET.
    virtual void CreateDeviceNode(const char16_t* name, uint32_t kind, uint32_t mode,
                                  uint32_t major, uint32_t minor);
    void IOCTL(ioctl_request* request) override;
    virtual o_file* Create(const char16_t* name, bool shared, const access_rights* access) = 0;
    virtual o_dir* OpenDir(const char16_t* name) = 0;
    virtual o_dir* OpenParentDir(const char16_t** path) = 0;
};

class ro_dir : public o_dir {};

class rio_dir : public ri_dir, public ro_dir {
public:
    using ri_dir::OpenDir;
    rio_dir* OpenSpecialDir(unsigned kind) override;
    rio_dir* OpenDir(const char16_t* name) override = 0;
    rio_dir* OpenParentDir(const char16_t** path) override = 0;
    rio_file* Create(const char16_t* name, bool shared, const access_rights* access) override = 0;
    // OpenDir(".").
    rio_dir* Duplicate() override;
    void IOCTL(ioctl_request* request) override;

    ro_file* OpenO(const char16_t* name, bool shared) override = 0;
    virtual ro_file* OpenO(const i_dir::iterator* entry, bool shared) = 0;
    virtual ro_file* OpenO(const file_identifier* id, bool shared) = 0;
    virtual rio_file* OpenIO(const char16_t* name, bool shared) = 0;
    virtual rio_file* OpenIO(const i_dir::iterator* entry, bool shared) = 0;
    virtual rio_file* OpenIO(const file_identifier* id, bool shared) = 0;
};
