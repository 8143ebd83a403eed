#include "migration/copy/judgement/target_holds.h"

#include "common/error_text.h"
#include "common/format.h"
#include "common/peer_text.h"
#include "common/thread.h"
#include "db/data_connection.h"
#include "db/postgresql/connect_attempt.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/pg_database.h"
#include "db/postgresql/recordset.h"
#include "db/postgresql/stable_connection.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/connection_string_parser.h"
#include "dml/store/store_creation.h"
#include "migration/copy/judgement/connection_slots.h"
#include "migration/copy/judgement/store_checks.h"
#include "migration/copy/store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Dml::Migration {

namespace {

// The advisory lock key of a copy's target database: the two 32-bit halves of the tool's
// session-level lock ("MW", "COPY"). A session's advisory locks belong to its database.
constexpr int32_t CopyLockClass = 0x4D57;
constexpr int32_t CopyLockObject = 0x434F5059;
// The fence of a copy's target database ("MW", "FENC"): each transaction of a copy that wrote
// there takes it shared before its COMMIT, while it shows that its run's hold still has its
// lock; a run that takes the database takes it exclusively, and lets it go, once it holds the
// copy's lock. So that run waits for every commit an earlier holder had already proven, and no
// commit of the earlier holder proves its hold after that.
constexpr int32_t FenceLockObject = 0x46454E43;

// An exclusive flock on one SQLite file. Its descriptor stays open until the hold ends: closing
// any descriptor of a file drops the process's POSIX locks on it, which SQLite's connections
// hold, so the hold is released only after the store that used the file is closed.
// A file the hold created, then locked, and no store wrote (the run ended before it opened the
// target) is removed, still under the lock, so that a refused run leaves nothing behind. A hold
// that did not get the lock never removes the file: the run that holds it may be about to write
// it, and a file made anew at the path would let a third run in beside it.
// The directories the hold made for a file are removed with it, innermost first, each only
// while it is empty.
class FileHold : public Common::NonCopyable {
public:
    FileHold(int descriptor, std::string createdPath, std::vector<std::string> madeDirectories)
        : Descriptor(descriptor), CreatedPath(std::move(createdPath)),
          MadeDirectories(std::move(madeDirectories)) {}
    ~FileHold() {
        struct stat status {};
        if (Locked && !CreatedPath.empty() && ::fstat(Descriptor, &status) == 0 &&
            status.st_size == 0 && NamesFile(CreatedPath, status) &&
            ::unlink(CreatedPath.c_str()) == 0)
            for (auto made = MadeDirectories.rbegin(); made != MadeDirectories.rend(); ++made)
                ::rmdir(made->c_str());
        ::close(Descriptor);
    }

    // The hold has the file's lock.
    void SetLocked() { Locked = true; }

    // Whether the path names the file of that status (its device and inode).
    static bool NamesFile(const std::string& path, const struct stat& file) {
        struct stat named {};
        return ::stat(path.c_str(), &named) == 0 && named.st_dev == file.st_dev &&
               named.st_ino == file.st_ino;
    }

private:
    int Descriptor;
    std::string CreatedPath;
    std::vector<std::string> MadeDirectories;
    bool Locked = false;
};

std::atomic<uint32_t> HoldCheckBoundMs{HoldCheckBoundDefaultMs};
std::atomic<uint32_t> SecondSessionBoundMs{SecondSessionBoundDefaultMs};

// A session holding advisory locks in one PostgreSQL database. The locks are those of a
// transaction the session keeps open for as long as it holds them: a pooler that hands a
// server's backend to one client per transaction (transaction pooling) leaves the backend to
// this session until the transaction ends, where a session's own locks would stay on a backend
// that other clients then use, in their name. The session ends the transaction before it
// closes, so its locks are released before it goes, on any path, and a backend a pooler keeps
// holds none of them; a session that ends otherwise (killed, cut) ends its transaction with it.
// The session is one libpq connection that is never opened again: a session that ended took its
// locks with it, and a new one would hold nothing.
// The run's hold sessions that keep a server connection (an open transaction), by the identity
// of their database: what a session that waits for one of its own competes with.
std::mutex KeptSessionsLock;
std::map<std::string, uint32_t> KeptSessions;

struct DatabaseHold {
    std::unique_ptr<CMSDB::PostgreSQL::PGConnection> Link;
    Common::String Name;  // the store's connection string without its password
    uint32_t ConnectBoundMs = 0;  // how long a connect of the store's string may take
    std::string Kept;             // the database's identity once the session keeps a connection
    std::string Proven;           // the database (DatabaseIdentity) whose writes show this hold

    // Counts the session as one that keeps a server connection in the database; answers how
    // many of the run's hold sessions keep one there now, this one among them.
    uint32_t Keep(const std::string& identity) {
        const std::lock_guard<std::mutex> guard(KeptSessionsLock);
        if (Kept.empty()) {
            Kept = identity;
            ++KeptSessions[Kept];
        }
        return KeptSessions[Kept];
    }

    ~DatabaseHold() {
        if (!Proven.empty())
            CMSDB::PostgreSQL::SetWriteProof(Proven, nullptr);
        if (!Kept.empty()) {
            const std::lock_guard<std::mutex> guard(KeptSessionsLock);
            if (--KeptSessions[Kept] == 0)
                KeptSessions.erase(Kept);
        }
        if (!Link)
            return;
        if (Link->IsOpen()) {
            Common::Error ignored;
            Link->ExecuteWithin("ROLLBACK", HoldCheckBoundMs.load(), ignored);
        }
        Link->Close();
    }
};

// The first value of the statement's answer; the statement's failure is thrown.
std::string AskOne(CMSDB::PostgreSQL::PGConnection& link, const std::string& sql) {
    std::unique_ptr<CMSDB::Recordset> answer;
    link.Execute(sql, &answer);
    return answer && answer->TestState(CMSDB::EndOfRows) == 0 ? answer->GetNarrowString(0)
                                                              : std::string();
}

// Whether the session's transaction got the advisory lock of the key (its arguments, as SQL);
// the query's failure is thrown.
bool TryAdvisoryLock(CMSDB::PostgreSQL::PGConnection& link, const std::string& key) {
    return AskOne(link, "SELECT pg_try_advisory_xact_lock(" + key + ")::int") == "1";
}

std::string ToolKey(int32_t object) {
    return std::to_string(CopyLockClass) + ", " + std::to_string(object);
}

// One connection string may reach one database under several spellings (a host name and its
// address, an explicit default port beside none), and only the server can tell that two of them
// are one database. Each session of a hold therefore first takes a key of its own hold, unique
// to it (one 64-bit key, a space apart from the tool's two-part keys): a session the server
// refuses it to is in a database where the hold already has a session, which holds for both.
int64_t NewHoldKey() {
    std::random_device random;
    const uint64_t value = (uint64_t(random()) << 32) | random();
    return int64_t(value >> 1);
}

// A session in the store's database, with the parameters every session of the store has. A
// server that refused the connection or stayed out of reach throws the connection's error.
std::unique_ptr<DatabaseHold> ConnectHold(const ConnectionStringValue& store) {
    auto database = std::make_unique<DatabaseHold>();
    database->Name = store.GetHiddenText();
    database->Link = CMSDB::PostgreSQL::CreateConnection();
    const Common::String session =
        Data::PostgreSQL::SessionConnectionString(store.GetLocation(), store.GetParameters());
    database->ConnectBoundMs = CMSDB::PostgreSQL::Detail::ConnectBoundMs(Common::ToUtf8(session));
    database->Link->Open(session);
    return database;
}

// Opens the transaction of the hold's locks, exempt from the server's timeout of idle ones;
// false when the path to the server does not keep it open (a pooler that hands out backends
// statement by statement refuses it or ends it).
bool BeginHold(DatabaseHold& database) {
    try {
        database.Link->Execute(std::string("BEGIN"), nullptr);
        database.Link->Execute(std::string("SET LOCAL idle_in_transaction_session_timeout = 0"),
                               nullptr);
    } catch (const Common::Error&) {
        return false;
    }
    return CMSDB::PostgreSQL::Detail::TransactionStatus(*database.Link) == PQTRANS_INTRANS;
}

// The line refusing a path to the database on which the hold's session cannot keep its
// transaction open while the run's other sessions work, empty when it can. A pooler that hands
// out backends statement by statement keeps no transaction. One whose server connections the
// run's hold sessions take all of (a pool, or a limit per client or database, as small as the
// sessions the run keeps) gives the run's other sessions none: they would wait for the holds,
// which wait for them. A second session that gets no answer within the bound of a connect of
// the store's string shows that, or a server whose logins take longer: the line says what was
// seen, the sessions the run kept at that moment counted. One that fails otherwise says nothing
// of the path (the store's own sessions report such a failure).
Common::String CheckHoldPath(DatabaseHold& database, const Common::String& location,
                             const std::string& identity) {
    if (!BeginHold(database))
        return PoolerLine(location);
    const uint32_t kept = database.Keep(identity);
    const uint32_t bound =
        SecondSessionBoundMs.load() != 0 ? SecondSessionBoundMs.load() : database.ConnectBoundMs;
    if (CMSDB::PostgreSQL::Detail::AskSecondSession(*database.Link, bound) !=
        CMSDB::PostgreSQL::Detail::SecondSession::Unanswered)
        return Common::String();
    const Common::String count = Common::FromUtf8(std::to_string(kept));
    return Common::FormatPlaceholders(
        u"Database '{0}' gave a new session of this run no server connection within {1} s while "
        u"{2} of the run kept {3}: the run needs more than {4} at once. A pooler between the run "
        u"and the server may allow no more server connections (its pool, or its limit per "
        u"client or database): raise that limit or connect directly; if the server's logins "
        u"take that long, a longer connect_timeout gives them time.",
        location, Common::FromUtf8(std::to_string((bound + 999) / 1000)),
        kept == 1 ? Common::String(u"one other session") : count + u" other sessions",
        kept == 1 ? Common::String(u"its server connection")
                  : Common::String(u"a server connection each"),
        kept == 1 ? Common::String(u"one session") : count + u" sessions");
}

// Whether the session still holds the copy's lock of its database: the locks are its open
// transaction's, so a trivial statement that the server answers within the check's own bound,
// with the transaction still open after it, says so. false, with what was found, when the
// session ended, gave no answer within the bound, or its transaction ended.
bool StillHeld(DatabaseHold& database, Common::String& found) {
    const uint32_t bound = HoldCheckBoundMs.load();
    Common::Error failure;
    const auto asked = std::chrono::steady_clock::now();
    if (database.Link->ExecuteWithin("SELECT 1", bound, failure)) {
        if (CMSDB::PostgreSQL::Detail::TransactionStatus(*database.Link) == PQTRANS_INTRANS)
            return true;
        found = u"its session holds the lock no more";
        return false;
    }
    // A session that ended fails at once; one that failed only at the bound gave no answer.
    if (std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(bound)) {
        found = Common::FormatPlaceholders(
            u"the check of this copy's hold got no answer within {0} s, so the hold cannot be "
            u"confirmed",
            Common::FromUtf8(std::to_string((bound + 999) / 1000)));
        return false;
    }
    Common::Error cause = failure;
    while (!cause.GetSubError().IsSuccess())
        cause = cause.GetSubError();
    Common::String text = cause.GetMessage();
    text = text.substr(0, text.find(u'\n'));
    while (!text.empty() && (text.back() == u' ' || text.back() == u'.'))
        text.pop_back();
    found = u"its session ended (" + text + u")";
    return false;
}

// The verbose log's line for a database a hold goes without because its query failed.
void TraceUnheld(Tracer* tracer, const char16_t* hold, const ConnectionStringValue& store,
                 const Common::Error& error) {
    if (tracer)
        tracer->TraceVerbose(Common::FormatPlaceholders(
            u"The {0} of database '{1}' was not taken, its query failed; the run goes on "
            u"without it: {2}",
            std::vector<Common::String>{hold, store.GetHiddenText(),
                                        Common::ErrorToText16(error)}));
}

struct TargetHold;

// The copy targets this process holds now, for the checks of their holds; guarded by
// HeldTargetsLock, which also guards each hold's check.
std::mutex HeldTargetsLock;
std::set<TargetHold*> HeldTargets;
// Set once a hold's clock ended the run's statements to a lost hold's databases.
std::atomic<bool> StatementsEnded{false};
std::atomic<uint32_t> HoldCheckMs{1000};

struct TargetHold {
    TargetHold() {
        std::lock_guard<std::mutex> guard(HeldTargetsLock);
        HeldTargets.insert(this);
    }
    ~TargetHold() {
        std::lock_guard<std::mutex> guard(HeldTargetsLock);
        HeldTargets.erase(this);
    }

    // The line that says the hold of a database was lost, empty while every one holds; asks the
    // servers when forced or when the last question is older than the check's interval. Called
    // under HeldTargetsLock.
    Common::String Check(bool now) {
        if (!Lost.empty() || Databases.empty())
            return Lost;
        const auto time = std::chrono::steady_clock::now();
        if (!now && time - Checked < std::chrono::milliseconds(HoldCheckMs.load()))
            return Lost;
        Checked = time;
        for (const std::unique_ptr<DatabaseHold>& database : Databases) {
            Common::String found;
            if (!StillHeld(*database, found)) {
                Lost = Common::FormatPlaceholders(
                    u"The hold on database '{0}' was lost: {1}; another copy may have started; "
                    u"run the copy again when no other copy runs.",
                    std::vector<Common::String>{database->Name, found});
                break;
            }
        }
        return Lost;
    }

    // Ends the run's statements to each held database (a hold found lost, with its line): what
    // fails there from now on fails with the hold's line as its cause.
    void EndStatements(const Common::String& line) {
        StatementsEnded = true;
        for (const std::unique_ptr<DatabaseHold>& database : Databases)
            CMSDB::PostgreSQL::EndStatementsTo(
                database->Proven, Common::Error(ErrorTargetHoldLost, line, COMMON_LINE_TAG));
    }

    const int64_t Key = NewHoldKey();
    std::vector<std::unique_ptr<FileHold>> Files;
    std::vector<std::unique_ptr<DatabaseHold>> Databases;
    // The first write asks at once.
    std::chrono::steady_clock::time_point Checked;
    Common::String Lost;
};

Common::String InUseLine(const Common::String& location) {
    return Common::FormatPlaceholders(
        u"Database '{0}' is in use by another copy: run one copy into it at a time.", location);
}

std::mutex FileHoldSeamLock;  // guards FileHoldSeam
std::function<void(const std::string&)> FileHoldSeam;

void AtFileHoldSeam(const std::string& path) {
    std::function<void(const std::string&)> seam;
    {
        std::lock_guard<std::mutex> hold(FileHoldSeamLock);
        seam = FileHoldSeam;
    }
    if (seam)
        seam(path);
}

// The directory the path's file is in.
std::string DirectoryOfPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the directories on the file's path that do not exist yet, as the store's opening would
// make them, and answers those it made, outermost first. Stops at one it cannot make: the open
// that follows fails, and the store's opening says why.
std::vector<std::string> MakeMissingDirectories(const std::string& file) {
    std::vector<std::string> missing;
    struct stat status {};
    for (std::string directory = DirectoryOfPath(file);
         directory != "/" && directory != "." && ::stat(directory.c_str(), &status) != 0;
         directory = DirectoryOfPath(directory))
        missing.push_back(directory);
    std::vector<std::string> made;
    for (auto directory = missing.rbegin(); directory != missing.rend(); ++directory) {
        if (::mkdir(directory->c_str(), 0755) == 0)
            made.push_back(*directory);
        else if (errno != EEXIST)
            break;
    }
    return made;
}

// Holds one SQLite file, by the path its store opens; false when another copy holds it. A file
// whose directories do not exist yet is held all the same: they are made first, so that a
// second run finds the file the first one holds.
bool HoldFile(const SqliteFileIdentity& identityOfStore, TargetHold& hold,
              std::set<std::string>& held) {
    const std::string& utf8 = identityOfStore.Path;
    if (utf8.empty())
        return true;  // no file: the checks refused the name
    std::vector<std::string> madeDirectories;
    bool directoriesMade = false;
    for (;;) {
        bool created = true;
        int descriptor = ::open(utf8.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (descriptor < 0 && errno == EEXIST) {
            created = false;
            descriptor = ::open(utf8.c_str(), O_RDWR | O_CLOEXEC);
        }
        if (descriptor < 0 && errno == ENOENT && !directoriesMade) {
            directoriesMade = true;
            madeDirectories = MakeMissingDirectories(utf8);
            continue;
        }
        if (descriptor < 0)
            return true;
        struct stat status {};
        if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(descriptor);
            return true;
        }
        // One lock per file, however many cores or names reach it: a second lock of this
        // process on another descriptor would conflict with the first.
        const std::string identity =
            std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
        if (!held.insert(identity).second) {
            ::close(descriptor);
            return true;
        }
        auto file = std::make_unique<FileHold>(descriptor, created ? utf8 : std::string(),
                                               created ? madeDirectories
                                                       : std::vector<std::string>());
        AtFileHoldSeam(utf8);
        int locked;
        do {
            locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0 && errno == EWOULDBLOCK)
            return false;
        if (locked == 0)
            file->SetLocked();
        // The file opened may have been removed since (the hold of a run that created it and
        // was refused removes it) and another run may have made a new one at the path: a lock
        // of the removed file holds nothing, so the path is opened again.
        if (!FileHold::NamesFile(utf8, status)) {
            held.erase(identity);
            continue;
        }
        hold.Files.push_back(std::move(file));
        return true;
    }
}

// The line of a hold whose writes found it lost: what its check finds, else (the check still
// finds the hold's session with its lock) what the write found.
Common::Error WritesFoundHoldLost(const Common::String& name) {
    Common::String line = CheckCopyTargetHolds(true);
    if (line.empty())
        line = Common::FormatPlaceholders(
            u"The hold on database '{0}' was lost: a write of this run found its lock released; "
            u"another copy may have started; run the copy again when no other copy runs.",
            name);
    return Common::Error(ErrorTargetHoldLost, line, COMMON_LINE_TAG);
}

// Once the database's copy lock is the hold's: waits for the commits an earlier holder of the
// database had proven (they hold the fence shared), and from then on every transaction of this
// run that writes to the database shows, inside itself, that the hold's session still has its
// lock: it takes the fence shared (a later holder's taking of the fence waits for it until it
// ends) and finds the hold's own key taken by another session (the hold's), else it is rolled
// back with the hold's line. So no write of this run commits after another run took the
// database, however late this run's checks come. The fence is a session lock let go at once:
// the hold's transaction never keeps it. Two running servers made from one data directory tell
// one identity, so the proof asks the hold's key only of the server on the hold's port: the other
// one's database is not this hold's.
void FenceEarlierWrites(DatabaseHold& database, const std::string& proven, int64_t key) {
    AskOne(*database.Link, "SELECT pg_advisory_lock(" + ToolKey(FenceLockObject) + ")");
    AskOne(*database.Link, "SELECT pg_advisory_unlock(" + ToolKey(FenceLockObject) + ")");
    const std::string port = AskOne(*database.Link, "SELECT current_setting('port')");
    if (proven.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
        return;
    auto proof = std::make_shared<CMSDB::PostgreSQL::WriteProof>();
    proof->Statements = {
        "SELECT pg_advisory_xact_lock_shared(" + ToolKey(FenceLockObject) + ")",
        "SELECT CASE WHEN current_setting('port') = '" + port +
            "' THEN pg_try_advisory_xact_lock_shared(" + std::to_string(key) +
            ")::int ELSE 0 END"};
    proof->Expected = "0";
    proof->Refused = [name = database.Name] { return WritesFoundHoldLost(name); };
    CMSDB::PostgreSQL::SetWriteProof(proven, std::move(proof));
    database.Proven = proven;
}

// Holds one PostgreSQL database; false, with the refusal, when another copy holds it or the
// path to it cannot keep a hold.
bool HoldDatabase(const ConnectionStringValue& connection, TargetHold& hold,
                  std::set<std::string>& held, Common::String& refusal, Tracer* tracer) {
    // A server that cannot be reached fails here as opening the store would, after the same
    // connection attempts, instead of making the run wait through them twice.
    std::unique_ptr<DatabaseHold> database = ConnectHold(connection);
    try {
        // One database under several spellings of its server, or roles, is held once: its
        // running server's identity says which database the session is in. Asked before the
        // hold's transaction begins: a question the server refuses would end it.
        const std::string identity = Data::PostgreSQL::RunningDatabaseIdentity(*database->Link);
        if (!held.insert(identity).second)
            return true;
        const std::string proven = CMSDB::PostgreSQL::DatabaseIdentity(*database->Link);
        // The server's connection slots, asked before anything is created (and outside the
        // hold's transaction, which a refused question would end): a run that cannot have the
        // sessions it needs beside the hold is refused below, once it holds the target.
        const std::optional<ConnectionSlots> slots = AskConnectionSlots(*database->Link);
        refusal = CheckHoldPath(*database, connection.GetHiddenText(), identity);
        if (!refusal.empty())
            return false;
        // Another spelling of a database this hold already has: held by this run.
        if (!TryAdvisoryLock(*database->Link, std::to_string(hold.Key)))
            return true;
        if (!TryAdvisoryLock(*database->Link, ToolKey(CopyLockObject))) {
            refusal = InUseLine(connection.GetHiddenText());
            return false;
        }
        if (slots) {
            refusal = SlotShortageLine(*slots, connection.GetHiddenText());
            if (!refusal.empty())
                return false;
        }
        FenceEarlierWrites(*database, proven, hold.Key);
    } catch (const Common::Error& error) {
        TraceUnheld(tracer, u"copy's hold", connection, error);
        return true;
    }
    hold.Databases.push_back(std::move(database));
    return true;
}

// The locations of one store that a hold covers; false, with the refusal, when one is held.
bool HoldStore(const ConnectionStringValue& connection, TargetHold& hold,
               std::set<std::string>& held, Common::String& refusal, Tracer* tracer) {
    const Common::String& protocol = connection.GetProtocol();
    if (IsSqliteFileProtocol(protocol) && !HoldFile(SqliteFileOf(connection), hold, held)) {
        // A relational core is named by its file: its connection string carries its scripts
        // and mappings.
        refusal = InUseLine(IsRelSqliteConnectionString(protocol) ? connection.GetHiddenLocation()
                                                                  : connection.GetHiddenText());
        return false;
    }
    if (IsPostgreSqlConnectionString(protocol) || IsRelPostgresConnectionString(protocol))
        return HoldDatabase(connection, hold, held, refusal, tracer);
    return true;
}

// While a store opens, no other run of the tool opens a store in the same directory or
// PostgreSQL database: opening writes (the schema, the "Info" rows, the counter object) and then
// loads what the store keeps in memory (its subject and predicate registries), so a run that
// loaded them while another was still writing would not know the other's rows. Each SQLite
// file's directory is locked (flock; the file's own descriptors are never touched, and nothing
// is left behind), each database with an advisory lock of its own key; in one order, so that
// two runs never wait for each other. A run never waits for itself: one database reached under
// two spellings is held once (see NewHoldKey).
constexpr int32_t OpenLockObject = 0x4F50454E;

std::mutex OpeningWaitLock;  // guards OpeningWait
Detail::OpeningWaitSettings OpeningWait;

struct OpeningHold {
    const int64_t Key = NewHoldKey();
    std::vector<int> Directories;
    std::vector<std::unique_ptr<DatabaseHold>> Databases;
    ~OpeningHold() {
        Databases.clear();
        for (int descriptor : Directories)
            ::close(descriptor);
    }
};

// The waits of one opening for locks another run holds: each lock is tried until it is taken.
// Once the opening has waited NoticeMs one INFO line says for what (always before it gives up);
// after BoundMs in all it gives up with ErrorOpeningWaitEnded naming what it waited for.
class OpeningWaiter {
public:
    explicit OpeningWaiter(Tracer* tracer) : Lines(tracer) {
        std::lock_guard<std::mutex> hold(OpeningWaitLock);
        Settings = OpeningWait;
    }

    // take answers whether the lock is taken (or cannot be, which ends the wait too).
    void Wait(const Common::String& what, const std::function<bool()>& take) {
        while (!take()) {
            const uint64_t waited = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - Start)
                                                 .count());
            if (waited >= Settings.NoticeMs && !Noticed && Lines) {
                Noticed = true;
                Lines->TraceInfo(Common::FormatPlaceholders(
                    u"Waiting while another run of the tool opens a store in {0}.", what));
            }
            if (waited >= Settings.BoundMs)
                Common::ThrowError(Common::Error(
                    ErrorOpeningWaitEnded,
                    Common::FormatPlaceholders(
                        u"Another run of the tool kept opening a store in {0} for longer than "
                        u"the wait allows ({1} s): run again when that run has opened it.",
                        std::vector<Common::String>{
                            what, Common::FromUtf8(std::to_string(Settings.BoundMs / 1000))}),
                    COMMON_LINE_TAG));
            Common::Sleep(Settings.PollMs);
        }
    }

private:
    Tracer* Lines;
    Detail::OpeningWaitSettings Settings;
    const std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
    bool Noticed = false;
};

}  // namespace

std::shared_ptr<void> HoldWhileOpening(const ConnectionStringValue& connection, Tracer* tracer) {
    auto hold = std::make_unique<OpeningHold>();
    std::map<std::string, std::string> directories;  // identity -> path, in identity order
    std::vector<ConnectionStringValue> stores;           // in PostgreSQL databases
    for (const ConnectionStringValue& store : StoreConnections(connection)) {
        if (IsSqliteFileProtocol(store.GetProtocol())) {
            std::string path = SqliteFileOf(store).Path;
            if (path.empty())
                continue;
            const size_t slash = path.rfind('/');
            path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            struct stat status {};
            if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
                directories.emplace(
                    std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino), path);
        } else if (IsPostgreSqlConnectionString(store.GetProtocol()) ||
                   IsRelPostgresConnectionString(store.GetProtocol())) {
            stores.push_back(store);
        }
    }
    OpeningWaiter waiter(tracer);
    for (const auto& [identity, path] : directories) {
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        hold->Directories.push_back(descriptor);
        waiter.Wait(u"directory '" + Common::FromUtf8(path) + u"'", [descriptor] {
            return ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 ||
                   (errno != EWOULDBLOCK && errno != EINTR);
        });
    }
    // Each database once, by its server's identity, and in the identities' order. A server
    // that refused the connection or stayed out of reach ends the opening here, after its
    // attempts, rather than make the store try them all again; any other failure leaves the
    // database unheld, and opening the store reports it.
    struct HeldDatabase {
        ConnectionStringValue Store;
        std::unique_ptr<DatabaseHold> Session;
    };
    std::map<std::string, HeldDatabase> databases;
    for (const ConnectionStringValue& store : stores) {
        std::unique_ptr<DatabaseHold> database;
        std::string identity;
        try {
            database = ConnectHold(store);
            identity = Data::PostgreSQL::RunningDatabaseIdentity(*database->Link);
            // A path that keeps no transaction, or no second session beside one that does,
            // cannot serve the store: its opening would fail half-way or wait for itself.
            const Common::String line = CheckHoldPath(*database, store.GetHiddenText(), identity);
            if (!line.empty())
                Common::ThrowError(Common::Error(ErrorPathCannotHold, line, COMMON_LINE_TAG));
            if (databases.count(identity) != 0 ||
                !TryAdvisoryLock(*database->Link, std::to_string(hold->Key)))
                continue;
        } catch (const Common::Error& error) {
            CMSDB::PostgreSQL::ConnectFailure failure;
            if (CMSDB::PostgreSQL::FindConnectFailure(error, failure) ||
                error.GetCode() == ErrorPathCannotHold)
                throw;
            TraceUnheld(tracer, u"opening's hold", store, error);
            continue;
        }
        databases.emplace(identity, HeldDatabase{store, std::move(database)});
    }
    for (auto& [identity, held] : databases) {
        const ConnectionStringValue& store = held.Store;
        std::unique_ptr<DatabaseHold>& database = held.Session;
        CMSDB::PostgreSQL::PGConnection& session = *database->Link;
        bool taken = true;
        waiter.Wait(u"database '" + store.GetHiddenText() + u"'", [&] {
            try {
                return TryAdvisoryLock(session, ToolKey(OpenLockObject));
            } catch (const Common::Error& error) {
                TraceUnheld(tracer, u"opening's hold", store, error);
                taken = false;
                return true;
            }
        });
        if (taken)
            hold->Databases.push_back(std::move(database));
    }
    return hold;
}


std::shared_ptr<void> HoldCopyTarget(const ConnectionStringValue& connection,
                                     Common::String& refusal, Tracer* tracer) {
    refusal.clear();
    auto hold = std::make_shared<TargetHold>();
    std::set<std::string> held;
    for (const ConnectionStringValue& store : StoreConnections(connection))
        if (!HoldStore(store, *hold, held, refusal, tracer))
            return nullptr;
    return hold;
}

namespace {

// The clock of the holds' checks: a thread that asks each held database's server whether its
// hold still holds, every interval (at least every 50 ms when a test sets none), whatever the
// run's other threads do. It waits under HeldTargetsLock, which it leaves only while it sleeps.
class HoldClock : public Common::NonCopyable {
public:
    HoldClock() : Thread([this] { Run(); }) {}
    ~HoldClock() {
        {
            const std::lock_guard<std::mutex> guard(HeldTargetsLock);
            Stopping = true;
        }
        Wake.notify_all();
        Thread.join();
    }

private:
    // A hold found lost is first left to the run's own road: the writers' next check, a link
    // that gives up on its server, the end of the run, each with its own line and bounds. When
    // the run still goes on one check's bound later (its threads wait on connections that froze
    // with the hold's, or for a lock), the clock ends the run's statements to the hold's
    // databases, so that the road wakes and tells the hold's line, and stops.
    void Run() {
        std::unique_lock<std::mutex> guard(HeldTargetsLock);
        std::optional<std::chrono::steady_clock::time_point> foundAt;
        TargetHold* found = nullptr;
        Common::String line;
        while (!Stopping) {
            const auto tick = std::chrono::milliseconds(std::max<uint32_t>(HoldCheckMs.load(), 50));
            if (Wake.wait_for(guard, tick, [this] { return Stopping; }))
                return;
            if (!foundAt) {
                for (TargetHold* hold : HeldTargets) {
                    line = hold->Check(false);
                    if (!line.empty()) {
                        foundAt = std::chrono::steady_clock::now();
                        found = hold;
                        break;
                    }
                }
            } else if (std::chrono::steady_clock::now() - *foundAt >=
                       std::chrono::milliseconds(HoldCheckBoundMs.load())) {
                if (HeldTargets.count(found) != 0)
                    found->EndStatements(line);
                return;
            }
        }
    }

    std::condition_variable Wake;
    bool Stopping = false;  // guarded by HeldTargetsLock
    std::thread Thread;
};

}  // namespace

std::shared_ptr<void> WatchCopyTargetHolds() { return std::make_shared<HoldClock>(); }

Common::String CheckCopyTargetHolds(bool now) {
    std::lock_guard<std::mutex> guard(HeldTargetsLock);
    for (TargetHold* hold : HeldTargets) {
        const Common::String lost = hold->Check(now);
        if (!lost.empty())
            return lost;
    }
    return Common::String();
}

bool TargetHoldEndedStatements() { return StatementsEnded.load(); }

bool IsTargetHoldLost(const Common::Error& error) {
    return !Common::FindOwnRecord(error, ErrorTargetHoldLost).IsSuccess();
}

void ThrowIfTargetHoldLost() {
    const Common::String lost = CheckCopyTargetHolds(false);
    if (!lost.empty())
        Common::ThrowError(Common::Error(ErrorTargetHoldLost, lost, COMMON_LINE_TAG));
}

namespace Detail {

void SetHoldCheckInterval(uint32_t milliseconds) { HoldCheckMs.store(milliseconds); }

void SetHoldCheckBound(uint32_t milliseconds) { HoldCheckBoundMs.store(milliseconds); }
void SetSecondSessionBound(uint32_t milliseconds) { SecondSessionBoundMs.store(milliseconds); }

OpeningWaitSettings GetOpeningWait() {
    std::lock_guard<std::mutex> hold(OpeningWaitLock);
    return OpeningWait;
}

void SetOpeningWait(const OpeningWaitSettings& settings) {
    std::lock_guard<std::mutex> hold(OpeningWaitLock);
    OpeningWait = settings;
}

void SetFileHoldSeam(std::function<void(const std::string& path)> seam) {
    std::lock_guard<std::mutex> hold(FileHoldSeamLock);
    FileHoldSeam = std::move(seam);
}

}  // namespace Detail

Common::String PoolerLine(const Common::String& location) {
    return Common::FormatPlaceholders(
        u"Database '{0}' reaches the server through a pooler that does not keep sessions; "
        u"connect directly or through a session pool.",
        location);
}

}  // namespace Dml::Migration