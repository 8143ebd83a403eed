#include "db/sqlite/sqlite_facade.h"

#include "common/error_params.h"
#include "common/format.h"
#include "common/secret_text.h"
#include "common/trace.h"
#include "db/data_errors.h"
#include "db/sqlite/sqlite_existing_file.h"
#include "db/sqlite/sqlite_file_name.h"
#include "db/sqlite/sqlite_preupdate_hook.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>


namespace Data {
namespace {

void CountRowChange(void* counts, sqlite3* handle, int operation, const char* database,
                    const char* table, sqlite3_int64 before, sqlite3_int64 after) {
    auto& kept = *static_cast<Sqlite::SqliteFacade::RowCounts*>(counts);
    const bool topLevel = sqlite3_preupdate_depth(handle) == 0;
    if (operation == SQLITE_UPDATE && !topLevel && kept.Row != 0 && before == kept.Row &&
        kept.Table == table && kept.Database == database)
        return;
    if (operation == SQLITE_INSERT)
        ++kept.Changes.Inserted;
    else if (operation == SQLITE_UPDATE)
        ++kept.Changes.Updated;
    else if (operation == SQLITE_DELETE)
        ++kept.Changes.Deleted;
    // The row a top-level insert or update wrote is known until any other change: a table
    // without rowid hands 0 for every row, so none of its rows is.
    const bool wrote = topLevel && operation != SQLITE_DELETE;
    kept.Row = wrote ? after : 0;
    if (wrote) {
        kept.Database.assign(database);
        kept.Table.assign(table);
    }
}

// SQLite's own record: its extended code and the text, naming the database (SqliteDatabase).
Common::Error SqliteDriverRecord(int code, const Common::String& text, const Common::String& path,
                                 Common::LineTag tag) {
    return Common::MakeParameterError(static_cast<uint32_t>(code),
                                      Common::LocalizeMessage(text).c_str(), tag,
                                      {Common::NumberParameter("TraceLevel", TraceFailure),
                                       Common::Text16Parameter(SqliteDatabase, path)});
}

// Whether a file of the database (its own, its write-ahead log, its journal) has come within a
// few pages of the process's file-size limit. A write past that limit fails with EFBIG, which
// SQLite reports as a failed write; the system error it keeps for the connection is the last
// one of any call, often made after the write (a rollback's), so the limit is checked itself.
bool NearFileSizeLimit(const Common::String& path) {
    rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    constexpr rlim_t Margin = 1 << 20;
    const std::string base = Common::ToUtf8(path);
    for (const char* suffix : {"", "-wal", "-journal"}) {
        struct stat status {};
        const std::string file = *suffix == '\0' ? base : Sqlite::CompanionFileOf(base, suffix);
        if (::stat(file.c_str(), &status) == 0 &&
            static_cast<rlim_t>(status.st_size) + Margin >= limit.rlim_cur)
            return true;
    }
    return false;
}

// Whether the last failed call on the database's own file or on its journal (the write-ahead
// log in WAL mode) failed with the system error. SQLite keeps that error per file; the one it
// keeps for the connection is that of any later call, often made after the failed write.
bool FileFailedWith(sqlite3* handle, int error) {
    int last = 0;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_LAST_ERRNO, &last) == SQLITE_OK &&
        last == error)
        return true;
    sqlite3_file* journal = nullptr;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) != SQLITE_OK ||
        !journal || !journal->pMethods || !journal->pMethods->xFileControl)
        return false;
    last = 0;
    return journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &last) == SQLITE_OK &&
           last == error;
}

}  // namespace

namespace Sqlite {

bool FailedForLackOfRoom(sqlite3* handle, const Common::String& path, bool& limit) {
    limit = false;
    const int primary = sqlite3_extended_errcode(handle) & 0xFF;
    if (primary != SQLITE_FULL && primary != SQLITE_IOERR)
        return false;
    const int system = sqlite3_system_errno(handle);
    limit = primary == SQLITE_IOERR && (system == EFBIG || NearFileSizeLimit(path));
    return primary == SQLITE_FULL || limit || system == ENOSPC || system == EDQUOT ||
           FileFailedWith(handle, EDQUOT);
}

}  // namespace Sqlite

namespace {

// The record that says a write failed for lack of room (Sqlite::FailedForLackOfRoom), or
// success.
Common::Error SqliteNoRoomRecord(sqlite3* handle, const Common::String& path, Common::LineTag tag) {
    bool limit = false;
    if (!Sqlite::FailedForLackOfRoom(handle, path, limit))
        return Common::Error();
    return Data::MakeError(
        ErrorNoRoom,
        Common::FormatPlaceholders(limit ? u"No room is left to write database '{0}': a file of "
                                           u"it has reached the file-size limit."
                                         : u"No room is left to write database '{0}': the disk, "
                                           u"the disk quota or the database is full.",
                                   path),
        TraceFailure, tag);
}

// The databases (by the path their handles opened) to which a connection of this process has
// committed a write: what a later failure to open one may leave behind.
std::mutex WrittenLock;  // guards Written
std::set<Common::String> Written;

// The files (as SQLite names them) on which a wait for a lock ran the whole bound and still met
// it: a lock held past every bound (a hung program, a transaction left open in a shell). Every
// later wait for a lock on such a file, through any connection, gives up at once, so that a run
// of many writes ends within about one bound, each write that met the lock failed, instead of
// each waiting the whole bound again. A write committed on the file (the lock was released)
// takes it off.
std::mutex HeldPastWaitLock;  // guards HeldPastWait
std::set<std::string> HeldPastWait;

// The name SQLite opened the handle's main database by; empty for an in-memory or temporary one.
std::string FileOf(sqlite3* handle) {
    const char* file = sqlite3_db_filename(handle, "main");
    return file ? file : "";
}

// SQLite's commit hook (the argument: the facade): the database is noted as written (the commit
// may still fail, so it is one that may have been written), and the lock that held its file past
// the wait, if one did, is gone. Returns 0: the commit goes on.
int NoteWrite(void* facade) {
    const auto& committing = *static_cast<const Sqlite::SqliteFacade*>(facade);
    {
        const std::lock_guard<std::mutex> guard(WrittenLock);
        Written.insert(committing.GetPath());
    }
    const std::string file = FileOf(committing.GetHandle());
    const std::lock_guard<std::mutex> guard(HeldPastWaitLock);
    HeldPastWait.erase(file);
    return 0;
}

bool MayHaveWritten(const Common::String& path) {
    const std::lock_guard<std::mutex> guard(WrittenLock);
    return Written.count(path) != 0;
}

// The record that says SQLite could not open the database's file or a journal file beside it
// (or remove a journal name that is no file), or success. SQLite's message does not say which
// file; the system's error does say why.
Common::Error SqliteCannotOpenRecord(sqlite3* handle, const Common::String& path,
                                     Common::LineTag tag) {
    const int extended = sqlite3_extended_errcode(handle);
    if ((extended & 0xFF) != SQLITE_CANTOPEN && extended != SQLITE_IOERR_DELETE)
        return Common::Error();
    Common::String reason = Common::FromUtf8(sqlite3_errmsg(handle));
    char text[256] = {};
    if (const int system = sqlite3_system_errno(handle); system != 0)
        reason += u" (" + Common::FromUtf8(strerror_r(system, text, sizeof text)) + u")";
    return Common::MakeParameterError(
        ErrorCannotOpenFile,
        Common::LocalizeMessage(
            Common::FormatPlaceholders(u"Database '{0}' cannot be opened: SQLite could not use it "
                                       u"or a journal file beside it (its '-wal', '-shm' or "
                                       u"'-journal'): {1}.",
                                       path, reason))
            .c_str(),
        tag,
        {Common::NumberParameter(CannotOpenAfterWrites, MayHaveWritten(path) ? 1 : 0),
         Common::NumberParameter("TraceLevel", TraceFailure)});
}

Common::String SqliteDecimal(int64_t value) { return Common::FromUtf8(std::to_string(value)); }
Common::String SqliteUnsigned(int value) {
    return Common::FromUtf8(std::to_string(static_cast<uint32_t>(value)));
}

std::atomic<uint32_t> LockWaitBound{60000};  // milliseconds

// SQLite's busy handler for a handle (the argument): called with the number of times it was
// called before for the same lock; 1 to try the lock again, 0 to give up. It sleeps in the steps
// of SQLite's own busy timeout (short at first, so a momentary lock costs little), up to the
// bound in all; on a file whose lock was held past a whole wait it gives up at once.
int WaitOutLock(void* handle, int count) {
    static constexpr int Delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int Totals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    constexpr int Steps = static_cast<int>(sizeof Delays / sizeof Delays[0]);
    const std::string file = FileOf(static_cast<sqlite3*>(handle));
    {
        const std::lock_guard<std::mutex> guard(HeldPastWaitLock);
        if (!file.empty() && HeldPastWait.count(file) != 0)
            return 0;
    }
    const int64_t waited = count < Steps ? Totals[count]
                                         : int64_t{Totals[Steps - 1]} +
                                               int64_t{Delays[Steps - 1]} * (count - (Steps - 1));
    const int64_t bound = LockWaitBound.load();
    if (waited >= bound) {
        if (!file.empty()) {
            const std::lock_guard<std::mutex> guard(HeldPastWaitLock);
            HeldPastWait.insert(file);
        }
        Common::TraceMessage(
            3, 0x0129, 0,
            Common::FormatPlaceholders(u"Database '{0}' stayed locked by another connection for "
                                       u"the whole wait of {1} ms; later waits for its lock give "
                                       u"up at once until a write to it is committed.",
                                       Common::FromUtf8(file), SqliteDecimal(bound)));
        return 0;
    }
    const int64_t delay = count < Steps ? Delays[count] : Delays[Steps - 1];
    sqlite3_sleep(static_cast<int>(std::min(delay, bound - waited)));
    return 1;
}

bool IsScriptSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

namespace Sqlite {

void WaitForLocks(sqlite3* handle) { sqlite3_busy_handler(handle, &WaitOutLock, handle); }

void SetLockWaitBound(uint32_t milliseconds) { LockWaitBound = milliseconds; }
uint32_t GetLockWaitBound() { return LockWaitBound.load(); }

std::shared_ptr<SqliteFacade> SqliteFacade::Open(const Common::String& path, int flags) {
    // The file is opened by its resolved path, which SQLite reads as a plain file name, so that
    // the file opened is the one every check and hold of the name found. SQLite's in-memory and
    // temporary names are opened as they are; a URI name it would open differently is refused.
    const FileName name = ResolveFileName(Common::ToUtf8(path));
    if (name.Kind == FileNameKind::Unusable)
        ThrowError(ErrorCannotOpen,
                   Common::FormatPlaceholders(u"Cannot open database '{0}': {1}.", path,
                                              Common::FromUtf8(name.Reason)),
                   TraceFailure, COMMON_LINE_TAG);
    const std::string utf8 = name.Kind == FileNameKind::File ? name.Path : Common::ToUtf8(path);
    sqlite3* handle = nullptr;
    const int result = flags == 0 ? sqlite3_open(utf8.c_str(), &handle)
                                  : sqlite3_open_v2(utf8.c_str(), &handle, flags, nullptr);
    if (result != SQLITE_OK) {
        // SQLite hands back a handle (holding the message) even when the open fails.
        sqlite3_close(handle);
        ThrowError(ErrorCannotOpen,
                   Common::FormatPlaceholders(u"Cannot open database '{0}'. Error code: {1}.", path,
                                              SqliteDecimal(result)),
                   TraceFailure, COMMON_LINE_TAG);
    }
    WaitForLocks(handle);
    std::shared_ptr<SqliteFacade> facade(new SqliteFacade(handle, path));
    sqlite3_preupdate_hook(handle, &CountRowChange, &facade->Counts);
    sqlite3_commit_hook(handle, &NoteWrite, facade.get());
    return facade;
}

SqliteFacade::~SqliteFacade() {
    try {
        Close();
    } catch (const Common::Error&) {
    }
}

void SqliteFacade::Close() {
    if (!Handle)
        return;
    sqlite3* handle = Handle;
    Handle = nullptr;
    // A handle its open statements keep alive counts no more into this facade.
    sqlite3_preupdate_hook(handle, nullptr, nullptr);
    sqlite3_commit_hook(handle, nullptr, nullptr);
    if (sqlite3_close(handle) != SQLITE_OK)
        ThrowError(ErrorCannotClose, u"Cannot close database unless all handles are closed.",
                   TraceFailure, COMMON_LINE_TAG);
}

void SqliteFacade::EnsureDatabaseIsOpen() const {
    if (!Handle)
        ThrowError(ErrorConnectionClosed, u"Connection is already closed.", TraceFailure,
                   COMMON_LINE_TAG);
}

std::unique_ptr<SqliteStatement> SqliteFacade::Prepare(const char* sql) {
    EnsureDatabaseIsOpen();
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int result = sqlite3_prepare_v2(Handle, sql, -1, &statement, &tail);
    if (result != SQLITE_OK) {
        sqlite3_finalize(statement);
        const int code = sqlite3_extended_errcode(Handle);
        Common::Error driver =
            SqliteDriverRecord(code,
                               Common::FromUtf8(Common::HideSecretsOf(sqlite3_errmsg(Handle), sql)),
                               Path, COMMON_LINE_TAG);
        Common::Error prepare = Data::MakeError(
            ErrorCannotPrepare,
            Common::FormatPlaceholders(u"Statement '{0}' cannot be prepared. Error code: {1}.",
                                       Common::HideStatementSecrets(sql),
                                       SqliteDecimal(result)),
            TraceFailure, COMMON_LINE_TAG);
        // A statement that needs the database's journal files (a first statement makes the
        // "-shm" of a WAL database) fails for lack of room as a write does.
        Common::Error noRoom = SqliteNoRoomRecord(Handle, Path, COMMON_LINE_TAG);
        Common::Error unopened = SqliteCannotOpenRecord(Handle, Path, COMMON_LINE_TAG);
        if (!noRoom.IsSuccess()) {
            noRoom.SetSubError(driver);
            prepare.SetSubError(noRoom);
        } else if (!unopened.IsSuccess()) {
            unopened.SetSubError(driver);
            prepare.SetSubError(unopened);
        } else {
            prepare.SetSubError(driver);
        }
        Common::Error head = SqliteDriverRecord(code, Path, Path, COMMON_LINE_TAG);
        head.SetSubError(prepare);
        Common::ThrowError(head);
    }
    return std::make_unique<SqliteStatement>(statement, tail, *this);
}

void SqliteFacade::ExecuteScript(const char* text) {
    if (!text)
        return;
    const char* position = text;
    while (*position) {
        std::unique_ptr<SqliteStatement> statement = Prepare(position);
        const char* tail = statement->GetTail();
        if (statement->GetHandle())
            statement->Execute();
        else if (!tail || tail <= position)
            break;  // nothing but comments or white space is left
        position = tail;
        while (IsScriptSpace(*position))
            ++position;
    }
}

Common::Error SqliteFacade::MakeError(Common::LineTag tag) const {
    EnsureDatabaseIsOpen();
    Common::Error driver = SqliteDriverRecord(sqlite3_extended_errcode(Handle),
                                              Common::FromUtf8(sqlite3_errmsg(Handle)), Path, tag);
    Common::Error error = Data::MakeError(
        ErrorUsingDatabase,
        Common::FormatPlaceholders(u"An error occured while using database '{0}'.", Path),
        TraceFailure, tag);
    Common::Error noRoom = SqliteNoRoomRecord(Handle, Path, tag);
    Common::Error unopened = SqliteCannotOpenRecord(Handle, Path, tag);
    if (!noRoom.IsSuccess()) {
        noRoom.SetSubError(driver);
        error.SetSubError(noRoom);
    } else if (!unopened.IsSuccess()) {
        unopened.SetSubError(driver);
        error.SetSubError(unopened);
    } else {
        error.SetSubError(driver);
    }
    return error;
}

}  // namespace Sqlite

void SqliteStatement::Execute() {
    LastResult = sqlite3_step(Handle);
    if (LastResult == SQLITE_OK || LastResult == SQLITE_ROW || LastResult == SQLITE_DONE)
        return;
    Common::Error error =
        Data::MakeError(ErrorCannotExecute,
                        Common::FormatPlaceholders(
                            u"Statement '{0}' cannot be executed. Error code: {1}.",
                            Handle ? sqlite3_sql(Handle) : nullptr, SqliteDecimal(LastResult)),
                        TraceFailure, COMMON_LINE_TAG);
    // Read before the reset, which would replace the database's code and message.
    error.SetSubError(Facade.MakeError(COMMON_LINE_TAG));
    Reset();
    Common::ThrowError(error);
}

bool SqliteStatement::IsRow() const { return LastResult == SQLITE_ROW; }
bool SqliteStatement::IsCompleted() const { return LastResult == SQLITE_DONE; }

void SqliteStatement::Reset() {
    LastResult = 0;
    if (Handle) {
        sqlite3_reset(Handle);
        sqlite3_clear_bindings(Handle);
    }
}

void SqliteStatement::Finalize() {
    sqlite3_stmt* handle = Handle;
    Handle = nullptr;
    sqlite3_finalize(handle);
}

int SqliteStatement::GetIndex(const char* name) const {
    const int index = sqlite3_bind_parameter_index(Handle, name);
    if (index == 0)
        ThrowError(ErrorParameterNotFound,
                   Common::FormatPlaceholders(u"Parameter '{0}' cannot be found.", name),
                   TraceFailure, COMMON_LINE_TAG);
    return index;
}

const char* SqliteStatement::GetParameterName(int index) const {
    const char* name = sqlite3_bind_parameter_name(Handle, index);
    if (!name)
        ThrowError(ErrorIndexOutOfRange,
                   Common::FormatPlaceholders(u"Index '{0}' of parameters is out of range.",
                                              SqliteDecimal(index)),
                   TraceFailure, COMMON_LINE_TAG);
    return name;
}

int SqliteStatement::GetParametersCount() const { return sqlite3_bind_parameter_count(Handle); }
void SqliteStatement::ClearBindings() { sqlite3_clear_bindings(Handle); }
int SqliteStatement::GetColumnCount() const { return sqlite3_column_count(Handle); }

void SqliteStatement::HandleBindResult(int result, int index) const {
    if (result == SQLITE_OK)
        return;
    if (result == SQLITE_RANGE)
        ThrowError(ErrorIndexOutOfRange,
                   Common::FormatPlaceholders(u"Index '{0}' of parameters is out of range.",
                                              SqliteDecimal(index)),
                   TraceFailure, COMMON_LINE_TAG);
    ThrowError(
        ErrorSqliteInternal,
        Common::FormatPlaceholders(u"Sqlite internal error. Code: {0}.", SqliteDecimal(result)),
        TraceFailure, COMMON_LINE_TAG);
}

void SqliteStatement::BindInt32(int index, int32_t value) {
    HandleBindResult(sqlite3_bind_int(Handle, index, value), index);
}
void SqliteStatement::BindInt64(int index, int64_t value) {
    HandleBindResult(sqlite3_bind_int64(Handle, index, value), index);
}
void SqliteStatement::BindDouble(int index, double value) {
    HandleBindResult(sqlite3_bind_double(Handle, index, value), index);
}
void SqliteStatement::BindNull(int index) {
    HandleBindResult(sqlite3_bind_null(Handle, index), index);
}
void SqliteStatement::BindNarrowString(int index, const char* text) {
    HandleBindResult(sqlite3_bind_text(Handle, index, text, -1, SQLITE_TRANSIENT), index);
}
void SqliteStatement::BindString(int index, const char* data, int length) {
    HandleBindResult(sqlite3_bind_text(Handle, index, data, length, SQLITE_TRANSIENT), index);
}
void SqliteStatement::BindRawData(int index, const void* data, int size) {
    const int result = size != 0 ? sqlite3_bind_blob(Handle, index, data, size, SQLITE_TRANSIENT)
                                 : sqlite3_bind_zeroblob(Handle, index, -1);
    HandleBindResult(result, index);
}

void SqliteStatement::CheckColumn(int index) const {
    if (index < 0 || index >= sqlite3_column_count(Handle))
        ThrowError(ErrorColumnOutOfRange,
                   Common::FormatPlaceholders(u"Column index '{0}' is out of range.",
                                              SqliteUnsigned(index)),
                   TraceFailure, COMMON_LINE_TAG);
}

void SqliteStatement::RequireClass(int index, int storageClass) const {
    CheckColumn(index);
    if (sqlite3_column_type(Handle, index) != storageClass)
        ThrowError(ErrorFieldUnreadable,
                   Common::FormatPlaceholders(u"Field with index '{0}' cannot be properly read.",
                                              SqliteUnsigned(index)),
                   TraceFailure, COMMON_LINE_TAG);
}

const char* SqliteStatement::GetColumnName(int index) const {
    CheckColumn(index);
    const char* name = sqlite3_column_name(Handle, index);
    return name ? name : "";
}

const char* SqliteStatement::GetDeclaredType(int index) const {
    CheckColumn(index);
    return sqlite3_column_decltype(Handle, index);
}

int SqliteStatement::GetColumnType(int index) const {
    CheckColumn(index);
    return sqlite3_column_type(Handle, index);
}

int32_t SqliteStatement::ReadInt32(int index) const {
    RequireClass(index, SQLITE_INTEGER);
    return sqlite3_column_int(Handle, index);
}

int64_t SqliteStatement::ReadInt64(int index) const {
    RequireClass(index, SQLITE_INTEGER);
    return sqlite3_column_int64(Handle, index);
}

double SqliteStatement::ReadDouble(int index) const {
    RequireClass(index, SQLITE_FLOAT);
    return sqlite3_column_double(Handle, index);
}

const char* SqliteStatement::ReadNarrowString(int index, int& length) const {
    RequireClass(index, SQLITE_TEXT);
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(Handle, index));
    length = sqlite3_column_bytes(Handle, index);
    return text ? text : "";
}

const void* SqliteStatement::ReadRawData(int index, int& size) const {
    CheckColumn(index);
    size = sqlite3_column_bytes(Handle, index);
    return sqlite3_column_blob(Handle, index);
}

int SqliteStatement::GetColumnOrdinal(const char* name) const {
    const int count = sqlite3_column_count(Handle);
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(Handle, i);
        if (column && std::strcmp(column, name) == 0)
            return i;
    }
    ThrowError(ErrorColumnNotFound,
               Common::FormatPlaceholders(u"Column '{0}' cannot be found.", name), TraceFailure,
               COMMON_LINE_TAG);
}

}  // namespace Data
