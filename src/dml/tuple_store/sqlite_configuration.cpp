#include "dml/tuple_store/sqlite_configuration.h"

#include "common/trace.h"
#include "db/data_connection.h"
#include "db/delegating.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_database.h"
#include "db/sqlite/sqlite_existing_file.h"
#include "db/sqlite/sqlite_facade.h"
#include "dml/tuple_store/builtin_predicates.h"
#include "dml/tuple_store/murmur_hash.h"
#include "dml/tuple_store/service_database.h"
#include "dml/tuples/store_names.h"
#include "file/directory_tree.h"
#include "file/posix_dir.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace Dml {
namespace SqliteSchema {
namespace {

// Turns a returned error into a thrown one, so that a failed query or commit inside
// AsOneTransaction reaches its catch block and is rolled back.
void ThrowIfFailed(const Common::Error& result) {
    if (!result.IsSuccess())
        Common::ThrowError(result);
}

// Runs the steps as one transaction. Any failure rolls it back before the error goes on: the
// connection may return to the pool, and a pooled connection must never stay inside a
// transaction (nor keep a half-built schema). The transaction takes the write lock at once
// (IMMEDIATE), so another process's writer is waited out through the connection's busy
// timeout; a deferred one that read first would fail at once when it came to write.
template <typename Steps>
void AsOneTransaction(Data::Connection& connection, const Steps& steps) {
    // SQLite refuses a BEGIN inside an open transaction, so neither the caller nor the steps may
    // have one of their own. The statement stands before the try because there is nothing to roll
    // back when it fails.
    ExecuteSql(connection, "BEGIN IMMEDIATE TRANSACTION;");
    try {
        steps();
        // The commit is inside the try as well: a commit that fails with a busy error leaves the
        // transaction open, and the catch block then ends it.
        ThrowIfFailed(connection.Commit());
    } catch (...) {
        // A failed rollback is only traced, so the caller sees the error that caused it and not
        // the one that followed.
        const Common::Error rollback = connection.Rollback();
        if (!rollback.IsSuccess())
            Common::TraceError(1, rollback);
        throw;
    }
}

// Holds the first column of the last row delivered, and 0 when no row came. Its queries here each
// yield exactly one row.
class FirstNumber final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override { Value = record.GetInt64(0); }
    int64_t Value = 0;
};

// Pairs of view name and tuple table. The names carry no prefix, so the views can serve only the
// store whose tables have none.
const char* const HumanViews[][2] = {
    {"HumanTuple", "NormTuple"},
    {"HumanNumericTuple", "NumericTuple"},
    {"HumanStringTuple", "StringTuple"},
};

}  // namespace
}  // namespace SqliteSchema

using SqliteSchema::AsOneTransaction;

std::string SynchronousModeToString(SyncMode mode) {
    switch (mode) {
        case 0: return "OFF";
        case 1: return "NORMAL";
        case 2: return "FULL";
        case 3: return "EXTRA";
        default: break;
    }
    throw Common::Error(0x00FC003B,
                        Common::FromUtf8("Unexpected value for enumeration SyncMode: " +
                                         std::to_string(mode) + "."),
                        COMMON_LINE_TAG);
}

// Key is unique and the inserts are OR IGNORE, so rows already in the file win: opening a file
// labelled with one version under a configuration with another leaves the first label in place.
void CreateSqliteInfoTable(Data::Connection& connection, const std::string& protocol,
                           uint32_t version) {
    AsOneTransaction(connection, [&] {
        // A file that holds a store's tuple tables but no "Info" table says its layout by its
        // tables alone, not which of the layout's two words made it (both keep their objects in
        // the same tables): labelled with the word it is opened under now, it would refuse the
        // other one from then on. It gets no label, so its tables keep telling it apart.
        SqliteSchema::FirstNumber unlabelled;
        // Yields 1 only when the service table is missing and a store's table is present. It has
        // to run before the CREATE below, after which the first half could no longer be true. The
        // leading '%' finds tables under whatever prefix; a new, empty file yields 0 and is
        // labelled.
        SqliteSchema::ThrowIfFailed(
            connection
                .CreateCommand("SELECT NOT EXISTS(SELECT 1 FROM sqlite_master WHERE type = "
                               "'table' AND name = '" +
                               InfoTable +
                               "') AND EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' "
                               "AND (name LIKE '%BusinessObjects' OR name LIKE '%NumericTuple'))")
                ->Execute(unlabelled));
        ExecuteSql(connection, "CREATE TABLE IF NOT EXISTS " + InfoTable +
                                   "(Key TEXT UNIQUE NOT NULL, Value TEXT NOT NULL);");
        if (unlabelled.Value == 0) {
            ExecuteSql(connection, "INSERT OR IGNORE INTO " + InfoTable +
                                       " VALUES('version',  '" + std::to_string(version) + "');");
            ExecuteSql(connection, "INSERT OR IGNORE INTO " + InfoTable +
                                       " VALUES('protocol',  '" + QuoteSqlText(protocol) + "');");
        }
        // Written for unlabelled files too. '0' says the clean-up of obscured tuples is still due;
        // SqliteV1Configuration::CreateSchema reads the row and sets it to '1'.
        ExecuteSql(connection, "INSERT OR IGNORE INTO " + InfoTable +
                                   " VALUES('personal_filter_applied', '0');");
    });
}

// Adds the built-in predicates that the store's table lacks and keeps those already there. The
// list goes through BuiltinIndexedPredicate, which has no prefix and is refilled on each call, so
// it always reflects the list of the running program.
void CreateSqliteIndexedPredicateTable(Data::Connection& connection, const std::string& prefix) {
    AsOneTransaction(connection, [&] {
        ExecuteSql(connection, "CREATE TABLE IF NOT EXISTS " + prefix +
                                   "IndexedPredicate (Predicate nvarchar(250) UNIQUE ON CONFLICT "
                                   "IGNORE);");
        // An error here is passed over, but if the table is still there the plain CREATE that
        // follows fails and the whole script is rolled back.
        ExecuteSqlIgnoringErrors(connection, "DROP TABLE IF EXISTS BuiltinIndexedPredicate");
        ExecuteSql(connection, "CREATE TABLE BuiltinIndexedPredicate (Predicate nvarchar(250))");
        // The false goes with a table that has no ID column; CreateSqliteV2TupleTables passes true
        // for its table, which has one.
        InsertBuiltinPredicates(connection, "BuiltinIndexedPredicate", false);
        ExecuteSql(connection, "INSERT INTO " + prefix +
                                   "IndexedPredicate SELECT Predicate FROM BuiltinIndexedPredicate "
                                   "WHERE Predicate NOT IN (SELECT Predicate FROM " +
                                   prefix + "IndexedPredicate);");
    });
}

namespace SqliteSchema {
namespace {

// The tables and indexes of a v2 store in the order the schema script creates them. An index
// marked late has keys that a copy's rows reach in random order (values, predicates, subject
// GUIDs): maintained row by row it takes new entries on most of its pages at every commit. The
// indexes that lead with the subject id (ids grow as objects arrive) only ever grow at their end,
// and the reads of a store go through them.
struct SchemaStatement {
    std::string Sql;
    bool Index = false;
    bool Late = false;
};

// The single source of the v2 layout: CreateSqliteV2TupleTables and CreateSqliteV2Indexes both
// filter this list, so an index built later has the same definition as one built at once. Each
// statement has IF NOT EXISTS and can run again. An index must stay behind its table in the list.
// The prefix is put into the names unquoted, so it must be valid as the start of an identifier.
std::vector<SchemaStatement> V2TableStatements(const std::string& p) {
    auto table = [](std::string sql) { return SchemaStatement{std::move(sql), false, false}; };
    auto index = [](std::string sql, bool late) {
        return SchemaStatement{"CREATE INDEX IF NOT EXISTS " + std::move(sql), true, late};
    };
    return {
        table("CREATE TABLE IF NOT EXISTS " + p +
              "NumericTuple(Subject INTEGER, Predicate INTEGER, Value INTEGER, ValueType tinyint);"),
        index(p + "NumericTupleSPO ON " + p + "NumericTuple (Subject, Predicate, ValueType, Value)",
              false),
        index(p + "NumericTuplePOS ON " + p + "NumericTuple (Predicate, ValueType, Value, Subject)",
              true),
        index(p + "NumericTupleOPS ON " + p + "NumericTuple (Value, ValueType, Predicate, Subject)",
              true),
        table("CREATE TABLE IF NOT EXISTS " + p +
              "StringTuple(Subject INTEGER, Predicate INTEGER, Value nvarchar(250), ValueType "
              "tinyint);"),
        index(p + "StringTupleSPO ON " + p + "StringTuple (Subject, Predicate, ValueType, Value)",
              false),
        index(p + "StringTuplePOS ON " + p + "StringTuple (Predicate, ValueType, Value, Subject)",
              true),
        table("CREATE TABLE IF NOT EXISTS " + p +
              "Predicate(id INTEGER PRIMARY KEY, value nvarchar(250));"),
        index(p + "PredicateVI ON " + p + "Predicate(value, id);", false),
        index(p + "PredicateIV ON " + p + "Predicate(id, value);", false),
        table("CREATE TABLE IF NOT EXISTS " + p +
              "Subject(id INTEGER PRIMARY KEY, value nvarchar(40));"),
        index(p + "SubjectVI ON " + p + "Subject(value, id);", true),
        index(p + "SubjectIV ON " + p + "Subject(id, value);", false),
        table("CREATE TABLE IF NOT EXISTS " + p +
              "NormTuple(Subject INTEGER, Predicate INTEGER, Value nvarchar(250), ValueType "
              "tinyint)"),
        index(p + "NormTupleSP ON " + p + "NormTuple(Subject, Predicate)", false),
        index(p + "NormTupleP ON " + p + "NormTuple(Predicate)", true),
    };
}

// The number of DeferredIndexesForNewFiles objects alive on this thread. A count lets scopes nest:
// with two open it is 2, and after the inner one ends the remaining 1 still defers. Openings on
// other threads are not affected.
thread_local int IndexDeferrals = 0;

}  // namespace
}  // namespace SqliteSchema

// The prefixes of the stores whose late indexes wait, shared by the configuration that records
// them and the database wrapper that builds them at its end.
class DeferredV2Indexes {
public:
    // Creating the schema of the same store again adds nothing, so its indexes are asked for once.
    void Add(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(Mutex);
        if (std::find(Prefixes.begin(), Prefixes.end(), prefix) == Prefixes.end())
            Prefixes.push_back(prefix);
    }

    // Takes the list out under the lock and works on its own copy, so the mutex is not held while
    // indexes are built. A second call finds an empty list and does nothing; prefixes taken by a
    // call that fails are not put back.
    void Build(Data::Database& database) {
        std::vector<std::string> prefixes;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            prefixes.swap(Prefixes);
        }
        // Without a waiting store no connection is opened at all.
        if (prefixes.empty())
            return;
        std::unique_ptr<Data::Connection> connection = database.Connect();
        CreateSqliteV2Indexes(*connection, prefixes);
    }

private:
    std::mutex Mutex;
    std::vector<std::string> Prefixes;
};

namespace SqliteSchema {
namespace {

// The outermost layer of a v2 database whose file was new: when it is destroyed (the store is
// closed, whether or not its work succeeded) the late indexes are built before the layers below
// go. A failure is traced; the next opening of the file creates what is missing.
class DeferredIndexDatabase final : public Data::DelegatingDatabase {
public:
    DeferredIndexDatabase(std::unique_ptr<Data::Database> owned,
                          std::shared_ptr<DeferredV2Indexes> deferred)
        : DelegatingDatabase(std::move(owned)), Deferred(std::move(deferred)) {}

    // Runs while the base class still owns the inner database, which is what makes connecting
    // possible here. The errors are caught because an exception leaving a destructor would
    // terminate the program.
    ~DeferredIndexDatabase() override {
        try {
            Deferred->Build(GetInner());
        } catch (const Common::Error& error) {
            Common::TraceError(1, error);
        } catch (const std::exception& error) {
            Common::TraceError(1, Common::Error(0x00FC0001, Common::FromUtf8(error.what()),
                                                COMMON_LINE_TAG));
        }
    }

private:
    std::shared_ptr<DeferredV2Indexes> Deferred;
};

// sqlite_master has a row for each table, index, view and trigger, so a count of 0 means a new or
// empty file. The answer is useful only before the first CREATE of an opening.
bool HasNoSchema(Data::Connection& connection) {
    FirstNumber count;
    ThrowIfFailed(connection.CreateCommand("SELECT COUNT(*) FROM sqlite_master;")->Execute(count));
    return count.Value == 0;
}

}  // namespace
}  // namespace SqliteSchema

DeferredIndexesForNewFiles::DeferredIndexesForNewFiles() {
    ++SqliteSchema::IndexDeferrals;
}

// The counter is thread-local, so the object must be destroyed on the thread that built it;
// elsewhere the decrement would hit another thread's count.
DeferredIndexesForNewFiles::~DeferredIndexesForNewFiles() {
    --SqliteSchema::IndexDeferrals;
}

// Creates a store's tables and seeds its predicates in one transaction, so a failure leaves no
// partial store. With withoutLateIndexes set, the caller has to see that CreateSqliteV2Indexes
// runs for this prefix later.
void CreateSqliteV2TupleTables(Data::Connection& connection, const V2TableNames& names,
                               bool withoutLateIndexes) {
    const std::string& p = names.Prefix;
    AsOneTransaction(connection, [&] {
        for (const SqliteSchema::SchemaStatement& statement : SqliteSchema::V2TableStatements(p))
            if (!(withoutLateIndexes && statement.Late))
                ExecuteSql(connection, statement.Sql);
        ExecuteSqlIgnoringErrors(connection, "DROP TABLE IF EXISTS BuiltinPredicate");
        // The column order matters: the rows are copied with SELECT * into the predicate table, so
        // ID must line up with id and Predicate with value.
        ExecuteSql(connection, "CREATE TABLE BuiltinPredicate (ID INTEGER, Predicate nvarchar(250))");
        InsertBuiltinPredicates(connection, "BuiltinPredicate", true);
        // The built-in paths become predicates 1 to 41 only in an empty predicate table.
        ExecuteSql(connection, "INSERT INTO " + p +
                                   "Predicate SELECT * FROM BuiltinPredicate WHERE NOT EXISTS "
                                   "(SELECT 1 FROM " +
                                   p + "Predicate)");
        // True for the store whose table names have no prefix. The views join the unprefixed
        // Subject and Predicate tables, so for a prefixed store they would show the wrong names or
        // none.
        if (names.IndexedTuple == "IndexedTuple") {
            for (const auto& view : SqliteSchema::HumanViews)
                ExecuteSql(connection,
                           std::string("CREATE VIEW IF NOT EXISTS ") + view[0] +
                               " AS Select s.Value as Subject, p.Value as Predicate, t.Value as "
                               "Value, t.ValueType as ValueType FROM " +
                               view[1] +
                               " t, Subject s, Predicate p WHERE s.id = t.Subject and p.id = "
                               "t.Predicate");
        }
        // The same statement as in CreateSqliteIndexedPredicateTable; whichever runs second
        // changes nothing. The conflict clause makes inserting a predicate that is already listed
        // a silent no-op.
        ExecuteSql(connection, "CREATE TABLE IF NOT EXISTS " + p +
                                   "IndexedPredicate (Predicate nvarchar(250) UNIQUE ON CONFLICT "
                                   "IGNORE);");
        ExecuteSql(connection, "CREATE TABLE IF NOT EXISTS " + p +
                                   "OrderedPredicate (Predicate nvarchar(250) UNIQUE ON CONFLICT "
                                   "IGNORE);");
    });
}

// Goes through all index statements and not just the late ones; those that exist already are
// skipped by IF NOT EXISTS. The tables of each prefix must exist. All prefixes share one
// transaction, so a failure for one store undoes the indexes of the others too.
void CreateSqliteV2Indexes(Data::Connection& connection, const std::vector<std::string>& prefixes) {
    AsOneTransaction(connection, [&] {
        for (const std::string& prefix : prefixes)
            for (const SqliteSchema::SchemaStatement& statement :
                 SqliteSchema::V2TableStatements(prefix))
                if (statement.Index)
                    ExecuteSql(connection, statement.Sql);
    });
}

// Where a path has an "^Obscured" twin, the plain path's rows go first and the twin's after them;
// in the other order the subquery would find no twins. For 'Name^Obscured' the length is 13, so
// SUBSTR(Predicate, 0, 5) covers positions 0 to 4; position 0 holds no character, which leaves
// 'Name'. The match is by path alone, so the rows of all subjects with that path are deleted.
void RemoveObscuredTuples(Data::Connection& connection, const V1TableNames& names) {
    const std::string& t = names.BusinessObjects;
    // SUBSTR from 0 yields LENGTH - 9 characters: the path without its "^Obscured".
    const std::string statements[] = {
        "DELETE FROM " + t +
            " WHERE Predicate IN (SELECT DISTINCT SUBSTR(Predicate, 0, LENGTH(Predicate) - 8) "
            "FROM " +
            t + " WHERE Predicate LIKE '%^Obscured');",
        "DELETE FROM " + t + " WHERE Predicate LIKE '%^Obscured';",
    };
    for (const std::string& sql : statements) {
        try {
            ExecuteSql(connection, sql);
        } catch (const Common::Error& error) {
            Common::TraceError(1, error);
            // Stopping after a failed first delete keeps the twin rows, which are the only sign of
            // which paths were meant.
            return;
        }
    }
}

void SqliteV1Configuration::CreateSchema(Data::Connection& connection, const V1TableNames& names) {
    // Only the tables and indexes are in this transaction. The clean-up below comes after its
    // commit, so a failing delete cannot undo the schema.
    AsOneTransaction(connection, [&] {
        ExecuteSql(connection, "CREATE TABLE IF NOT EXISTS " + names.BusinessObjects +
                                   " ( Subject nvarchar(50), Predicate nvarchar(250), Value "
                                   "nvarchar(250), ValueType tinyint, Type tinyint)");
        ExecuteSql(connection, "CREATE INDEX IF NOT EXISTS " + names.TupleSPOIndex + " ON " +
                                   names.BusinessObjects + "(Subject, Predicate, ValueType, Value)");
        ExecuteSql(connection, "CREATE INDEX IF NOT EXISTS " + names.TuplePOSIndex + " ON " +
                                   names.BusinessObjects + "(Predicate, ValueType, Value, Subject)");
        ExecuteSql(connection, "CREATE TABLE IF NOT EXISTS " + names.BusinessObjectImage +
                                   " ( ObjectID uniqueidentifier NOT NULL, ObjectImage image)");
        ExecuteSql(connection, "CREATE INDEX IF NOT EXISTS " + names.ImageIndex + " ON " +
                                   names.BusinessObjectImage + "(ObjectID)");
    });
    // Once per file, whatever the prefix: the flag lives in the shared service table. A failed
    // delete is traced by the clean-up and not tried again.
    if (ReadInfoValue(connection, "personal_filter_applied") != "1") {
        RemoveObscuredTuples(connection, names);
        WriteInfoValue(connection, "personal_filter_applied", "1");
    }
}

void SqliteV1Configuration::Configure(Data::Connection& connection) {
    // SQLite keeps this setting per connection, and LIKE ignores the case of ASCII letters without
    // it. The '%^Obscured' patterns of the clean-up match exactly because of it.
    ExecuteSql(connection, "PRAGMA case_sensitive_like=1;");
    ExecuteSql(connection, "PRAGMA page_size = 4096;");
    ExecuteSql(connection, "PRAGMA journal_mode=WAL;");
}

void SqliteV1Configuration::CreateSchema(Data::Connection& connection,
                                         const TupleStoreNames& names) {
    CreateSchema(connection, names.GetV1Names());
}

void DBInfoConfiguration::CreateCommonSchema(Data::Connection& connection) {
    CreateSqliteInfoTable(connection, GetProtocolName(), GetVersion());
}

void FilteredSqliteV1Configuration::CreateCommonSchema(Data::Connection& connection) {
    // Made before the service table, yet a new file still gets its label: the check in
    // CreateSqliteInfoTable looks for names ending in BusinessObjects or NumericTuple, and this
    // table has neither.
    CreateSqliteIndexedPredicateTable(connection, "");
    SqliteV1Configuration::CreateCommonSchema(connection);
}

// A RESTART checkpoint calls the busy handler while it waits for other readers and writers. With
// the handler removed it does what it can and returns at once, and SQLite reports a blocked
// checkpoint in the result row instead of as an error.
void RestartCheckpointWithoutWaiting(Data::Connection& connection) {
    auto* handle = static_cast<sqlite3*>(connection.GetNativeHandle());
    sqlite3_busy_handler(handle, nullptr, nullptr);
    try {
        ExecuteSql(connection, "PRAGMA wal_checkpoint(RESTART);");
    } catch (...) {
        // The handler is put back on both ways out. Without it a later BEGIN IMMEDIATE on this
        // connection would fail at once whenever another writer is active.
        Data::Sqlite::WaitForLocks(handle);
        throw;
    }
    Data::Sqlite::WaitForLocks(handle);
}

// WAL mode is stored in the file, but the LIKE, autocheckpoint and synchronous settings belong to
// the connection, so this must run on each new connection and not once per file.
void SqliteConfiguration::Configure(Data::Connection& connection) {
    ExecuteSql(connection, "PRAGMA case_sensitive_like = 1;");
    ExecuteSql(connection, "PRAGMA page_size = 4096;");
    ExecuteSql(connection, "PRAGMA journal_mode = WAL;");
    // Counted in pages: with 4096-byte pages the log reaches about 20 MB (5000 * 4096 = 20,480,000
    // bytes) before a commit triggers a checkpoint.
    ExecuteSql(connection, "PRAGMA wal_autocheckpoint = 5000;");
    RestartCheckpointWithoutWaiting(connection);
    ExecuteSql(connection, "PRAGMA synchronous = " + SynchronousModeToString(Mode) + ";");
}

void SqliteConfiguration::CreateCommonSchema(Data::Connection& connection) {
    // Decided before the base class creates the service table, after which the file would no
    // longer look new. Assigning null in the other case clears what an earlier opening with the
    // same configuration left behind. CreateSchema and WrapDatabase both go by this choice.
    Deferred = SqliteSchema::IndexDeferrals > 0 && SqliteSchema::HasNoSchema(connection)
                   ? std::make_shared<DeferredV2Indexes>()
                   : nullptr;
    DefaultConfiguration::CreateCommonSchema(connection);
}

void SqliteConfiguration::CreateSchema(Data::Connection& connection,
                                       const TupleStoreNames& names) {
    CreateSqliteV2TupleTables(connection, names.GetV2Names(), Deferred != nullptr);
    // Recorded only after the tables are committed: a failed creation throws before this point, so
    // Build does not meet a prefix without tables.
    if (Deferred)
        Deferred->Add(names.GetPrefix());
    CreateSqliteIndexedPredicateTable(connection, names.GetPrefix());
}

// Layers from the inside out: the analyzing database, the SQL functions, and for a new file the
// deferred index builder. That one must be outermost so that it is destroyed first and can still
// connect through the others. It shares the list with this configuration, so stores created after
// the wrapping are picked up too.
std::unique_ptr<Data::Database> SqliteConfiguration::WrapDatabase(
    std::unique_ptr<Data::Database> database) {
    auto extensions = WithTupleFunctions(
        std::make_unique<Data::Sqlite::AnalyzingDatabase>(std::move(database)));
    if (!Deferred)
        return extensions;
    return std::make_unique<SqliteSchema::DeferredIndexDatabase>(std::move(extensions), Deferred);
}

void LargeSqliteDbConfiguration::Configure(Data::Connection& connection) {
    SqliteConfiguration::Configure(connection);
    // A positive cache size counts pages, so with 4096-byte pages each connection may hold up to
    // about 4 GB (4,096,000,000 bytes).
    ExecuteSql(connection, "PRAGMA cache_size = 1000000;");
}

std::unique_ptr<Data::Database> WithTupleFunctions(std::unique_ptr<Data::Database> database) {
    auto extensions = std::make_unique<Data::Sqlite::ExtensionsCollection>(std::move(database));
    // SQLite knows SQL functions per connection and stores nothing about them in the file, so the
    // function is attached to the database wrapper that connections come from.
    extensions->AddFunction("murmur", &MurmurSqlFunction);
    return extensions;
}

std::unique_ptr<Data::Database> OpenSqliteDatabase(const Common::String& path) {
    return std::make_unique<Data::Sqlite::Database>(path, true);
}

// Does nothing when no schema was recorded for this handle. Otherwise it reads the schema rows
// again and throws ErrorChangedSinceJudged if they differ, or if they cannot be read.
void CompareWithJudgedSchema(Data::Connection& connection) {
    auto* handle = static_cast<sqlite3*>(connection.GetNativeHandle());
    const std::optional<std::vector<std::string>> judged = Data::Sqlite::TakeJudgedSchema(handle);
    if (!judged)
        return;
    // The write lock keeps other programs from changing the schema during the read. Nothing is
    // written, so the transaction ends in a rollback.
    ExecuteSql(connection, "BEGIN IMMEDIATE TRANSACTION;");
    std::vector<std::string> found;
    // The outcome is kept and judged only after the rollback, so the connection is not left inside
    // the transaction when the error is thrown.
    const bool read = Data::Sqlite::ReadJudgedRows(handle, found);
    const Common::Error rollback = connection.Rollback();
    if (!rollback.IsSuccess())
        Common::ThrowError(rollback);
    if (read && found == *judged)
        return;
    const char* name = sqlite3_db_filename(handle, "main");
    throw Common::Error(
        ErrorChangedSinceJudged,
        Common::FromUtf8("Target database '" + std::string(name ? name : "") +
                         "' was changed by another program after it was checked, so nothing "
                         "was written to it. A copy writes only into a new or empty file or "
                         "into a store of its own; run again once that program is done with it."),
        COMMON_LINE_TAG);
}

// Takes over the database and returns it wrapped. The first connection comes from the plain
// database, which does not run Configure by itself, so the steps are called by hand here; later
// connections get Configure from the service database.
std::unique_ptr<Data::Database> ConfigureSqliteDatabase(
    std::unique_ptr<Data::Database> database,
    const std::shared_ptr<DbConfiguration>& configuration) {
    if (!configuration)
        throw Common::MakeTraceLevelError(
            0x00FC0001, u"DML: A database configuration is required to open the database.", 1,
            COMMON_LINE_TAG);
    {
        std::unique_ptr<Data::Connection> connection = database->Connect();
        // Must come first: Configure already writes to the file when it switches the journal mode,
        // and a file that has changed is to be left untouched.
        CompareWithJudgedSchema(*connection);
        configuration->Configure(*connection);
        configuration->CreateCommonSchema(*connection);
        // Closed before the database moves into the wrappers, so the set-up connection never
        // enters the cache.
        connection->Close();
    }
    return configuration->WrapDatabase(CreateServiceDatabase(std::move(database), configuration));
}

// SQLite creates a missing file but not missing directories, so the directory tree above the file
// is made before the database is opened.
std::unique_ptr<Data::Database> OpenConfiguredSqliteDatabase(
    const Common::String& path, const std::shared_ptr<DbConfiguration>& configuration) {
    {
        std::unique_ptr<rio_dir> working(CreatePosixDir());
        const char16_t* rest = path.c_str();
        std::unique_ptr<rio_dir> parent(working->OpenParentDir(&rest));
        // Looked at before the null check, so the directory's own error is thrown where there is
        // one and the general message is left for the case without.
        if (working->Bad())
            Common::ThrowError(working->TakeLastError());
        if (!parent)
            throw Common::MakeTraceLevelError(0x00FC0001,
                                              u"DML: The directory of the database file could "
                                              u"not be opened.",
                                              1, COMMON_LINE_TAG);
        const Common::Error created = CreateDirectoryTree(parent.get(), nullptr);
        if (!created.IsSuccess())
            Common::ThrowError(created);
    }
    return ConfigureSqliteDatabase(OpenSqliteDatabase(path), configuration);
}

}  // namespace Dml
