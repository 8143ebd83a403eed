#include "db/sqlite/sqlite_existing_file.h"

#include "common/text_utils.h"
#include "db/sqlite/sqlite_facade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace Data::Sqlite {
namespace {

// The locks SQLite's unix files take (os_unix.c): the reserved byte of a database file, and
// the byte of a WAL's "-shm" file on which every connection that has the WAL open holds a
// shared lock while it is open.
constexpr off_t ReservedByte = 0x40000000 + 1;
constexpr off_t ShmOpenByte = 120 + 8;

// Whether another process holds a lock that conflicts with writing the byte of the file.
bool LockHeld(const std::string& path, off_t byte) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    const bool held = ::fcntl(descriptor, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(descriptor);
    return held;
}

off_t SizeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : 0;
}

// A rollback journal is hot only when its header was written: a first byte of zero is a
// journal that was committed and zeroed (journal_mode PERSIST) or never began.
bool HasLiveHeader(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return false;
    unsigned char first = 0;
    const bool live = ::read(descriptor, &first, 1) == 1 && first != 0;
    ::close(descriptor);
    return live;
}

// The directories of the private copies that exist now, and whether the process is ending: the
// thread that ends it on a signal removes them (RemovePrivateCopiesAtTheEnd) while another
// thread may be making or reading one. A directory is made and noted, and removed and forgotten,
// under the lock, so that the ending thread sees each one whole.
struct PrivateCopies {
    std::mutex Mutex;
    std::vector<std::string> Directories;
    bool Ending = false;
};

PrivateCopies& NotedCopies() {
    static PrivateCopies copies;
    return copies;
}

// Removes a private copy's directory with the files it may hold (the copy and those SQLite makes
// beside it): 0, or rmdir's error.
int RemoveCopyDirectory(const std::string& directory) {
    for (const char* ending : {"", "-wal", "-shm", "-journal"})
        ::unlink((directory + "/db" + ending).c_str());
    return ::rmdir(directory.c_str()) == 0 ? 0 : errno;
}

// The file at the path as an SQLite URI name, so that its parameters can be given: every byte
// that a URI would read otherwise is written as %XX.
std::string UriOf(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xF];
        }
    }
    return uri;
}

// Copies the judged file's bytes to a new file; false with errno set when it cannot.
bool CopyFile(FileToCopy& from, const std::string& to) {
    const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (target < 0)
        return false;
    int error = from.CopyTo(target);
    if (::close(target) != 0 && error == 0)
        error = errno;
    errno = error;
    return error == 0;
}

std::unique_ptr<ExistingFile> Opened(int result, sqlite3* handle, std::string directory,
                                     std::string unfinished, ExistingFileFailure& failure) {
    if (result != SQLITE_OK) {
        failure.Code = handle ? sqlite3_extended_errcode(handle) : result;
        failure.Message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(result);
        sqlite3_close(handle);
        if (!directory.empty()) {
            const ExistingFile cleanup(nullptr, std::move(directory), std::string());
        }
        return nullptr;
    }
    return std::make_unique<ExistingFile>(handle, std::move(directory), std::move(unfinished));
}

// A private copy of the file and its unfinished journal file, opened read-write so that SQLite
// recovers the copy as it would the file.
std::unique_ptr<ExistingFile> OpenRecoveredCopy(const std::string& path,
                                                const std::string& unfinished,
                                                ExistingFileFailure& failure) {
    const char* temporary = std::getenv("TMPDIR");
    const std::string directory =
        temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
    std::string pattern = directory + "/merrowick-read-XXXXXX";
    // The file and its journal file are judged before anything is made, and the copy is made
    // only where the room of the sizes they had then is free. The line names where the copy is
    // made and the room it takes, so that the reader can give it a directory that holds it.
    FileToCopy file;
    FileToCopy journal;
    const int unreadable = file.Open(path, false);
    const int journalUnreadable = unreadable == 0 ? journal.Open(unfinished, true) : 0;
    const uint64_t needed = file.Size() + journal.Size();
    const auto cannotCopy = [&](const std::string& why) {
        failure.Code = SQLITE_CANTOPEN;
        failure.NoPrivateCopy = true;
        failure.Message = "its unfinished writes are read on a private copy, which needs " +
                          std::to_string(needed) + " bytes in TMPDIR ('" + directory + "'): " +
                          why;
    };
    if (unreadable != 0 || journalUnreadable != 0) {
        // What the file or its journal file is now is refused, naming it.
        failure.Code = SQLITE_CANTOPEN;
        failure.Message = "'" + (unreadable != 0 ? path : unfinished) +
                          "' cannot be read: " +
                          std::strerror(unreadable != 0 ? unreadable : journalUnreadable);
        return nullptr;
    }
    uint64_t room = 0;
    if (RoomIn(directory, room) && room < needed) {
        cannotCopy(std::to_string(room) + " bytes are free there");
        return nullptr;
    }
    {
        PrivateCopies& copies = NotedCopies();
        const std::lock_guard<std::mutex> lock(copies.Mutex);
        if (copies.Ending || ::mkdtemp(pattern.data()) == nullptr) {
            cannotCopy(std::strerror(copies.Ending ? EINTR : errno));
            return nullptr;
        }
        copies.Directories.push_back(pattern);
    }
    const std::string copy = pattern + "/db";
    const std::string ending = unfinished.substr(unfinished.rfind('-'));
    if (!CopyFile(file, copy) || !CopyFile(journal, copy + ending)) {
        cannotCopy(std::strerror(errno));
        const ExistingFile cleanup(nullptr, pattern, std::string());
        return nullptr;
    }
    sqlite3* handle = nullptr;
    const int result = sqlite3_open_v2(copy.c_str(), &handle,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    return Opened(result, handle, pattern, unfinished, failure);
}

}  // namespace

std::string CompanionFileOf(const std::string& path, const char* ending) {
    // SQLite's own bound on the links it follows in a name.
    constexpr int MaxLinks = 100;
    std::string name = path;
    for (int links = 0; links <= MaxLinks; ++links) {
        char resolved[PATH_MAX];
        if (::realpath(name.c_str(), resolved) != nullptr)
            return resolved + std::string(ending);
        const size_t slash = name.rfind('/');
        const std::string directory =
            slash == std::string::npos ? "." : name.substr(0, slash == 0 ? 1 : slash);
        char target[PATH_MAX];
        const ssize_t length = ::readlink(name.c_str(), target, sizeof target - 1);
        if (length <= 0) {
            // No file there yet (or none that can be reached): SQLite makes it in the
            // directory the path leads to.
            if (::realpath(directory.c_str(), resolved) == nullptr)
                break;
            const std::string parent = resolved;
            return (parent == "/" ? "" : parent) + "/" +
                   (slash == std::string::npos ? name : name.substr(slash + 1)) + ending;
        }
        const std::string link(target, size_t(length));
        name = link.front() == '/' ? link : directory + "/" + link;
    }
    return path + ending;
}

std::string JudgeCompanionFile(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return std::string();
    if (S_ISLNK(status.st_mode))
        return "a symbolic link";
    if (S_ISDIR(status.st_mode))
        return "a directory";
    if (!S_ISREG(status.st_mode))
        return "a special file (a FIFO, socket or device)";
    if (status.st_nlink > 1)
        return "a file with " + std::to_string(status.st_nlink) + " names (hard links)";
    return std::string();
}

FileToCopy::~FileToCopy() {
    if (Descriptor >= 0)
        ::close(Descriptor);
}

int FileToCopy::Open(const std::string& from, bool companion) {
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
    Descriptor = ::open(from.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK |
                                          (companion ? O_NOFOLLOW : 0));
    if (Descriptor < 0)
        return errno;
    struct stat status {};
    int error = 0;
    if (::fstat(Descriptor, &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode) || (companion && status.st_nlink != 1))
        error = EINVAL;
    if (error != 0) {
        ::close(Descriptor);
        Descriptor = -1;
        return error;
    }
    JudgedSize = static_cast<uint64_t>(status.st_size);
    return 0;
}

int FileToCopy::CopyTo(int to) {
    if (Descriptor < 0)
        return EBADF;
    std::vector<char> buffer(1 << 16);
    int error = 0;
    for (uint64_t left = JudgedSize; left > 0 && error == 0;) {
        const ssize_t length =
            ::read(Descriptor, buffer.data(), size_t(std::min<uint64_t>(left, buffer.size())));
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0) {
            error = errno;
            break;
        }
        if (length == 0)
            break;  // the file was cut meanwhile: what it holds now is copied
        left -= uint64_t(length);
        for (ssize_t written = 0; written < length;) {
            const ssize_t step = ::write(to, buffer.data() + written, size_t(length - written));
            if (step < 0 && errno == EINTR)
                continue;
            if (step <= 0) {
                error = step < 0 ? errno : ENOSPC;
                break;
            }
            written += step;
        }
    }
    return error;
}

bool RoomIn(const std::string& directory, uint64_t& room) {
    struct statvfs status {};
    if (::statvfs(directory.c_str(), &status) != 0)
        return false;
    room = uint64_t(status.f_bavail) * uint64_t(status.f_frsize);
    return true;
}

ExistingFile::ExistingFile(sqlite3* handle, std::string privateDirectory, std::string unfinished)
    : Database(handle),
      PrivateDirectory(std::move(privateDirectory)),
      Unfinished(std::move(unfinished)) {}

ExistingFile::~ExistingFile() {
    sqlite3_close(Database);
    if (PrivateDirectory.empty())
        return;
    PrivateCopies& copies = NotedCopies();
    const std::lock_guard<std::mutex> lock(copies.Mutex);
    const auto noted =
        std::find(copies.Directories.begin(), copies.Directories.end(), PrivateDirectory);
    if (noted == copies.Directories.end())
        return;  // the ending thread removed it
    copies.Directories.erase(noted);
    RemoveCopyDirectory(PrivateDirectory);
}

void RemovePrivateCopiesAtTheEnd() {
    PrivateCopies& copies = NotedCopies();
    // The lock stays taken: the process ends, and no other thread makes, opens or refuses a
    // copy meanwhile.
    copies.Mutex.lock();
    copies.Ending = true;
    // The thread reading a copy may still make a file in its directory (SQLite's "-shm" as it
    // opens the copy) until the directory is gone: a few rounds take what it makes meanwhile.
    for (const std::string& directory : copies.Directories)
        for (int round = 0; round < 8 && RemoveCopyDirectory(directory) == ENOTEMPTY; ++round) {
        }
    copies.Directories.clear();
}

std::string ExistingFile::WrittenDirectory() const {
    const char* file = PrivateDirectory.empty() ? sqlite3_db_filename(Database, "main") : nullptr;
    const std::string inside = PrivateDirectory.empty() ? (file ? file : "") : PrivateDirectory;
    const size_t slash = inside.rfind('/');
    return slash == std::string::npos ? "." : inside.substr(0, slash == 0 ? 1 : slash);
}

std::string FindUnfinishedWrites(const std::string& path) {
    const std::string wal = CompanionFileOf(path, "-wal");
    if (SizeOf(wal) > 0 && !LockHeld(CompanionFileOf(path, "-shm"), ShmOpenByte))
        return wal;
    const std::string journal = CompanionFileOf(path, "-journal");
    if (SizeOf(journal) > 0 && HasLiveHeader(journal) && !LockHeld(path, ReservedByte))
        return journal;
    return std::string();
}

bool HasLiveWal(const std::string& path) {
    return SizeOf(CompanionFileOf(path, "-wal")) > 0 &&
           LockHeld(CompanionFileOf(path, "-shm"), ShmOpenByte);
}

std::unique_ptr<ExistingFile> OpenExistingFile(const std::string& path, ExistingFileReading how,
                                               ExistingFileFailure& failure) {
    sqlite3* handle = nullptr;
    if (how == ExistingFileReading::InPlace) {
        const int result = sqlite3_open_v2(UriOf(path).c_str(), &handle,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                                               SQLITE_OPEN_URI,
                                           nullptr);
        if (result == SQLITE_OK)
            WaitForLocks(handle);
        return Opened(result, handle, std::string(), std::string(), failure);
    }
    if (how == ExistingFileReading::Recovered) {
        const std::string unfinished = FindUnfinishedWrites(path);
        if (!unfinished.empty())
            return OpenRecoveredCopy(path, unfinished, failure);
    }
    if (HasLiveWal(path)) {
        // Another program has the file open in WAL mode: what it committed may be in the "-wal"
        // alone, so the file is read through it, as that program's readers see it. A read-only
        // connection takes the shared lock of a reader; it cannot checkpoint (closing tries
        // nothing either) nor write the file or its "-wal", and the wal-index the other
        // program keeps in the "-shm" is valid while that program has it open.
        const int result = sqlite3_open_v2((UriOf(path) + "?mode=ro").c_str(), &handle,
                                           SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX |
                                               SQLITE_OPEN_URI,
                                           nullptr);
        if (result == SQLITE_OK) {
            sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            WaitForLocks(handle);
        }
        return Opened(result, handle, std::string(), std::string(), failure);
    }
    // SQLite opens a missing file read-only as an error, never as a new database.
    const int result = sqlite3_open_v2((UriOf(path) + "?immutable=1").c_str(), &handle,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                                       nullptr);
    return Opened(result, handle, std::string(), std::string(), failure);
}

namespace {

// Appends the rows of the query, each its columns' texts joined by char(31); false when it
// fails.
bool AppendRows(sqlite3* handle, const char* sql, const std::string& label,
                std::vector<std::string>& rows) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) != SQLITE_OK)
        return false;
    int result = SQLITE_OK;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        std::string row = label;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            const auto* text =
                reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            row += '\x1f';
            row += sqlite3_column_type(statement, column) == SQLITE_NULL ? "(null)"
                                                                          : (text ? text : "");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return result == SQLITE_DONE;
}

}  // namespace

bool ReadJudgedRows(sqlite3* handle, std::vector<std::string>& rows) {
    rows.clear();
    bool info = false;
    if (!AppendRows(handle, "SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master",
                    "schema", rows))
        return false;
    for (const std::string& row : rows)
        info = info || Common::LowerNarrow(row).rfind("schema\x1ftable\x1finfo\x1f", 0) == 0;
    if (!AppendRows(handle, "PRAGMA application_id", "application_id", rows) ||
        (info && !AppendRows(handle, "SELECT * FROM \"Info\"", "info", rows)))
        return false;
    // The header's application id only where one is set: an empty file's rows are none.
    rows.erase(std::remove(rows.begin(), rows.end(), std::string("application_id\x1f" "0")),
               rows.end());
    std::sort(rows.begin(), rows.end());
    return true;
}

namespace {

std::mutex JudgedMutex;
std::vector<std::pair<std::string, std::vector<std::string>>> Judged;

}  // namespace

void NoteJudgedSchema(const std::string& path, std::vector<std::string> rows) {
    const std::lock_guard<std::mutex> lock(JudgedMutex);
    Judged.emplace_back(path, std::move(rows));
}

void ForgetJudgedSchemas() {
    const std::lock_guard<std::mutex> lock(JudgedMutex);
    Judged.clear();
}

std::optional<std::vector<std::string>> TakeJudgedSchema(sqlite3* handle) {
    const char* name = sqlite3_db_filename(handle, "main");
    struct stat opened {};
    if (name == nullptr || *name == '\0' || ::stat(name, &opened) != 0)
        return std::nullopt;
    const std::lock_guard<std::mutex> lock(JudgedMutex);
    for (auto entry = Judged.begin(); entry != Judged.end(); ++entry) {
        struct stat noted {};
        if (::stat(entry->first.c_str(), &noted) != 0 || noted.st_dev != opened.st_dev ||
            noted.st_ino != opened.st_ino)
            continue;
        std::vector<std::string> rows = std::move(entry->second);
        Judged.erase(entry);
        return rows;
    }
    return std::nullopt;
}

}  // namespace Data::Sqlite
