#pragma once
// The relational object store: a store type over one opened and configured database and the
// table schemas of its "schema" values. Each store transaction owns its own connection with one
// database transaction on it, chooses each object's table by the key's "Type" (a report's by
// the pattern's "Is"), refuses writes to read-only tables and changes of the primary key, and
// writes and reads objects together with their nested tables. The store type and its stores may
// be shared by threads; a transaction is used by one thread at a time.
#include "common/non_copyable.h"
#include "dml/api/object_store.h"
#include "dml/relational/table_schemas.h"

#include "por/unit/const_unit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Data {
class Database;
}

namespace Dml {
class DbConfiguration;
}

namespace Dml::Relational {

// Opens a store's database anew from its connection string, as a later run opening the store
// would, without running its scripts: a database of its own, whose connections share nothing
// with the writing store's (its idle sessions, their statements and session state).
using DatabaseOpening = std::function<std::unique_ptr<Data::Database>()>;

// Takes the database; shares the configuration for the store type's lifetime. reopen (none:
// the store's own database is read) opens the database KeptObjects::Check reads back afresh.
std::unique_ptr<ObjectStoreType> CreateRelationalObjectStoreType(
    std::unique_ptr<Data::Database> database, const ObjectTableSchemaMap& schemas,
    std::shared_ptr<DbConfiguration> configuration, DatabaseOpening reopen = {});

// Whether a store's CreateObject and UpdateObject prove each object they write by reading it
// back inside its transaction (on unless switched off): each value of the table's plain columns
// and each trait of its trait columns must come back as it was written (an object kept whole in
// "_raw_data_" as well, its columns beside it holding what was written of it), or the write
// fails with 0x01290021 naming the table, its class, the property or trait, the key and what
// came back. Commit proves the transaction's objects again before committing (a later write,
// trigger, rule or conflict clause may have removed or changed them), and that the database
// inserted, updated and deleted, in all its tables, exactly the rows the transaction's own
// statements meant to; otherwise it rolls back and fails with 0x01290021. Off only to measure
// its cost and to show what it catches; any thread.
void SetProvingWrites(bool on);

// The end state of a run's writes. While a KeptObjects lives, each relational store notes what
// its committed transactions kept: of each object they created or updated last, or left as
// stored (an update found it equal, LeaveAsStored) as its row holds it, its key and
// the SHA-256 of its image (what the reading back above compares, the store's own stamp and
// "Source" included; of an object kept whole, its raw data and its row's columns beside it),
// so that what is held per object stays a few bytes whatever the object
// holds; and the objects they deleted, which are no longer looked for. Check then reads each
// object noted back by its key, through the store's own look-up by key, a batch of keys a
// statement (its cost follows what the run wrote, not what the tables hold), afresh
// (ReadsBackAfresh): on a connection of the store's database opened anew from its connection
// string (of an SQLite store, of the file its path names then, even where another program has
// moved another file over the path since the store opened it), nothing taken from the writing
// store's sessions; and compares what comes back with what was noted: an object the look-up
// does not find (deleted, or its "_oid_" rewritten), that more than one row gives, whose row
// cannot be read or that differs (whatever changed it since its transaction's own proof: a later
// trigger or rule, another session, a truncation) is named in a line (its table, class, key and
// what came back, which differs from what was written), at most MaxNamedPerTable lines per table and one more telling how many
// others. A KeptObjects of every store (a target whose relational cores' triggers may reach its
// other cores) has stores of other kinds note and read back theirs too (KeptLedger), named the
// same way by class. A relational store also notes the key and row stamp of each object its
// reports read (a copy's source): a key one read gives twice, or a later read gives with another
// stamp, came from two rows, of which a copy keeps one; Check reads the table of such keys
// once, whole, and names each that more than one row gives (its table, class and key), judged
// by the key each row gives, as a reader gets it, not by its "_oid_". One scope at a time; stores may note from any thread, Check runs after the writes.
class KeptObjects : public Common::NonCopyable {
public:
    static constexpr size_t MaxNamedPerTable = 20;

    explicit KeptObjects(bool everyStore = false);
    ~KeptObjects();
    // The lines, and in failed the number of objects not kept; nothing while the check is
    // switched off (SetCheckingKeptObjects). A table that cannot be read is a line of its own,
    // every object noted in it counted as not kept.
    // progress, when given, is told after each table or batch read back how many of the
    // objects CountNoted counted have been read back so far.
    std::vector<std::string> Check(uint64_t& failed,
                                   const std::function<void(uint64_t)>& progress = {});
    // How many written objects Check would read back now: none while the check is switched off.
    uint64_t CountNoted();
    // Once the stores Check read back are closed: each SQLite file Check read objects back from
    // whose path names another file now (another program moved one over it, or removed it, as
    // the store closed it), or none, is named in a line, its objects in failed as not known to
    // be kept. Asked while the run still holds a descriptor of each file it wrote (a copy's
    // hold), so that an inode compared is not one used again.
    std::vector<std::string> CheckClosed(uint64_t& failed);
    // One line for each table written into (noted on its first write) that has no index leading
    // with "_oid_", which the store finds each object by: each of its reads by key read the whole
    // table.
    std::vector<std::string> FindUnindexedTables();
    // Whether a KeptObjects of every store lives: only then do stores of other kinds note.
    static bool NotesEveryStore();
    // Whether a Check is reading back now (every write of the run before it has ended); any
    // thread, a signal handler's included.
    static bool IsReadingBack();
};

// What a reading back at the end found not kept, in lines: those of one group (a table, or a
// class of a store of another kind), which the first of them opens, at most
// KeptObjects::MaxNamedPerTable and one more telling how many others. One thread.
class KeptReport : public Common::NonCopyable {
public:
    // progress: told the objects read back so far after each Read.
    explicit KeptReport(std::function<void(uint64_t)> progress = {})
        : Progress(std::move(progress)) {}
    // objects more of the group have been read back, whatever was found of them.
    void Read(uint64_t objects);
    // An object not kept: the error names it. group opens the group's closing lines ("Table 'x'
    // of class 'y'").
    void NotKept(const std::string& group, const Common::Error& error);
    // count objects of the group whose reading back failed for cause: not known to be kept.
    void Unreadable(const std::string& group, const Common::Error& cause, uint64_t count);
    // An object a report of the copy read from more than one row of its table (the error names
    // it): the copy gave back one of them. Such lines make groups of their own.
    void ReadTwice(const std::string& group, const Common::Error& error);
    // The lines, group by group; failed: the objects not kept or not known to be.
    std::vector<std::string> End(uint64_t& failed);

private:
    struct Group {
        std::string Name;
        std::vector<std::string> Lines;
        // Objects not kept, or (Read) read from more than one row.
        uint64_t NotKept = 0;
        bool Read = false;
    };
    Group& Find(const std::string& group, bool read);

    std::vector<Group> Groups;
    uint64_t Failed = 0;
    std::function<void(uint64_t)> Progress;
    uint64_t Done = 0;
};

// The ledger of a store of another kind than this one (a tuple-backed store): while
// KeptObjects::NotesEveryStore, the store notes in it what its committed transactions kept, and
// KeptObjects::Check has it read that back after the writes. Stores register their ledger with
// AddKeptLedger, which holds it weakly; a ledger locks what its stores note from any thread.
class KeptLedger : public Common::NonCopyable {
public:
    virtual ~KeptLedger() = default;
    // Reads back every object noted, in batches whose cost does not grow with the store, and
    // names in the report each one missing or changed, by its class.
    virtual void ReadBack(KeptReport& report) = 0;
    // How many objects ReadBack looks for.
    virtual uint64_t CountNoted() = 0;
    // Forgets what was noted (a KeptObjects begins or ends).
    virtual void Forget() = 0;
};

void AddKeptLedger(const std::shared_ptr<KeptLedger>& ledger);

// The database a store's reading back at the end reads through, a relational store's or a
// store's of another kind (a KeptLedger's), made when the store's database has opened. Of an
// SQLite file (sqliteFile: the database is one), one that reads the file its path names when the
// reading runs: a store's own database hands out pooled connections, which keep the file they
// opened even when another program has since moved another file over the path (a snapshot of
// it) or removed it, so they would read back what no longer is at the path. Where the path
// still names the file the store opened, its connections are the store's own (its "-wal" and
// "-shm" removed, the writes not yet in the file are in the log they hold); where it names
// another, a new connection opens that one, with what withFunctions adds to a database (none
// when empty); a file no longer there is not made anew: the reading cannot open it and names
// what it holds. Of any other database, the store's own.
using DatabaseWrap = std::unique_ptr<Data::Database> (*)(std::unique_ptr<Data::Database>);
std::shared_ptr<Data::Database> ReadBackDatabase(const std::shared_ptr<Data::Database>& database,
                                                 bool sqliteFile,
                                                 DatabaseWrap withFunctions = nullptr);

namespace Detail {
// Runs at the start of each KeptObjects::Check, its reading back under way (tests only; none:
// nothing runs).
void SetReadingBackSeam(std::function<void()> seam);
}  // namespace Detail

// Whether KeptObjects::Check reads back at all (on unless switched off): off only to show what
// it catches; any thread.
void SetCheckingKeptObjects(bool on);

// Whether the reading back at the end reads each store afresh (on unless switched off), as a
// later run opening it would: a relational store on a database opened anew from its connection
// string (CreateRelationalObjectStoreType's reopen), a store of another kind (a KeptLedger's) on
// a new connection, its subjects and predicates loaded anew from its own tables; nothing taken
// from the memory of the store that wrote (the sessions it left idle, the dictionary it loaded,
// which another session may have changed since). Off only to show what it catches; any thread.
void SetReadingBackAfresh(bool on);
bool ReadsBackAfresh();

// The property paths of the object that a write into its table does not keep, ascending: each
// property the table maps neither at its own path nor at a parent's (a composite that a column
// keeps whole counts as kept), an unmapped empty composite by its own path, and each property
// FindMiskindedProperties names. Nothing when the table's blob pattern matches the object,
// whose whole image then goes into "_raw_data_". Of the traits, "^Is" when the object has more
// than one type (a row gives back one), and every other trait a row does not give back, of the
// object ("^Owner") or of a property a plain column keeps or a composite holds (".S^Unit"): the
// object keeps its table's type and its trait columns, the key its type and key marks. The
// table is chosen as a write chooses it.
std::vector<std::string> FindUnkeptProperties(const ObjectTableSchemaMap& schemas,
                                              const Por::ConstUnit& object);

// The paths, ascending, of the object's properties that a plain column of its table maps but
// whose value is not of the column's kind (a text or a QWord under a DWord mapping, a Nil, a
// composite), or a value no column of the core keeps (a NaN or -0.0 in "rel-sqlite",
// CoreKeepsDouble): the column would refuse the value or give back another one, so the write
// fails or changes it while they are there. Nothing when the table's blob pattern matches the object.
std::vector<std::string> FindMiskindedProperties(const ObjectTableSchemaMap& schemas,
                                                 const Por::ConstUnit& object);

}  // namespace Dml::Relational
