/*
 * Forwards a request's completion to the caller's handler and, if the check is destroyed before
 * one came, writes a note saying which operation was dropped. The destructor turns the kind and
 * the two units into text, then a path is composed from the log root, program name, local time and
 * process id, and a new file is created there. Path making reports failure by throwing, while the
 * file writer just returns. The overridable root is the one piece of global state and has its own
 * mutex.
 */
#include "dml/server/core/premature_destruction_check.h"

#include "common/assertion.h"
#include "common/format.h"
#include "common/guid.h"
#include "common/string.h"
#include "file/file_errors.h"
#include "file/dir.h"
#include "file/posix_dir.h"
#include "por/utilities/unit_printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

namespace Dml {

namespace {

// Guards g_crashRoot, which is read on whichever thread happens to destroy a check.
std::mutex g_crashRootMutex;
std::string g_crashRoot;

// A root that was set wins and is returned as a copy taken under the lock; otherwise the file
// layer is asked, outside the lock.
std::string CrashNoteRoot() {
    {
        std::lock_guard<std::mutex> lock(g_crashRootMutex);
        if (!g_crashRoot.empty())
            return g_crashRoot;
    }
    // A null from either step carries through to a null path, so both failures end in the single
    // throw below.
    std::unique_ptr<rio_dir> working(CreatePosixDir());
    std::unique_ptr<i_dir> special(working ? working->OpenSpecialDir(SPECIAL_DIR_VAR_LIB) : nullptr);
    const char16_t* path = special ? special->GetFullPath() : nullptr;
    if (!path)
        Common::ThrowError(MakeFileError(FileError::NotFound, COMMON_LINE_TAG));
    return Common::ToUtf8(path);
}

// Directories are stripped before the extension, so a dot in a directory name cannot cut the
// result: "/opt/v1.2/server" gives "server", and "/opt/tool.v2.bin" gives "tool.v2".
std::string ProgramBaseName() {
    std::string name = Common::GetProcessPath();
    for (char separator : {'/', '\\'}) {
        const size_t at = name.rfind(separator);
        if (at != std::string::npos)
            name.erase(0, at + 1);
    }
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

// Loops because write may take only part of the bytes or be interrupted by a signal. A result of
// zero counts as failure, or the loop could spin without progress.
bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void WriteNoteSafely(const Common::String& text) noexcept {
    try {
        WriteCrashNote(MakeCrashNotePath(), text);
    } catch (...) {
        // A note that cannot be prepared is given up: this runs in a destructor.
    }
}

}  // namespace

Common::String DescribePrematureDestruction(int32_t kind, const Por::View::Unit* first,
                                            const Por::View::Unit* second) {
    // Indexed by PrematureDestructionKind, so the order must match the enum, and a new kind needs
    // both a row here and a higher bound in the check below.
    static const char* const descriptions[] = {
        "register of object='{0}'",
        "update of object with key='{0}' and diff='{1}'",
        "unregister of object with key='{0}'",
        "subscribe on pattern='{0}' with options='{1}'",
        "report of pattern='{0}' with options='{1}'",
        "read news",
        "register post office with pattern='{0}' and options='{1}'",
        "unregister post office",
        "register trigger with pattern='{0}' and options='{1}'",
        "unregister trigger",
    };
    if (kind < 0 || kind > 9)
        return {};
    auto text = [](const Por::View::Unit* unit) {
        return unit ? Por::Util::UnitToString(*unit) : Common::String(u"null");
    };
    Common::String pattern;
    Common::Utf8ToUtf16(pattern, "Async::JobPtr is destroyed before handler.Completed while "
                                 "performing ");
    Common::String description;
    Common::Utf8ToUtf16(description, descriptions[kind]);
    return pattern + Common::FormatPlaceholders(description, {text(first), text(second)});
}

std::string MakeCrashNotePath() {
    std::string path = CrashNoteRoot();
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += "Corvane/Tallowbrook/Logs";
    // An existing directory is as good as a new one. ENOENT means that a parent directory is
    // missing, because mkdir creates only the last level.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        Common::ThrowError(MakeFileError(errno == ENOENT ? FileError::NotFound : FileError::CreateFailed, COMMON_LINE_TAG));
    path += '/';
    char stamp[64];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form, since several threads may be composing notes at once and localtime
    // shares one static buffer.
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
    // The stamp counts whole seconds, so two notes from one process within a second get the same
    // path; WriteCrashNote resolves that clash.
    path += "async_premature_destruction_crash-" + ProgramBaseName() + "-" + stamp + "." +
            std::to_string(::getpid()) + ".log";
    return path;
}

void WriteCrashNote(const std::string& path, const Common::String& text) {
    if (path.empty())
        return;
    // O_EXCL turns a name already taken into EEXIST instead of opening that file, which is what
    // triggers the second attempt.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // One more attempt under a longer name; if no GUID can be made or that open fails too, the
        // note is given up.
        Common::Guid guid;
        if (!Common::GenerateGuid(guid))
            return;
        fd = ::open((path + "." + Common::GuidToText(guid)).c_str(), flags, 0644);
    }
    if (fd < 0)
        return;
    WriteAll(fd, Common::ToUtf8(text) + "\n");
    ::close(fd);
}

namespace Detail {
void SetCrashNoteRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_crashRootMutex);
    g_crashRoot = root;
}
}  // namespace Detail

// Only the raw unit pointers are taken from the spec, so the spec may go but its pattern and
// options must stay alive.
AsyncPrematureDestructionCheck::AsyncPrematureDestructionCheck(int32_t kind, const ViewSpec& spec,
                                                               Async::ActionHandler& handler)
    : AsyncPrematureDestructionCheck(kind, spec.Pattern.get(), spec.Options.get(), handler) {}

AsyncPrematureDestructionCheck::AsyncPrematureDestructionCheck(int32_t kind,
                                                               Async::ActionHandler& handler)
    : AsyncPrematureDestructionCheck(kind, nullptr, nullptr, handler) {}

AsyncPrematureDestructionCheck::AsyncPrematureDestructionCheck(int32_t kind,
                                                               const Por::View::Unit* unit,
                                                               Async::ActionHandler& handler)
    : AsyncPrematureDestructionCheck(kind, unit, nullptr, handler) {}

AsyncPrematureDestructionCheck::AsyncPrematureDestructionCheck(int32_t kind,
                                                               const Por::View::Unit* first,
                                                               const Por::View::Unit* second,
                                                               Async::ActionHandler& handler)
    : Handler(&handler), Kind(kind), First(first), Second(second) {}

AsyncPrematureDestructionCheck::~AsyncPrematureDestructionCheck() {
    if (!SawCompletion.load(std::memory_order_acquire))
        WriteNoteSafely(DescribePrematureDestruction(Kind, First, Second));
}

void AsyncPrematureDestructionCheck::Completed(const Common::Error& result) {
    // Set before forwarding, because the caller's handler may release the job and destroy this
    // check inside the call. Set afterwards, the flag would come too late and a finished request
    // would leave a note.
    SawCompletion.store(true, std::memory_order_release);
    Handler->Completed(result);
}

}  // namespace Dml
