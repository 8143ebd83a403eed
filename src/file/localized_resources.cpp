// Localized resources: the process's language list, resource archives of modules and the
// handle functions over archive entries.
#include "file/localized_resources.h"

#include "common/error_text.h"
#include "common/mutex.h"
#include "common/string.h"
#include "file/posix_dir.h"
#include "file/zip_file.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace Common {
namespace {

std::atomic<const char*> SystemLanguageFile{"/etc/i18n"};

// The process-wide language list and callback list, built on first use.
struct ResourceCatalogue {
    ResourceCatalogue();

    Mutex Lock;  // guards both lists
    std::vector<std::string> Languages;  // most wanted first, no duplicates, never empty
    std::vector<LanguageCallback> Callbacks;
};

// Callbacks whose first run is in progress (changed only under the catalogue's lock).
uint32_t CallbackDepth = 0;

// The system setting: the bytes of the file from the sixth on, used raw (a quote or the line
// end after the value stays in the text).
bool ReadSystemLanguage(std::string& text) {
    const int fd = ::open(SystemLanguageFile.load(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool found = false;
    if (::lseek(fd, 5, SEEK_SET) > 0) {
        char buffer[32] = {};
        const ssize_t n = ::read(fd, buffer, 31);
        if (n > 1) {
            text = buffer;
            found = true;
        }
    }
    ::close(fd);
    return found;
}

bool ReadEnvironmentLanguage(std::string& text) {
    const char* lang = std::getenv("LANG");
    if (!lang)
        return false;
    text.assign(lang, strnlen(lang, 31));
    return true;
}

// At most one candidate: the system setting, else LANG.
std::vector<std::string> GetCandidateLanguages() {
    std::string text;
    if (ReadSystemLanguage(text) || ReadEnvironmentLanguage(text))
        return {LanguageTagFromLocale(text.c_str())};
    return {};
}

const char* FallbackTag(const std::string& tag) {
    if (tag == "zh_TW")
        return "zh";
    if (tag == "es")
        return "es_ES";
    if (tag == "pt_BR")
        return "pt";
    return nullptr;
}

ResourceCatalogue::ResourceCatalogue() {
    std::vector<std::string> candidates = GetCandidateLanguages();
    if (std::none_of(candidates.begin(), candidates.end(),
                     [](const std::string& tag) { return !tag.empty(); }))
        candidates = {"en"};
    std::vector<std::string> working;
    for (const std::string& tag : candidates) {
        working.push_back(tag);
        if (const char* fallback = FallbackTag(tag))
            working.push_back(fallback);
    }
    for (const std::string& tag : working) {
        if (std::find(Languages.begin(), Languages.end(), tag) == Languages.end())
            Languages.push_back(tag);
    }
}

ResourceCatalogue& GetResourceCatalogue() {
    static ResourceCatalogue catalogue;
    return catalogue;
}

// "en" is the top level; any other tag is a folder.
si_file* OpenLanguageFile(si_dir* archive, const char* name, const char* tag) {
    if (!tag || !*tag)
        return nullptr;
    std::string path = std::strcmp(tag, "en") == 0 ? std::string(name)
                                                   : std::string(tag) + "/" + name;
    return archive->OpenI(FromUtf8(path).c_str(), false);
}

void CopyTag(char* buffer, size_t length, const char* tag) {
    if (!buffer || length == 0)
        return;
    const size_t n = std::min(std::strlen(tag), length - 1);
    std::memcpy(buffer, tag, n);
    buffer[n] = 0;
}

si_file* OpenModuleFile(rio_dir& cwd, const Common::String& path) {
    return cwd.OpenI(path.c_str(), true);
}

}  // namespace

std::string LanguageTagFromLocale(const char* locale) {
    if (!locale || std::strlen(locale) <= 1)
        return std::string();
    static const struct {
        const char* Prefix;
        const char* Tag;
    } table[] = {
        {"zh_TW", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_Hant", "zh_TW"},
        {"en_UK", "en_GB"}, {"es_MX", "es_MX"}, {"pt_BR", "pt_BR"}, {"en_GB", "en_GB"},
    };
    for (const auto& row : table) {
        if (std::strncmp(locale, row.Prefix, std::strlen(row.Prefix)) == 0)
            return row.Tag;
    }
    return std::string(locale, 2);
}

si_file* OpenLocalizedFile(si_dir* archive, const char* name, char* language, size_t length) {
    std::vector<std::string> languages;
    {
        ResourceCatalogue& catalogue = GetResourceCatalogue();
        MutexLock lock(catalogue.Lock);
        languages = catalogue.Languages;
    }
    for (const std::string& tag : languages) {
        if (si_file* file = OpenLanguageFile(archive, name, tag.c_str())) {
            CopyTag(language, length, tag.c_str());
            return file;
        }
    }
    CopyTag(language, length, "en");
    return archive->OpenI(FromUtf8(name).c_str(), false);
}

si_dir* OpenResourceArchive(const char16_t* modulePath) {
    if (!modulePath)
        return nullptr;
    const Common::String module(modulePath);
    // The extension starts at the last "." of the last component; a "." that opens the whole
    // path is no extension.
    const size_t slash = module.rfind(u'/');
    size_t dot = module.rfind(u'.');
    if (dot != Common::String::npos && ((slash != Common::String::npos && dot < slash) || dot == 0))
        dot = Common::String::npos;
    const Common::String archivePath =
        (dot == Common::String::npos ? module : module.substr(0, dot)) + u".dat";

    // A relative path is taken from the working directory.
    std::unique_ptr<rio_dir> cwd(CreatePosixDir());
    si_file* file = OpenModuleFile(*cwd, archivePath);
    if (!file)
        file = OpenModuleFile(*cwd, module);
    if (!file)
        return nullptr;
    auto* random = dynamic_cast<ri_file*>(file);
    if (!random) {
        delete file;
        return nullptr;
    }
    return CreateZipDir(random);
}

void CloseResourceArchive(si_dir* archive) { delete archive; }

si_file* OpenResource(si_dir* archive, const char* name, const char* language) {
    if (!archive || !name)
        return nullptr;
    if (language)
        return OpenLanguageFile(archive, name, language);
    return OpenLocalizedFile(archive, name, nullptr, 0);
}

uint8_t* LoadResource(si_dir* archive, const char* name, const char* language, uint32_t* size) {
    std::unique_ptr<si_file> file(OpenResource(archive, name, language));
    if (!file)
        return nullptr;
    const uint32_t length = static_cast<uint32_t>(file->GetSize());
    if (length == 0)
        return nullptr;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length]);
    if (!bytes)
        return nullptr;
    file->Read(bytes.get(), length);  // a short read is the end-of-file failure
    if (file->Bad())
        return nullptr;
    if (size)
        *size = length;
    return bytes.release();
}

int GetResourceSize(si_file* file, uint64_t* size) {
    if (!file || file->Bad())
        return 0;
    const uint64_t length = file->GetSize();
    if (size)
        *size = length;
    return file->Bad() ? 0 : 1;
}

int RewindResource(si_file* file) {
    if (!file || file->Bad())
        return 0;
    file->Rewind();
    return file->Bad() ? 0 : 1;
}

int ReadResource(si_file* file, void* buffer, uint32_t size, uint32_t* count) {
    if (!file || file->Bad())
        return 0;
    size_t done = 0;
    file->Read(buffer, size, &done);
    if (count)
        *count = static_cast<uint32_t>(done);
    return file->Bad() ? 0 : 1;
}

uint8_t* TakeResourceError(si_file* file, uint32_t* length) {
    if (!file)
        return nullptr;
    uint32_t size = 0;
    uint8_t* bytes = SerializeError(file->TakeLastError(), size);
    if (length)
        *length = size;
    return bytes;
}

void CloseResource(si_file* file) { delete file; }

void AddLanguageCallback(LanguageCallback callback) {
    if (!callback)
        return;
    ResourceCatalogue& catalogue = GetResourceCatalogue();
    MutexLock lock(catalogue.Lock);
    std::vector<LanguageCallback>& list = catalogue.Callbacks;
    if (std::find(list.begin(), list.end(), callback) != list.end())
        return;
    // Before the callbacks whose first run is in progress, so that one registered from inside
    // a callback comes before it. (A running callback may have removed entries meanwhile.)
    const size_t position = list.size() >= CallbackDepth ? list.size() - CallbackDepth : 0;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), callback);
    ++CallbackDepth;
    try {
        callback();
    } catch (...) {
        --CallbackDepth;
        throw;
    }
    --CallbackDepth;
}

void RemoveLanguageCallback(LanguageCallback callback) {
    ResourceCatalogue& catalogue = GetResourceCatalogue();
    MutexLock lock(catalogue.Lock);
    std::vector<LanguageCallback>& list = catalogue.Callbacks;
    list.erase(std::remove(list.begin(), list.end(), callback), list.end());
}

namespace Detail {

void SetSystemLanguageFile(const char* path) {
    // Kept for the rest of the process, like the default.
    SystemLanguageFile.store(path ? strdup(path) : "/etc/i18n");
}

std::vector<std::string> ResourceLanguages() {
    ResourceCatalogue& catalogue = GetResourceCatalogue();
    MutexLock lock(catalogue.Lock);
    return catalogue.Languages;
}

std::vector<LanguageCallback> LanguageCallbacks() {
    ResourceCatalogue& catalogue = GetResourceCatalogue();
    MutexLock lock(catalogue.Lock);
    return catalogue.Callbacks;
}

}  // namespace Detail
}  // namespace Common
