#include "xml/registry/registry_file.h"

#include "common/assertion.h"
#include "file/file_errors.h"
#include "file/posix_dir.h"
#include "file/posix_file.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Common::Registry {

namespace {

// How often a writer reopens the file when another writer replaced it while this one waited for
// the lock; beyond that the save gives up rather than risk discarding the other's changes.
constexpr int MaxReopen = 16;

const String TemporarySuffix = u".tmp";

Error LockFailure(LineTag tag) {
    return MakeFileError(FileError::LockFailed, tag);
}

// A lock the file object cannot take (0x4000E) is no failure: such files are used unlocked.
Error TakeLockError(file_object& file) {
    Error error = file.TakeLastError();
    return error.GetCode() == FileError::NotSupported ? Error() : error;
}

class CommonFileAccessor final : public FileAccessor {
public:
    CommonFileAccessor(std::unique_ptr<rio_dir> directory, String fileName)
        : Dir(std::move(directory)), FileName(std::move(fileName)) {}

    Error OpenShared(std::unique_ptr<si_file>& file) override {
        std::unique_ptr<si_file> opened(Dir->OpenI(FileName.c_str(), true));
        Error error = Dir->TakeLastError();
        if (!error.IsSuccess())
            return error;
        if (!opened)
            return LockFailure(COMMON_LINE_TAG);
        if (auto* lockable = dynamic_cast<ri_file*>(opened.get())) {
            lockable->LockShared(0, 1, true);
            error = TakeLockError(*lockable);
            if (!error.IsSuccess())
                return error;
        }
        file = std::move(opened);
        return Error();
    }

    Error OpenExclusive(std::unique_ptr<rio_file>& file) override {
        for (int attempt = 0; attempt < MaxReopen; ++attempt) {
            std::unique_ptr<rio_file> opened(Dir->OpenIO(FileName.c_str(), true));
            Error error = Dir->TakeLastError();
            if (error.GetCode() == FileError::NotFound) {
                opened.reset(CreateMissing());
                error = Dir->TakeLastError();
            }
            if (!error.IsSuccess())
                return error;
            if (!opened)
                return LockFailure(COMMON_LINE_TAG);
            opened->LockExclusive(0, 1, true);
            error = TakeLockError(*opened);
            if (!error.IsSuccess())
                return error;
            // Another writer may have renamed its file over the name while this one waited:
            // the lock is then held on a file nobody reads any more.
            if (!StillNamed(*opened))
                continue;
            file = std::move(opened);
            return Error();
        }
        return LockFailure(COMMON_LINE_TAG);
    }

    Error CreateTemporary(std::unique_ptr<rio_file>& file) override {
        const String name = FileName + TemporarySuffix;
        std::unique_ptr<rio_file> created(Dir->Create(name.c_str(), false, nullptr));
        Error error = Dir->TakeLastError();
        if (!error.IsSuccess() || !created)
            return error.IsSuccess() ? LockFailure(COMMON_LINE_TAG) : error;
        file = std::move(created);
        return Error();
    }

    Error Commit() override {
        const String name = FileName + TemporarySuffix;
        Dir->Rename(name.c_str(), FileName.c_str());
        return Dir->TakeLastError();
    }

    void DropTemporary() override {
        const String name = FileName + TemporarySuffix;
        Dir->Remove(name.c_str());
        Dir->TakeLastError();
    }

private:
    // Creates the missing file without truncating: a writer that lost the race to create it
    // must not empty the file the winner has meanwhile committed.
    rio_file* CreateMissing() {
        if (auto* posix = dynamic_cast<posix_dir*>(Dir.get())) {
            std::string path;
            posix->GetPath(path, FileName.c_str());
            if (posix->Bad())
                return nullptr;
            return posix->Open(path.c_str(), O_RDWR | O_CREAT, true, 0644);
        }
        return Dir->Create(FileName.c_str(), true, nullptr);
    }

    // True when the name still points to the open file (same device and inode, not unlinked).
    // Objects that are not POSIX files are taken as they are.
    bool StillNamed(rio_file& file) {
        auto* posix = dynamic_cast<posix_file*>(&file);
        auto* dir = dynamic_cast<posix_dir*>(Dir.get());
        if (!posix || !dir)
            return true;
        struct stat open = {};
        struct stat named = {};
        if (::fstat(posix->GetDescriptor(), &open) != 0 || open.st_nlink == 0)
            return false;
        std::string path;
        dir->GetPath(path, FileName.c_str());
        if (dir->TakeLastError().GetCode() != 0 || ::stat(path.c_str(), &named) != 0)
            return false;
        return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    }

    std::unique_ptr<rio_dir> Dir;
    String FileName;
};

// Collects what SaveXmlTree writes.
class BufferFile final : public o_file {
public:
    using o_file::Write;
    void Write(const void* data, size_t size, size_t* count) override {
        *count = 0;
        if (Bad())
            return;
        Data.append(static_cast<const char*>(data), size);
        *count = size;
    }
    std::string Data;
};

// The file's document, or null when it does not parse.
std::unique_ptr<xml_tag> LoadDocument(si_file& file) {
    file.Rewind();
    if (file.Bad()) {
        file.TakeLastError();
        return nullptr;
    }
    xml_tag* tree = nullptr;
    int line = 0;
    int column = 0;
    const bool loaded = LoadXmlTree(&tree, &file, line, column);
    std::unique_ptr<xml_tag> document(tree);
    file.TakeLastError();
    return loaded ? std::move(document) : nullptr;
}

String FirstText(const xml_tag* element) {
    return element->Text.empty() ? String() : element->Text.front();
}

struct MergeItem {
    const xml_tag* OriginalData = nullptr;
    const xml_tag* NewData = nullptr;
    const xml_tag* OnDiskData = nullptr;
    bool IsKey = false;
};

bool SameContent(const xml_tag* a, const xml_tag* b) {
    return a->GetAttribute("type", String()) == b->GetAttribute("type", String()) &&
           FirstText(a) == FirstText(b);
}

const xml_tag* ChooseData(const MergeItem& item) {
    if (!item.OriginalData) {
        COMMON_ASSERT(item.OriginalData != 0 || item.NewData != 0 || item.OnDiskData != 0);
        return item.NewData ? item.NewData : item.OnDiskData;
    }
    if (!item.NewData)
        return nullptr;
    if (item.IsKey)
        return item.OnDiskData;
    if (!item.OnDiskData)
        return nullptr;
    // Three-way: a value this process left as it loaded it keeps what is on disk, so a change
    // that only another process made survives this process's save.
    if (SameContent(item.NewData, item.OriginalData))
        return item.OnDiskData;
    return item.NewData;
}

using MergeMap = std::map<String, MergeItem>;

void Collect(const xml_tag* document, const char* elementName, const xml_tag* MergeItem::*field,
             bool isKey, MergeMap& map) {
    if (!document)
        return;
    for (const xml_tag* child : document->Children) {
        if (!child || child->Name != elementName)
            continue;
        auto name = child->Attributes.find("name");
        if (name == child->Attributes.end())
            continue;
        MergeItem& item = map[name->second];
        item.*field = child;
        item.IsKey = isKey;
    }
}

MergeMap CollectAll(const xml_tag* loaded, const xml_tag* current, const xml_tag* onDisk,
                    const char* elementName, bool isKey) {
    MergeMap map;
    Collect(loaded, elementName, &MergeItem::OriginalData, isKey, map);
    Collect(current, elementName, &MergeItem::NewData, isKey, map);
    Collect(onDisk, elementName, &MergeItem::OnDiskData, isKey, map);
    return map;
}

class FileItem final : public Item {
public:
    FileItem(std::unique_ptr<FileAccessor> accessor, const String& name, bool readOnly)
        : Name(name), Accessor(std::move(accessor)), ReadOnly(readOnly) {
        if (!ReadOnly)
            Load();
        if (!CurrentXmlData)
            CurrentXmlData = NewRegistryDocument(Name);
        if (CurrentXmlData->GetAttribute("name", String()) != Name)
            ReportAssertion("CurrentXmlData->getString(ATTR_NAME, String()) == name", __FILE__,
                            __LINE__);
        RootItem = MakeTagItem(CurrentXmlData.get(), &Modified);
    }

    ~FileItem() override {
        if (!Deleted && Modified && !ReadOnly)
            Save();
    }

    std::unique_ptr<ItemIterator> GetIterator() override { return RootItem->GetIterator(); }
    std::unique_ptr<ItemProps> GetProps() override { return RootItem->GetProps(); }
    void MarkDeleted() override { Deleted = true; }
    Common::Error CreateSubitem(ItemSort sort, const String& name,
                                std::unique_ptr<Item>& item) override {
        return RootItem->CreateSubitem(sort, name, item);
    }

private:
    void Load() {
        std::unique_ptr<si_file> file;
        Error error = Accessor->OpenShared(file);
        if (error.GetCode() == FileError::NotFound) {
            // A new key: written when released, even when nothing is put in it.
            Modified = true;
            return;
        }
        if (!error.IsSuccess() || !file) {
            // The file exists but cannot be opened or locked: never replace what it holds.
            ReadOnly = true;
            return;
        }
        if (file->GetSize() == 0 && !file->Bad()) {
            // An empty file holds no data; it becomes a registry document on release.
            Modified = true;
            return;
        }
        file->TakeLastError();
        CurrentXmlData = LoadDocument(*file);
        LoadedXmlData = CurrentXmlData ? LoadDocument(*file) : nullptr;
        if (!CurrentXmlData || !LoadedXmlData) {
            CurrentXmlData.reset();
            LoadedXmlData.reset();
            ReadOnly = true;
        }
    }

    void Save() {
        std::unique_ptr<rio_file> locked;
        if (!Accessor->OpenExclusive(locked).IsSuccess() || !locked)
            return;  // cannot read what is on disk: leave it alone
        std::unique_ptr<xml_tag> onDisk;
        const uint64_t size = locked->GetSize();
        if (locked->Bad())
            return;
        if (size != 0) {
            onDisk = LoadDocument(*locked);
            if (!onDisk)
                return;  // a file that does not parse keeps its content
        }
        std::unique_ptr<xml_tag> result = NewRegistryDocument(Name);
        MergeDocuments(LoadedXmlData.get(), CurrentXmlData.get(), onDisk.get(), result.get());

        std::unique_ptr<rio_file> tmpFile;
        Accessor->CreateTemporary(tmpFile);
        if (!COMMON_ASSERT(tmpFile.get()))
            return;
        TakeOverAttributes(*locked, *tmpFile);

        BufferFile buffer;
        xml_tag* tree = result.get();
        SaveXmlTree(&tree, &buffer, XmlSaveIndented | XmlSaveByteOrderMark);
        tmpFile->Seek(0);
        tmpFile->Write(buffer.Data.data(), buffer.Data.size());
        tmpFile->Truncate(buffer.Data.size());
        tmpFile->Flush();
        if (tmpFile->Bad()) {
            COMMON_ASSERT(!"tmpFile->Bad()");
            tmpFile.reset();
            Accessor->DropTemporary();
            return;
        }
        tmpFile.reset();
        if (!Accessor->Commit().IsSuccess())
            Accessor->DropTemporary();
    }

    // The new file replaces the old one with the old one's permissions (and, when the process
    // may give files away, its owner), so a private file stays private.
    static void TakeOverAttributes(rio_file& locked, rio_file& tmpFile) {
        auto* from = dynamic_cast<posix_file*>(&locked);
        auto* to = dynamic_cast<posix_file*>(&tmpFile);
        struct stat status = {};
        if (!from || !to || ::fstat(from->GetDescriptor(), &status) != 0)
            return;
        if (::geteuid() == 0 &&
            ::fchown(to->GetDescriptor(), status.st_uid, status.st_gid) != 0) {
            // Keeping the saver as owner is the best left to do; the mode still applies.
        }
        if (::fchmod(to->GetDescriptor(), status.st_mode & 07777) != 0) {
            // The default mode of a new file stays.
        }
    }

    String Name;
    std::unique_ptr<FileAccessor> Accessor;
    std::unique_ptr<xml_tag> LoadedXmlData;
    std::unique_ptr<xml_tag> CurrentXmlData;
    std::unique_ptr<Item> RootItem;
    bool Deleted = false;
    bool Modified = false;
    bool ReadOnly = false;
};

}  // namespace

std::unique_ptr<FileAccessor> MakeCommonFileAccessor(std::unique_ptr<rio_dir> directory,
                                                     const String& fileName) {
    return std::make_unique<CommonFileAccessor>(std::move(directory), fileName);
}

std::unique_ptr<Item> MakeFileItem(std::unique_ptr<FileAccessor> accessor, const String& name,
                                   bool readOnly) {
    return std::make_unique<FileItem>(std::move(accessor), name, readOnly);
}

std::unique_ptr<xml_tag> NewRegistryDocument(const String& name) {
    auto root = std::make_unique<xml_tag>("registry");
    root->SetAttribute("name", name);
    return root;
}

void MergeDocuments(const xml_tag* loaded, const xml_tag* current, const xml_tag* onDisk,
                    xml_tag* result) {
    for (const auto& [name, item] : CollectAll(loaded, current, onDisk, "value", false)) {
        const xml_tag* chosen = ChooseData(item);
        if (!chosen)
            continue;
        auto* value = new xml_tag("value");
        value->SetAttribute("name", name);
        value->SetAttribute("type", chosen->GetAttribute("type", String()));
        value->Text.front() = FirstText(chosen);
        result->AppendChild(value);
    }
    for (const auto& [name, item] : CollectAll(loaded, current, onDisk, "key", true)) {
        if (!ChooseData(item))
            continue;
        auto* key = new xml_tag("key");
        key->SetAttribute("name", name);
        result->AppendChild(key);
        MergeDocuments(item.OriginalData, item.NewData, item.OnDiskData, key);
    }
}

}  // namespace Common::Registry
