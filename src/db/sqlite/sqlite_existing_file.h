#pragma once
// An existing SQLite file opened only to be read by a check, in one of three ways that say what
// the reading may change. A file not yet known to be this tool's must come out of the check with
// its bytes and those of its journal files as they were: SQLite, opening a file that a writer left
// with unfinished writes (a "-wal" file no connection has open, a hot "-journal"), recovers them
// into the file and removes the journal file, even on a read-only connection that can write the
// directory. Not shared between threads; the object closes the file (and removes a private copy)
// when destroyed.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Data::Sqlite {

enum class ExistingFileReading {
    // As the store's own opening would see it, whatever state a writer left it in. Where a
    // journal file beside it holds unfinished writes, a private copy of the file and that
    // journal (in a new directory under TMPDIR) is recovered and read instead: the file alone
    // may not be a database then (a checkpoint that stopped partway, as on a full disk, leaves
    // pages of the file that only its "-wal" makes whole). A file another program has open in
    // WAL mode (HasLiveWal) is read as that program's readers see it: through its "-wal", on a
    // read-only connection that takes a reader's shared lock and neither checkpoints nor writes
    // the file or its "-wal". Otherwise the file alone, immutable: no lock is taken and no
    // journal file is read, made or removed.
    Recovered,
    // Read-write, for a file the caller owns (a private copy): the reading may recover it, and
    // closing takes away the journal files a read of a WAL database makes.
    InPlace,
};

class ExistingFile {
public:
    ExistingFile(sqlite3* handle, std::string privateDirectory, std::string unfinished);
    ~ExistingFile();
    ExistingFile(const ExistingFile&) = delete;
    ExistingFile& operator=(const ExistingFile&) = delete;

    sqlite3* Handle() const { return Database; }
    // The journal file beside the file that held unfinished writes, when the reading saw them
    // through a private copy; empty otherwise.
    const std::string& UnfinishedWrites() const { return Unfinished; }
    // Whether the reading is of a private copy (made under TMPDIR).
    bool IsPrivateCopy() const { return !PrivateDirectory.empty(); }
    // The directory in which reading the file makes SQLite's files (its "-shm", a journal of a
    // recovery): the one a private copy was made under (TMPDIR), else the file's own.
    std::string WrittenDirectory() const;

private:
    sqlite3* Database;
    std::string PrivateDirectory;
    std::string Unfinished;
};

// Why an existing file could not be opened: SQLite's code (its own result, or the errno text
// of a private copy that could not be made with SQLITE_CANTOPEN) and message.
struct ExistingFileFailure {
    int Code = SQLITE_OK;
    std::string Message;
    // The file holds unfinished writes and no private copy to read them on could be made: the
    // message names TMPDIR, the room the copy needs there and why it failed.
    bool NoPrivateCopy = false;
};

// The file at the path (a file's path, never read as a URI), opened without being created.
// Null with the failure filled in when it cannot be opened. The ways that take locks wait for
// them as WaitForLocks says.
std::unique_ptr<ExistingFile> OpenExistingFile(const std::string& path, ExistingFileReading how,
                                               ExistingFileFailure& failure);

// For the thread that ends the process on a signal while other threads may be making or reading
// a private copy: removes every private copy that exists now; a thread that would make, open or
// remove one afterwards waits for the process's end. Called once, by that thread alone.
void RemovePrivateCopiesAtTheEnd();

// The journal file beside the file that holds writes its writer did not finish and no
// connection finishes now: a non-empty "-wal" whose "-shm" no process holds open, or a
// "-journal" with a live header while no process holds the file's reserved lock. Empty when
// there is none.
std::string FindUnfinishedWrites(const std::string& path);

// Whether another process has the file open in WAL mode with writes in its "-wal": a non-empty
// "-wal" whose "-shm" a process holds open.
bool HasLiveWal(const std::string& path);

// The path of the file SQLite keeps beside the database at the path with the ending ("-wal",
// "-shm", "-journal"). SQLite follows the symbolic links of a database's name (one that leads
// to no file yet included) and keeps its journal files beside the file they lead to, not
// beside a link: this is that file's path with the ending, or, for a file not yet made, its
// resolved directory, its name and the ending. Whatever judges, reads or copies a database's
// companion files takes their paths from here.
std::string CompanionFileOf(const std::string& path, const char* ending);

// What is at the path of a file SQLite keeps beside a database ("-wal", "-shm", "-journal"),
// judged as such a file, by lstat alone (nothing is opened, so nothing blocks): empty when
// nothing is there or it is a regular file with one name, the only kind that may be read,
// copied or left to SQLite; otherwise what it is, in words: "a symbolic link", "a directory",
// "a special file (a FIFO, socket or device)", "a file with N names (hard links)". The one
// answer to whether a database's companion file may be read, for every road.
std::string JudgeCompanionFile(const std::string& path);

// A file opened to be copied: opened without blocking (and, for a companion, without
// following a symbolic link) and judged on that descriptor (a regular file; for a companion,
// with one name), so that anything but a file is refused before a byte is written; the copy
// reads no further than the size it had then, so that a file that grows meanwhile never fills
// the target. The descriptor closes with the object.
class FileToCopy {
public:
    FileToCopy() = default;
    ~FileToCopy();
    FileToCopy(const FileToCopy&) = delete;
    FileToCopy& operator=(const FileToCopy&) = delete;

    // 0, or the system's error (ELOOP for a companion that is a symbolic link, EINVAL for
    // anything else that is refused).
    int Open(const std::string& from, bool companion);
    // The size the file had when it was judged.
    uint64_t Size() const { return JudgedSize; }
    // Copies the file into the descriptor to: 0, or the system's error.
    int CopyTo(int to);

private:
    int Descriptor = -1;
    uint64_t JudgedSize = 0;
};

// The room a file made in the directory may take on its file system (statvfs: the blocks
// free to an unprivileged user times the fragment size); false when the system cannot tell.
// A copy compares it with the sizes of the files it judged before it writes a byte.
bool RoomIn(const std::string& directory, uint64_t& room);

// What a check of the file the handle has open judges it by, as rows: every object of its
// schema (SQLite's own included: type, name, table and SQL text), the application id of its
// header where one is set, and every row of its "Info" table where it has one; sorted. Two
// reads of one file give the same rows exactly when a check would judge both alike. False
// when one of them cannot be read.
bool ReadJudgedRows(sqlite3* handle, std::vector<std::string>& rows);

// What a check found in the file at the path (ReadJudgedRows; no rows for a file that did not
// exist or was empty) and judged fit to be written: the first opening of that file that writes
// it reads the same rows under its write lock and compares them with these (TakeJudgedSchema),
// so that what another program wrote after the check (its schema, its "Info" rows, its
// header's mark) is never written beside. Any thread.
void NoteJudgedSchema(const std::string& path, std::vector<std::string> rows);
// Forgets what earlier checks noted: a new check begins.
void ForgetJudgedSchemas();

// The rows noted for the file the handle has open (the same device and inode as the noted
// path has now), taken away so that later openings of the file by the same run compare
// nothing; none when no check noted that file.
std::optional<std::vector<std::string>> TakeJudgedSchema(sqlite3* handle);

}  // namespace Data::Sqlite
