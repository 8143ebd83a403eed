// Registry roots and mounts: every registry instance is a root node over an in-memory mount
// table that names the hive keys and the keys leading to the mounted directories; each leaf of
// the table is a directory in which every "<prefix><name><suffix>" file is the subkey <name>.
#include "common/assertion.h"
#include "common/posix_support.h"
#include "file/directory_tree.h"
#include "file/file_errors.h"
#include "file/file_name.h"
#include "file/posix_dir.h"
#include "xml/registry/registry_file.h"
#include "xml/registry/registry_handles.h"
#include "xml/registry/registry_value_text.h"

#include <cstdlib>
#include <list>
#include <memory>
#include <unistd.h>

namespace Common::Registry {

namespace {

// Holds the machine-wide files, and the user's too when no home directory is found.
const char16_t* const BaseDirectory = u"/etc/Corvane";

struct MountPoint {
    String Directory;
    String Prefix;
    String Suffix;
};

// One node of the mount table. An inner node uses Children, a leaf uses Mount. Items and iterators
// keep plain pointers and iterators into the lists, so the table must not change once a root item
// has been built over it.
struct MountTree {
    String Name;
    bool IsLeaf = false;
    std::list<MountTree> Children;  // inner nodes, in insertion order
    MountPoint Mount;               // leaves
};

class ItemFab {
public:
    virtual ~ItemFab() = default;
    virtual Error Create(const MountPoint& mount, std::unique_ptr<Item>& item) = 0;
};

// Walks path down from tree, adding inner nodes that are missing, and puts the mount at the last
// component. A\B\C followed by A\B\D\E reuses A and B, then adds D as an inner node and E as its
// leaf. A leaf is appended without looking for an equal name, so a path should be added only once.
void AddMount(MountTree& tree, const String& path, const MountPoint& mount) {
    MountTree* node = &tree;
    String rest = path;
    for (;;) {
        // The fixed table never meets a leaf on its way; should it, the mount is not added.
        if (!COMMON_ASSERT(!node->IsLeaf))
            return;
        String name;
        // rest is both input and output here; the copy keeps the input intact while the call
        // writes.
        SplitFirst(String(rest), u'\\', name, rest);
        COMMON_ASSERT(!name.empty());
        if (rest.empty()) {
            MountTree leaf;
            leaf.Name = name;
            leaf.IsLeaf = true;
            leaf.Mount = mount;
            node->Children.push_back(std::move(leaf));
            return;
        }
        MountTree* next = nullptr;
        for (MountTree& child : node->Children) {
            if (child.Name == name) {
                next = &child;
                break;
            }
        }
        if (!next) {
            MountTree inner;
            inner.Name = name;
            node->Children.push_back(std::move(inner));
            next = &node->Children.back();
        }
        node = next;
    }
}

// Builds the mounts that are the same for all users; OpenRegistry adds the current user's
// afterwards, since its directory depends on the home directory.
std::unique_ptr<MountTree> BuildStandardTree(const String& directory) {
    auto tree = std::make_unique<MountTree>();
    tree->Name = u"root";
    const String suffix = u".config";
    AddMount(*tree, u"HKEY_LOCAL_MACHINE\\Software\\" + String(LocalizeMessage(u"Corvane")),
             {directory, String(), suffix});
    AddMount(*tree,
             u"HKEY_LOCAL_MACHINE\\Software\\Policies\\" + String(LocalizeMessage(u"Corvane")),
             {directory + u"/Policies", String(), suffix});
    AddMount(*tree, u"HKEY_CLASSES_ROOT", {directory + u"/ClassesRoot", String(), suffix});
    AddMount(*tree, u"HKEY_USERS", {directory + u"/Users", String(), suffix});
    return tree;
}

// ---- in-memory keys

class MemItem : public Item {
public:
    // node and fab are borrowed: the root item owns both and has to outlive this item.
    MemItem(const MountTree* node, ItemFab* fab) : TreeNode(node), Fab(fab) {}

    std::unique_ptr<ItemIterator> GetIterator() override;
    std::unique_ptr<ItemProps> GetProps() override { return nullptr; }
    void MarkDeleted() override {}
    Error CreateSubitem(ItemSort, const String&, std::unique_ptr<Item>&) override {
        return MakeRegError(ErrorRegistryNotSupported, COMMON_LINE_TAG, "CreateSubitem");
    }

    const MountTree* const TreeNode;
    ItemFab* const Fab;
};

class MemItemIterator final : public ItemIterator {
public:
    explicit MemItemIterator(const MemItem& owner)
        : Owner(owner), Position(owner.TreeNode->Children.begin()) {}

    void Next() override {
        if (IsValid())
            ++Position;
    }
    bool IsValid() override { return Position != Owner.TreeNode->Children.end(); }
    String GetName() override { return IsValid() ? Position->Name : String(); }
    ItemSort GetSort() override { return KEY; }
    // An inner node opens as another in-memory key over the same table, a leaf through the
    // factory, which may create directories on disk. Merely listing the names of in-memory keys
    // therefore touches no file.
    Error OpenItem(std::unique_ptr<Item>& item) override {
        if (!IsValid())
            return MakeRegError(ErrorRegistryDeletedEntry, COMMON_LINE_TAG, "OpenItem");
        if (!Position->IsLeaf) {
            item = std::make_unique<MemItem>(&*Position, Owner.Fab);
            return Error();
        }
        return Owner.Fab->Create(Position->Mount, item);
    }
    Error Delete() override {
        return MakeRegError(ErrorRegistryNotSupported, COMMON_LINE_TAG, "Delete");
    }
    bool CanDelete() override { return false; }

private:
    const MemItem& Owner;
    std::list<MountTree>::const_iterator Position;
};

std::unique_ptr<ItemIterator> MemItem::GetIterator() {
    return std::make_unique<MemItemIterator>(*this);
}

// The registry root: owns the mount table and the factory of directory keys.
class RootItem final : public Item {
public:
    // Members are initialised in declaration order, so the table and the factory must stay
    // declared before Root, which takes their addresses from the members; the parameters are
    // already empty by then.
    RootItem(std::unique_ptr<MountTree> tree, std::unique_ptr<ItemFab> fab)
        : StandardTreeHolder(std::move(tree)), Fab(std::move(fab)),
          Root(StandardTreeHolder.get(), Fab.get()) {
        COMMON_ASSERT(StandardTreeHolder.get() && Fab.get());
    }
    std::unique_ptr<ItemIterator> GetIterator() override {
        return StandardTreeHolder && Fab ? Root.GetIterator() : nullptr;
    }
    std::unique_ptr<ItemProps> GetProps() override { return nullptr; }
    void MarkDeleted() override {}
    Error CreateSubitem(ItemSort sort, const String& name, std::unique_ptr<Item>& item) override {
        return Root.CreateSubitem(sort, name, item);
    }

private:
    std::unique_ptr<MountTree> StandardTreeHolder;
    std::unique_ptr<ItemFab> Fab;
    MemItem Root;
};

// ---- directory keys

// Opens the directory again as an object of its own.
std::unique_ptr<rio_dir> Reopen(rio_dir& dir) {
    // Each item takes a directory object it can own, so it does not depend on the life of dir. The
    // error is taken from dir and dropped; callers learn of a failure by the null result.
    std::unique_ptr<rio_dir> copy(dir.OpenDir(u"."));
    dir.TakeLastError();
    return copy;
}

// True when the entry name is a file name a key could have.
bool IsKeyFileName(const String& name) {
    return name.find(u'/') == String::npos && name.find(u'\0') == String::npos;
}

// A key whose subkeys are the entries of one directory. It has no values of its own, so creating
// one is refused.
class CommonDirItem final : public Item {
public:
    CommonDirItem(std::unique_ptr<rio_dir> dir, String prefix, String suffix)
        : Dir(std::move(dir)), Prefix(std::move(prefix)), Suffix(std::move(suffix)) {
        COMMON_ASSERT(Dir.get());
    }

    std::unique_ptr<ItemIterator> GetIterator() override;
    std::unique_ptr<ItemProps> GetProps() override { return nullptr; }
    void MarkDeleted() override {}
    Error CreateSubitem(ItemSort sort, const String& name, std::unique_ptr<Item>& item) override {
        if (sort == VALUE || !Dir)
            return MakeRegError(ErrorRegistryNotSupported, COMMON_LINE_TAG, "CreateSubitem");
        // A name holding "/" (or NUL) would make the file somewhere else than this directory.
        if (!IsKeyFileName(name))
            return MakeRegError(ErrorRegistryNotSupported, COMMON_LINE_TAG, "CreateSubitem");
        std::unique_ptr<rio_dir> copy = Reopen(*Dir);
        if (!copy)
            return MakeRegError(ErrorRegistryCreateDir, COMMON_LINE_TAG, "CreateSubitem");
        item = MakeFileItem(MakeCommonFileAccessor(std::move(copy), Prefix + name + Suffix),
                            name, false);
        return Error();
    }

    // The key name of a file name: without prefix and suffix when it has both, else whole.
    bool KeyName(const String& entry, String& name) const {
        // The length test comes first: it keeps the subtraction below from wrapping and stops
        // prefix and suffix from sharing characters. With .hkcu_ (6) and .config (7), the 16
        // characters of .hkcu_App.config leave 16 - 6 - 7 = 3, which is App.
        if (entry.size() >= Prefix.size() + Suffix.size() &&
            entry.compare(0, Prefix.size(), Prefix) == 0 &&
            entry.compare(entry.size() - Suffix.size(), Suffix.size(), Suffix) == 0) {
            name = entry.substr(Prefix.size(), entry.size() - Prefix.size() - Suffix.size());
            return true;
        }
        name = entry;
        return false;
    }

    std::unique_ptr<rio_dir> Dir;
    const String Prefix;
    const String Suffix;
};

// Lists the directory's entries as keys and owns entries, which may be null; the iterator is then
// never valid. The owner must outlive it.
class CommonDirItemIterator final : public ItemIterator {
public:
    CommonDirItemIterator(CommonDirItem& owner, i_dir::iterator* entries)
        : Owner(owner), Entries(entries) {}

    void Next() override {
        if (Entries)
            Entries->Next();
    }
    bool IsValid() override { return Entries && !Entries->Bad(); }
    String GetName() override {
        String name;
        Owner.KeyName(EntryName(), name);
        return name;
    }
    ItemSort GetSort() override { return KEY; }
    Error OpenItem(std::unique_ptr<Item>& item) override {
        const String entry = EntryName();
        String name;
        // Sub-directories and files that are not named like registry files are listed as keys
        // but never written: the registry must not replace what it does not own.
        const bool foreign = !IsRegistryFile(entry, name);
        std::unique_ptr<rio_dir> copy = Reopen(*Owner.Dir);
        if (!copy)
            return MakeRegError(ErrorRegistryCreateDir, COMMON_LINE_TAG, "OpenItem");
        // The accessor gets the entry's real file name while the item gets the key name; for an
        // entry lacking the prefix or suffix the two are equal.
        item = MakeFileItem(MakeCommonFileAccessor(std::move(copy), entry), name, foreign);
        return Error();
    }
    Error Delete() override {
        Owner.Dir->Remove(EntryName().c_str());
        Owner.Dir->TakeLastError();
        return Error();
    }
    // Only registry files are removed with their keys; foreign entries stay.
    bool CanDelete() override {
        String name;
        return IsRegistryFile(EntryName(), name);
    }

private:
    String EntryName() {
        const char16_t* name = IsValid() ? Entries->GetName() : nullptr;
        return name ? String(name) : String();
    }
    // name is filled even when the answer is false, and OpenItem relies on that. A directory
    // called x.config under a mount without prefix gets the key name x but still counts as
    // foreign, because only regular files pass.
    bool IsRegistryFile(const String& entry, String& name) {
        const bool named = Owner.KeyName(entry, name);
        return named && IsValid() && Entries->GetType() == ENTRY_REGULAR;
    }

    CommonDirItem& Owner;
    std::unique_ptr<i_dir::iterator> Entries;
};

std::unique_ptr<ItemIterator> CommonDirItem::GetIterator() {
    i_dir::iterator* entries = Dir ? Dir->GetIterator() : nullptr;
    if (Dir)
        Dir->TakeLastError();
    return std::make_unique<CommonDirItemIterator>(*this, entries);
}

// True when the directory object names an existing directory.
bool IsDirectory(rio_dir& dir) {
    // Having an object does not prove that the directory exists, so its own entry is looked up.
    // The error of a failed lookup is dropped, since false already answers.
    std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
    const bool ok = self && !self->Bad() && self->GetType() == ENTRY_DIRECTORY;
    dir.TakeLastError();
    return ok;
}

class CommonDirItemFab final : public ItemFab {
public:
    explicit CommonDirItemFab(std::unique_ptr<rio_dir> root) : Root(std::move(root)) {}

    // Walks from the root to the mount's directory one component at a time and creates those that
    // are missing. Empty components are skipped, so a mount path counts from the root although it
    // starts with a slash: with the root /tmp/r, /etc/Corvane ends in /tmp/r/etc/Corvane. item is
    // set only when every step has worked.
    Error Create(const MountPoint& mount, std::unique_ptr<Item>& item) override {
        if (!Root)
            return MakeRegError(ErrorRegistryCreateDir, COMMON_LINE_TAG, "Create");
        std::unique_ptr<rio_dir> current = Reopen(*Root);
        if (!current)
            return MakeRegError(ErrorRegistryCreateDir, COMMON_LINE_TAG, "Create");
        String rest = mount.Directory;
        while (!rest.empty()) {
            String component;
            SplitFirst(String(rest), u'/', component, rest);
            if (component.empty())
                continue;
            std::unique_ptr<rio_dir> next(current->OpenDir(component.c_str()));
            current->TakeLastError();
            if (next && !IsDirectory(*next)) {
                current->CreateDir(component.c_str(), nullptr);
                current->TakeLastError();
            }
            // The result of CreateDir is not asked; this second look decides, so a directory that
            // someone else created in between is accepted too.
            if (!next || !IsDirectory(*next))
                return MakeRegError(ErrorRegistryCreateDir, COMMON_LINE_TAG, "Create");
            current = std::move(next);
        }
        Error error = CreateDirectoryTree(current.get(), nullptr);
        if (!error.IsSuccess())
            return error;
        item = std::make_unique<CommonDirItem>(std::move(current), mount.Prefix, mount.Suffix);
        return Error();
    }

private:
    std::unique_ptr<rio_dir> Root;
};

Error DoCreateRegistry(std::unique_ptr<RegKey>& key, uint32_t hive, rio_dir* directory,
                       std::unique_ptr<MountTree> tree) {
    if (!directory)
        return MakeRegError(ErrorRegistryInitializer, COMMON_LINE_TAG, "DoCreateRegistry");
    // The factory gets its own copy, so directory need not live longer than this call.
    auto fab = std::make_unique<CommonDirItemFab>(Reopen(*directory));
    std::shared_ptr<Node> rootNode =
        MakeNode(u"root", nullptr, std::make_unique<RootItem>(std::move(tree), std::move(fab)));
    std::unique_ptr<RegKey> root = MakeRegKey(rootNode);
    // From here the handle alone holds the root node; the key opened below keeps it alive after
    // root is gone.
    rootNode.reset();
    const char16_t* name = nullptr;
    switch (hive) {
        case HiveClassesRoot: name = u"HKEY_CLASSES_ROOT"; break;
        case HiveCurrentUser: name = u"HKEY_CURRENT_USER"; break;
        case HiveLocalMachine: name = u"HKEY_LOCAL_MACHINE"; break;
        case HiveUsers: name = u"HKEY_USERS"; break;
        default: return MakeRegError(ErrorRegistryInitializer, COMMON_LINE_TAG, "DoCreateRegistry");
    }
    return root->OpenSubkey(name, key);
}

// The account record of the real user id wins; HOME is consulted only when there is no such
// record. The result is empty when neither is found.
String HomeDirectory() {
    PasswdEntry entry;
    if (GetCachedPasswdEntry(static_cast<uint32_t>(::getuid()), entry, false))
        return FileNameToText16(entry.home.c_str());
    const char* home = std::getenv("HOME");
    return home ? FileNameToText16(home) : String();
}

}  // namespace

}  // namespace Common::Registry

Common::Error OpenRegistry(std::unique_ptr<Common::RegKey>& key, uint32_t hive, bool) {
    using namespace Common::Registry;
    const Common::String home = HomeDirectory();
    const Common::String userDirectory =
        home.empty() ? Common::String(BaseDirectory) : home + u"/." + u"Corvane";
    std::unique_ptr<MountTree> tree = BuildStandardTree(BaseDirectory);
    // With the home /home/u, the subkey App is the file /home/u/.Corvane/.hkcu_App.config. The
    // prefix keeps these file names apart from the machine-wide ones when both share /etc/Corvane
    // for lack of a home.
    AddMount(*tree, u"HKEY_CURRENT_USER", {userDirectory, u".hkcu_", u".config"});

    // Everything the registry touches lies below its file-system root; tests and tools point it
    // elsewhere through the environment.
    const char* relocated = std::getenv("CORVANE_REGISTRY_ROOT");
    // An empty variable counts as unset.
    const Common::String rootPath =
        relocated && *relocated ? FileNameToText16(relocated) : Common::String(u"/");
    std::unique_ptr<rio_dir> working(CreatePosixDir());
    std::unique_ptr<rio_dir> root(working->OpenDir(rootPath.c_str()));
    // Taken right after the OpenDir it belongs to. A null root without an error is still refused
    // by DoCreateRegistry.
    Common::Error error = working->TakeLastError();
    if (!error.IsSuccess())
        return error;
    return DoCreateRegistry(key, hive, root.get(), std::move(tree));
}
