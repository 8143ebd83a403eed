#pragma once
// Registry files: below a directory key every subkey is one ".config" file, a text XML document
// (root `registry`, then `value` and `key` elements) that is loaded when its key is opened and
// written back, merged three ways with what is on disk, when the key is released. Readers hold a
// shared lock on the file's first byte while they read; a writer holds an exclusive one from
// before it reads the file for merging until its temporary file has been renamed over it. The
// objects here are used under the lock of their key's node.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "file/dir.h"
#include "xml/registry/key_tree.h"
#include "xml/xml_tag.h"

#include <memory>

namespace Common::Registry {

// Locked access to one file of a directory. Every file handed out belongs to the caller;
// releasing it releases its lock.
class FileAccessor : public NonCopyable {
public:
    // Opens the file for reading with a shared lock on its first byte (waiting).
    virtual Error OpenShared(std::unique_ptr<si_file>& file) = 0;
    // Opens the file for reading and writing, creating it when missing, with an exclusive lock
    // on its first byte (waiting). The file is the one the name points to once the lock is
    // held; a missing file is created empty, never truncated.
    virtual Error OpenExclusive(std::unique_ptr<rio_file>& file) = 0;
    // Creates the name with ".tmp" appended, locked as a whole without waiting, so a second
    // writer of the same temporary file fails instead of waiting.
    virtual Error CreateTemporary(std::unique_ptr<rio_file>& file) = 0;
    // Renames the temporary file over the name.
    virtual Error Commit() = 0;
    // Removes the temporary file (a save that gave up); failures are ignored.
    virtual void DropTemporary() = 0;
};

// The accessor of the file name in directory (taken over).
std::unique_ptr<FileAccessor> MakeCommonFileAccessor(std::unique_ptr<rio_dir> directory,
                                                     const String& fileName);

// The item of the key name stored in the accessor's file. A read-only item (a directory entry
// that is not a registry file) never reads or writes its file: it is an empty key whose changes
// stay in memory. A file that exists but cannot be opened, locked or parsed also loads as a
// read-only empty key, so its content is never replaced.
std::unique_ptr<Item> MakeFileItem(std::unique_ptr<FileAccessor> accessor, const String& name,
                                   bool readOnly);

// A new root element `registry` with the attribute "name".
std::unique_ptr<xml_tag> NewRegistryDocument(const String& name);

// Merges the children of loaded (the file as this process loaded it), current (with this
// process's changes) and onDisk (the file as it is now) into result; any of the first three may
// be null. Entries added on either side survive, entries deleted on either side are dropped, a
// value changed only on disk keeps the disk's content, otherwise this process's wins.
void MergeDocuments(const xml_tag* loaded, const xml_tag* current, const xml_tag* onDisk,
                    xml_tag* result);

}  // namespace Common::Registry
