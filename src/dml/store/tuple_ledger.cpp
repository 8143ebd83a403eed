/*
 * Remembers the class, key and digest last noted for each subject of one tuple table, and later
 * checks them against what the store gives back. Merge collects notes in Pending, Flush moves them
 * into a temporary SQLite file, and ReadBack walks that file in batches, asks the store for the
 * same subjects and reports those missing or changed. The first file failure sticks until Forget,
 * and from then on notes are only counted in Lost. After Detach, new notes are discarded and
 * nothing is read back.
 */
#include "dml/store/tuple_ledger.h"

#include "common/string.h"
#include "common/trace.h"
#include "dml/api/object_store.h"
#include "dml/relational/relational_errors.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Dml {

namespace {
// SQLite keeps only the latest error of a connection, so this has to run before any further call
// on db. A null db means that the connection itself could not be allocated.
Common::Error NotesError(const std::string& what, sqlite3* db) {
    return Common::Error(Relational::ErrorNotKept,
                         Common::FromUtf8("the notes of what the copy wrote could not be " + what +
                                          " in a temporary file: " +
                                          (db ? sqlite3_errmsg(db) : "out of memory")),
                         COMMON_LINE_TAG);
}
}  // namespace

// The ledger's temporary file: one row per subject noted, its class, key and digest. Opened
// with an empty name, SQLite makes the file in its temporary directory and removes it from the
// directory at once; its page cache is kept small, so what is noted lives on disk.
class TupleLedger::Notes {
public:
    Notes() = default;
    Notes(const Notes&) = delete;
    Notes& operator=(const Notes&) = delete;
    // Finalizing comes first because sqlite3_close refuses a connection that still has statements.
    // Both calls accept null, so an Open that failed halfway is released the same way.
    ~Notes() {
        for (sqlite3_stmt* statement : {Put, Drop, Next, Count})
            sqlite3_finalize(statement);
        sqlite3_close(Db);
    }

    Common::Error Open() {
        // SQLite hands back a handle even when most opens fail, so the message can be read from Db
        // and the destructor still has to close it. The table must exist before the statements
        // that name it can be prepared. Journal and syncing can be off because the file does not
        // outlive its connection.
        if (sqlite3_open_v2("", &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
                SQLITE_OK ||
            sqlite3_exec(Db,
                         "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                         "PRAGMA cache_size = -512; PRAGMA temp_store = FILE; "
                         "CREATE TABLE kept(subject BLOB PRIMARY KEY, class TEXT, key TEXT, "
                         "digest BLOB) WITHOUT ROWID;",
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            !Prepare("INSERT OR REPLACE INTO kept VALUES (?1, ?2, ?3, ?4)", Put) ||
            !Prepare("DELETE FROM kept WHERE subject = ?1", Drop) ||
            !Prepare("SELECT subject, class, key, digest FROM kept WHERE subject > ?1 "
                     "ORDER BY subject LIMIT ?2",
                     Next) ||
            !Prepare("SELECT count(*) FROM kept", Count))
            return NotesError("kept", Db);
        return Common::Success;
    }

    // Writes the notes in one transaction.
    Common::Error Write(const NotedTuples& noted) {
        if (sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            return NotesError("kept", Db);
        for (const auto& [subject, kept] : noted) {
            // An empty note deletes the subject's row; when there is no such row the step still
            // ends in SQLITE_DONE.
            sqlite3_stmt* statement = kept ? Put : Drop;
            // SQLITE_STATIC lets SQLite read the caller's memory without copying it, so the entry
            // must stay unchanged until the statement has stepped.
            sqlite3_bind_blob(statement, 1, &subject, sizeof subject, SQLITE_STATIC);
            if (kept) {
                sqlite3_bind_text(statement, 2, kept->Class.data(),
                                  static_cast<int>(kept->Class.size()), SQLITE_STATIC);
                sqlite3_bind_text(statement, 3, kept->Key.data(),
                                  static_cast<int>(kept->Key.size()), SQLITE_STATIC);
                sqlite3_bind_blob(statement, 4, kept->Digest.data(),
                                  static_cast<int>(kept->Digest.size()), SQLITE_STATIC);
            }
            const int stepped = sqlite3_step(statement);
            sqlite3_reset(statement);
            if (stepped != SQLITE_DONE) {
                // The message is taken before the rollback can replace it. With the journal off a
                // rollback cannot bring earlier rows back, so the file must not be used after a
                // failure here; Flush drops it.
                const Common::Error failed = NotesError("kept", Db);
                sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
                return failed;
            }
        }
        if (sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            const Common::Error failed = NotesError("kept", Db);
            sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
            return failed;
        }
        return Common::Success;
    }

    // The next at most limit subjects after the given one (from the first with none), in order.
    Common::Error Read(const Common::Guid* after, size_t limit,
                       std::vector<std::pair<Common::Guid, KeptTuples>>& batch) {
        batch.clear();
        static const Common::Guid none{};
        // Without a start the bound value is a zero-length blob, which sorts before any longer
        // one. A null pointer would bind SQL NULL instead, and a comparison with NULL matches no
        // row.
        sqlite3_bind_blob(Next, 1, after ? after : &none, after ? sizeof *after : 0,
                          SQLITE_STATIC);
        sqlite3_bind_int64(Next, 2, static_cast<sqlite3_int64>(limit));
        int stepped;
        while ((stepped = sqlite3_step(Next)) == SQLITE_ROW) {
            auto& [subject, kept] = batch.emplace_back();
            if (sqlite3_column_bytes(Next, 0) == sizeof subject)
                std::memcpy(&subject, sqlite3_column_blob(Next, 0), sizeof subject);
            kept.Class.assign(reinterpret_cast<const char*>(sqlite3_column_text(Next, 1)),
                              static_cast<size_t>(sqlite3_column_bytes(Next, 1)));
            kept.Key.assign(reinterpret_cast<const char*>(sqlite3_column_text(Next, 2)),
                            static_cast<size_t>(sqlite3_column_bytes(Next, 2)));
            if (sqlite3_column_bytes(Next, 3) == static_cast<int>(kept.Digest.size()))
                std::memcpy(kept.Digest.data(), sqlite3_column_blob(Next, 3), kept.Digest.size());
        }
        // Without the reset the next call could not bind its parameters. When an error ended the
        // loop, batch may hold only some of the rows, so the result must be checked before they
        // are used.
        sqlite3_reset(Next);
        return stepped == SQLITE_DONE ? Common::Success : NotesError("read", Db);
    }

    uint64_t Size() {
        uint64_t size = 0;
        if (sqlite3_step(Count) == SQLITE_ROW)
            size = static_cast<uint64_t>(sqlite3_column_int64(Count, 0));
        sqlite3_reset(Count);
        return size;
    }

private:
    bool Prepare(const char* sql, sqlite3_stmt*& statement) {
        return sqlite3_prepare_v2(Db, sql, -1, &statement, nullptr) == SQLITE_OK;
    }

    sqlite3* Db = nullptr;
    sqlite3_stmt* Put = nullptr;
    sqlite3_stmt* Drop = nullptr;
    sqlite3_stmt* Next = nullptr;
    sqlite3_stmt* Count = nullptr;
};

std::string DescribeStoredObject(const Por::ConstUnit& object) {
    constexpr size_t Limit = 300;
    std::string text = object.ToUtf8Text();
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (text.size() > Limit) {
        // If a three-byte character fills bytes 299 to 301, byte 300 is a continuation byte, so
        // cut steps back to 299 and the whole character is left out.
        size_t cut = Limit;
        // Not inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = text.substr(0, cut) + "…";
    }
    return text;
}

TupleLedger::TupleLedger(LedgeredStore& store, std::string table, std::string changed)
    : Store(&store), Table(std::move(table)), Changed(std::move(changed)) {}

TupleLedger::~TupleLedger() = default;

// ReadBack holds the same lock for as long as it uses the store, so this waits for a running
// read-back, and the store may go away once it has returned.
void TupleLedger::Detach() {
    const std::lock_guard<std::mutex> guard(Lock);
    Store = nullptr;
    Pending.clear();
    File.reset();
}

void TupleLedger::Forget() {
    const std::lock_guard<std::mutex> guard(Lock);
    Pending.clear();
    File.reset();
    Failure = Common::Success;
    Lost = 0;
}

uint64_t TupleLedger::CountNoted() {
    const std::lock_guard<std::mutex> guard(Lock);
    if (!Store)
        return 0;
    // Flushing first settles Pending against the file: a subject noted in both counts once, and
    // one removed since no longer counts.
    Flush();
    if (!Failure.IsSuccess())
        return Lost;
    return File ? File->Size() : 0;
}

// The caller must hold Lock. Pending is empty afterwards whether or not the notes could be
// written.
void TupleLedger::Flush() {
    if (Pending.empty())
        return;
    if (Failure.IsSuccess()) {
        if (!File) {
            auto file = std::make_unique<Notes>();
            Failure = file->Open();
            if (Failure.IsSuccess())
                File = std::move(file);
        }
        if (File) {
            // The count is taken before the write, since after a failure the file can no longer be
            // asked.
            const uint64_t before = File->Size();
            Failure = File->Write(Pending);
            if (!Failure.IsSuccess()) {
                // What the file held is no longer read back: every object noted is counted.
                Lost = before;
                File.reset();
            }
        }
    }
    // With 1000 rows in the file, a failing batch of 8 notes and 2 removals makes Lost 1008; a
    // later batch adds only its own notes.
    if (!Failure.IsSuccess())
        for (const auto& [subject, kept] : Pending)
            Lost += kept ? 1 : 0;
    Pending.clear();
}

void TupleLedger::Merge(NotedTuples& noted) {
    const std::lock_guard<std::mutex> guard(Lock);
    if (!Store) {
        noted.clear();
        return;
    }
    // The latest note for a subject wins. An empty one is stored rather than erased from Pending,
    // because the file may still hold an older row that Flush has to delete.
    for (auto& [subject, kept] : noted)
        Pending.insert_or_assign(subject, std::move(kept));
    noted.clear();
    if (Pending.size() >= KeptNotesBatch)
        Flush();
}

void TupleLedger::ReadBack(Relational::KeptReport& report) {
    const std::lock_guard<std::mutex> guard(Lock);
    if (!Store)
        return;
    // From here on the file alone holds the notes, so the loop below need not look at Pending. The
    // store's functions are called with Lock held and must not call back into this ledger.
    Flush();
    const std::string whole = "Tuple table '" + Table + "'";
    if (!Failure.IsSuccess()) {
        if (Lost > 0)
            report.Unreadable(whole, Failure, Lost);
        report.Read(Lost);
        return;
    }
    uint64_t left = File ? File->Size() : 0;
    if (left == 0)
        return;
    const auto group = [&](const KeptTuples& kept) {
        return "Tuple table '" + Table + "' of class '" + kept.Class + "'";
    };
    const auto notKept = [&](const KeptTuples& kept, const std::string& how) {
        report.NotKept(group(kept),
                       Common::Error(Relational::ErrorNotKept,
                                     Common::FromUtf8("tuple table '" + Table + "' of class '" +
                                                      kept.Class +
                                                      "' did not keep the object of key " +
                                                      kept.Key + ": " + how),
                                     COMMON_LINE_TAG));
    };
    // Declared outside the try so that the transaction is still rolled back at the end when a
    // later read fails.
    std::unique_ptr<ObjectStoreTransaction> begun;
    Common::Error read;
    try {
        read = Store->BeginReadingBack(begun);
    } catch (const Common::Error& error) {
        read = error;
    }
    std::vector<std::pair<Common::Guid, KeptTuples>> batch;
    std::optional<Common::Guid> last;
    while (read.IsSuccess() && left > 0) {
        read = File->Read(last ? &*last : nullptr, KeptReadBatch, batch);
        // An empty batch must end the loop, since batch.back() below needs an element and left
        // would never shrink.
        if (!read.IsSuccess() || batch.empty())
            break;
        std::map<Common::Guid, Security::Sha256Digest> written;
        for (const auto& [subject, kept] : batch)
            written.emplace(subject, kept.Digest);
        std::map<Common::Guid, std::optional<std::string>> found;
        try {
            read = Store->ReadBackStored(*begun, written, found);
        } catch (const Common::Error& error) {
            read = error;
        }
        if (!read.IsSuccess())
            break;
        for (const auto& [subject, kept] : batch) {
            // A subject absent from found did not come back, one with a text differs in the way
            // the text says, and one with an empty value passes.
            const auto back = found.find(subject);
            if (back == found.end())
                notKept(kept, "it did not come back");
            else if (back->second)
                notKept(kept, Changed + ": " + *back->second);
        }
        // The bound keeps the unsigned count from wrapping below zero. A batch is subtracted only
        // once it has been compared, so a failed one stays in left.
        left -= std::min<uint64_t>(left, batch.size());
        last = batch.back().first;
        report.Read(batch.size());
    }
    // What could not be read (the file at the path gone, say) is one line for the table, its
    // cause naming the database.
    if (!read.IsSuccess()) {
        // With 250 notes in batches of 100 and a failure in the third, left is 50, and the counts
        // given to Read still add up to 250.
        report.Unreadable(whole, read, left);
        report.Read(left);
    }
    // Nothing was written, so a rollback is enough to end the transaction. Its failure is only
    // traced, as the findings are already reported.
    if (begun) {
        const Common::Error ended = begun->Rollback();
        if (!ended.IsSuccess())
            Common::TraceError(4, ended);
    }
}

}  // namespace Dml
