#include "dml/store/db_object_store.h"

#include "common/format.h"
#include "common/guid.h"
#include "common/mutex.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "db/command_delegate.h"
#include "db/data_connection.h"
#include "dml/api/errors.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "dml/api/raw_sql_query.h"
#include "dml/api/report_specification.h"
#include "dml/api/store_helpers.h"
#include "dml/relational/record_to_unit.h"
#include "dml/relational/relational_errors.h"
#include "dml/relational/relational_store.h"
#include "dml/store/tuple_ledger.h"
#include "dml/tuple_store/db_configuration.h"
#include "dml/tuple_store/pg_tuple_store.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "dml/tuple_store/sqlite_tuple_store.h"
#include "dml/tuple_store/tuple_store.h"
#include "dml/tuples/flat_tuple.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/predicate.h"
#include "dml/tuples/predicate_dictionary.h"
#include "dml/tuples/registry_changes.h"
#include "dml/tuples/store_names.h"
#include "dml/tuples/tuple_diff.h"
#include "dml/tuples/tuple_generation.h"
#include "dml/tuples/tuple_traveller.h"
#include "por/unit/const_unit.h"
#include "por/diff/diff_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/view_decorator.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace Dml {
namespace {

// Keeps the first object the traveller rebuilds and stops it.
class UnitAssignment final : public Por::ItemProcessor<Por::Unit> {
public:
    explicit UnitAssignment(Por::Unit& target) : Target(target) {}
    bool Process(Por::Unit& unit) override {
        Target = unit;
        return true;
    }

private:
    Por::Unit& Target;
};

// Hands every rebuilt object to the consumer and remembers whether the consumer threw, so that
// its exception passes on while the tuple store's own failures are returned.
class UnitReporting final : public Por::ItemProcessor<Por::Unit> {
public:
    explicit UnitReporting(ObjectConsumer& consumer) : Consumer(consumer) {}
    bool Process(Por::Unit& unit) override {
        try {
            Consumer.OnBuiltObject(unit);
        } catch (...) {
            ConsumerThrew = true;
            throw;
        }
        return false;
    }
    bool ConsumerThrew = false;

private:
    ObjectConsumer& Consumer;
};

// Takes, subject by subject, the digest of the rows a read delivers as the store holds them
// (Por::Flat::StoredTuplesDigest, one for every subject, whose buffers are kept from one to the
// next), without rebuilding their objects. A subject whose rows could not all be delivered, or
// came apart, has none.
class RowDigests final : public Por::Flat::TupleProcessor, private Por::Flat::NullTupleVisitor {
public:
    bool Process(const Por::Flat::Tuple& tuple) override {
        tuple.VisitSubject(*this);
        if (!Open || Seen != Subject) {
            Close();
            Subject = Seen;
            Open = true;
            // A subject delivered in two runs of rows is left to the objects' own reading.
            if (Digests.erase(Subject) != 0)
                Withheld.insert(Subject);
            Digesting = true;
        }
        if (Digesting)
            Digest.Process(tuple);
        return false;
    }
    void Finish() override { Close(); }
    void DiscardSubject(const Common::Guid& subject) override {
        Withheld.insert(subject);
        Digests.erase(subject);
        if (Open && Subject == subject)
            Digesting = false;
    }

    std::map<Common::Guid, Security::Sha256Digest> Digests;

private:
    class None final : public Por::Flat::NullTupleProcessor {
    public:
        bool Process(const Por::Flat::Tuple&) override { return false; }
    };

    void OnSubject(const Common::Guid& subject) override { Seen = subject; }
    void Close() {
        if (Open) {
            // Taken whatever becomes of it, so that the next subject starts from no tuples.
            const Security::Sha256Digest digest = Digest.Take();
            if (Digesting && Withheld.count(Subject) == 0)
                Digests[Subject] = digest;
        }
        Digesting = false;
        Open = false;
    }

    None Nothing;
    Por::Flat::StoredTuplesDigest Digest{Nothing};
    std::set<Common::Guid> Withheld;
    Common::Guid Seen{};
    Common::Guid Subject{};
    bool Open = false;
    bool Digesting = false;
};

// Counts the tuple writes an update would make.
class ChangeCounter final : public Por::Flat::TupleDiff {
public:
    void Insert(const Por::Flat::Tuple&) override { ++Changes; }
    void Update(const Por::Flat::Tuple&) override { ++Changes; }
    void Delete(const Por::Flat::Tuple&) override { ++Changes; }
    uint32_t Changes = 0;
};

// Whether the two objects are stored as the same tuples once their stamps are set aside, seen on
// the objects themselves (Por::Flat::SameStoredUnits): no tuples are made.
bool SameStoredIgnoringTimeStamp(const Por::ConstUnit& stored, const Por::ConstUnit& updated) {
    const std::shared_ptr<const Por::View::Unit> a = stored.ShareUnit();
    const std::shared_ptr<const Por::View::Unit> b = updated.ShareUnit();
    if (!a || !b)
        return !a && !b;
    const Por::View::PropertyRemovingUnitDecorator withoutFirstStamp(a, KeyNames::DmlTimeStamp);
    const Por::View::PropertyRemovingUnitDecorator withoutSecondStamp(b, KeyNames::DmlTimeStamp);
    return Por::Flat::SameStoredUnits(withoutFirstStamp, withoutSecondStamp);
}

// Whether the two objects are stored as the same tuples once their stamps are set aside. The
// items of a searchable array are stored without their order, so two objects that differ only
// in that order are the same object to the store.
bool SameTuplesIgnoringTimeStamp(const Por::Unit& stored, const Por::Unit& updated,
                                 const Common::Guid& subject,
                                 Por::Flat::PredicateDictionary& dictionary) {
    static const Por::Flat::HeadPredicate head;
    const auto withoutStamp = [&](const Por::Unit& unit) {
        return Por::Flat::MakeUnitTupleCollection(
            Por::ConstUnit(std::make_shared<Por::View::PropertyRemovingUnitDecorator>(
                unit.ShareUnit(), KeyNames::DmlTimeStamp)),
            subject, head, dictionary);
    };
    ChangeCounter counter;
    Por::Flat::BuildTuplesDiff(*withoutStamp(stored), *withoutStamp(updated), counter, &dictionary);
    return counter.Changes == 0;
}

// The tuple store's failure as the error of the request, with that failure as its cause.
Common::Error RequestStopped(const ReportSpecification& specification, const Common::Error& cause) {
    Common::Error stopped = MakeRequestStoppedError(COMMON_LINE_TAG, specification.GetViewSpec());
    stopped.SetSubError(cause);
    Common::TraceError(4, stopped);
    return stopped;
}

class RecordToUnitConverter final : public Data::RecordHandler {
public:
    explicit RecordToUnitConverter(ObjectConsumer& consumer) : Consumer(consumer) {}
    void HandleRecord(const Data::Record& record) override {
        Por::Unit unit = ConvertRecordToUnit(record);
        Consumer.OnObject(unit);
    }

private:
    ObjectConsumer& Consumer;
};

class DbObjectStore final : public ObjectStore, public LedgeredStore {
public:
    DbObjectStore(const std::string& prefix, std::shared_ptr<Data::Database> database,
                  std::shared_ptr<Data::Database> readBack,
                  std::function<std::unique_ptr<Data::Database>()> reopen,
                  TupleStoreFactory createTupleStore, bool useCommandCache)
        : Names(prefix),
          Database(std::move(database)),
          ReadBackDatabase(std::move(readBack)),
          Reopen(std::move(reopen)),
          CreateTupleStore(createTupleStore),
          Commands(useCommandCache ? std::make_shared<CommandCache>(CommandCacheCapacity)
                                   : nullptr),
          Ledger(std::make_shared<TupleLedger>(
              *this, Names.GetNormTuple(),
              "it came back stored as other tuples than were written")) {
        Relational::AddKeptLedger(Ledger);
    }
    ~DbObjectStore() override { Ledger->Detach(); }

    Common::Error BeginTransaction(std::unique_ptr<ObjectStoreTransaction>& transaction) override {
        return BeginOn(*Database, Commands, transaction);
    }
    // On a new connection of ReadBackDatabase (of an SQLite file, the file its path names now),
    // while Relational::ReadsBackAfresh on a database of its own that Reopen opens (where the
    // store has one: a new session, which nothing the writing sessions left behind shadows),
    // with a registry of its own, which each batch fills inside the reading's transaction from
    // the store's tables as they are then (LoadSubjects), its dictionary its own too.
    Common::Error BeginReadingBack(std::unique_ptr<ObjectStoreTransaction>& transaction) override;
    Common::Error ReadBackStored(
        const ObjectStoreTransaction& reading,
        const std::map<Common::Guid, Security::Sha256Digest>& written,
        std::map<Common::Guid, std::optional<std::string>>& found) override;

private:
    // The registry, loaded on first use from the given connection. A load that fails leaves no
    // registry behind, so the next transaction loads again.
    IndexedPredicateRegistry& GetRegistry(TupleStore& store, Data::Connection& connection);
    // A transaction on a new connection of the database, its statements kept in the cache when
    // one is given.
    Common::Error BeginOn(Data::Database& database, const std::shared_ptr<CommandCache>& commands,
                          std::unique_ptr<ObjectStoreTransaction>& transaction);

    TupleStoreNames Names;
    std::shared_ptr<Data::Database> Database;
    std::shared_ptr<Data::Database> ReadBackDatabase;  // Relational::ReadBackDatabase's
    std::function<std::unique_ptr<Data::Database>()> Reopen;  // none: ReadBackDatabase is read
    TupleStoreFactory CreateTupleStore;
    Por::Flat::PredicateDictionary Dictionary;
    std::mutex RegistryLock;
    std::unique_ptr<IndexedPredicateRegistry> Registry;
    std::shared_ptr<CommandCache> Commands;  // empty without a command cache
    std::shared_ptr<TupleLedger> Ledger;
};

// Holds its connection and tuple store from BeginTransaction until Commit or Rollback. The
// registry changes of the tuple store are settled exactly once: Keep after a good commit, Undo
// otherwise (rollback, failed commit, destruction while open).
class DbStoreTransaction final : public IterableObjectStoreTransaction {
public:
    // owned: what the transaction keeps alive beyond its store's (a reading's own registry and
    // dictionary), released after everything else of it.
    // fresh: the registry of a reading of its own, which ReadBackStored fills batch by batch.
    DbStoreTransaction(std::unique_ptr<Data::Connection> connection,
                       std::unique_ptr<TupleStore> tupleStore,
                       Por::Flat::PredicateDictionary& dictionary,
                       std::shared_ptr<TupleLedger> ledger, std::shared_ptr<void> owned = nullptr,
                       IndexedPredicateRegistry* fresh = nullptr)
        : Owned(std::move(owned)),
          Connection(std::move(connection)),
          Tuples(std::move(tupleStore)),
          Dictionary(dictionary),
          Changes(&Tuples->GetRegistryChanges()),
          Fresh(fresh),
          Ledger(std::move(ledger)) {}
    ~DbStoreTransaction() override;

    Common::Error Begin() { return Connection->BeginTransaction(); }

    Common::Error CreateObject(const Por::Unit& object,
                               const std::shared_ptr<StoreModificationResult>& result) override;
    Common::Error UpdateObject(const Por::ConstUnit& key, const Por::Unit& patch,
                               const std::shared_ptr<StoreModificationResult>& result) override;
    Common::Error DeleteObject(const Por::ConstUnit& key,
                               const std::shared_ptr<StoreModificationResult>& result) override;
    Common::Error CountObjects(const ReportSpecification& specification,
                               ObjectConsumer& consumer) const override;
    Common::Error ReadObjects(const ReportSpecification& specification,
                              ObjectConsumer& consumer) const override;
    Common::Error ReadObject(const Por::ConstUnit& key, ObjectConsumer& consumer) const override;
    Common::Error Commit() override;
    Common::Error Rollback() override;
    void ExpectWholeRollback() override {
        Whole = true;
        Tuples->SendWritesAtCommit();
    }
    void ReadAhead(const std::vector<Por::ConstUnit>& objects) override;
    bool KeepsAsStored(const Por::ConstUnit& stored, const Por::ConstUnit& object) const override;
    Common::Error LeaveAsStored(const Por::ConstUnit& key, bool& held) override;

    // LedgeredStore::ReadBackStored, its digest DigestStoredTuples: the rows of the subjects read
    // in one statement and digested as stored, and only the objects of those whose rows are not
    // the tuples written rebuilt, in another, to tell what came back. ids: where the writing
    // store put each subject (its Subject row's id; 0 where it holds none), which a reading of
    // its own looks its rows up by (IndexedPredicateRegistry::LoadSubjects).
    Common::Error ReadBackStored(const std::map<Common::Guid, Security::Sha256Digest>& written,
                                 const std::vector<std::pair<int32_t, Common::Guid>>& ids,
                                 std::map<Common::Guid, std::optional<std::string>>& found) const;

private:
    Common::Error ClosedError() const {
        return Common::Error(ErrorCode::UnproperUse, u"DML: The store transaction has ended.",
                             COMMON_LINE_TAG);
    }
    Common::Error ReadStored(const Common::Guid& subject, Por::Unit& stored) const;
    // Whether the subject holds any row of the object tuples, read whether or not an object can
    // be built from them (a row the store cannot deliver counts as held).
    Common::Error HoldsTuples(const Common::Guid& subject, bool& holds) const;
    // The stored copy a write of the subject starts from: in a batch, the one ReadObject read
    // last when it is of the subject; else ReadStored's.
    Common::Error ReadStoredForWrite(const Common::Guid& subject, Por::Unit& stored) const;
    // One statement reads the stored copies of the objects whose subjects the store holds; each
    // copy is kept by the key it computes to, and only when that is one of the subjects asked
    // for. stray: a stored object's key is not the subject it is stored under.
    Common::Error ReadCopies(const std::set<Common::Guid>& subjects,
                             std::map<Common::Guid, Por::Unit>& copies, bool& stray) const;
    // Notes, while Relational::KeptObjects notes every store, the object the write keeps under
    // the subject (invalid: it deletes it), for NoteWrite.
    // digest: the kept object's DigestStoredTuples where the write took it already.
    void NoteKept(const Common::Guid& subject, const Por::Unit& kept,
                  const std::optional<Security::Sha256Digest>& digest = std::nullopt);
    // What the write kept goes to the notes the commit merges into the ledger, once it
    // succeeded; answers its outcome.
    Common::Error NoteWrite(const Common::Error& outcome);
    // Runs one write inside a savepoint of its own: a write that fails leaves nothing of itself,
    // neither rows nor registry entries, and the transaction goes on.
    template <typename Write>
    Common::Error InSavepoint(const Write& write);
    void UndoWrite(const RegistryChanges::Mark& mark, bool first);
    Common::Error CreateInTransaction(const Por::Unit& object,
                                      const std::shared_ptr<StoreModificationResult>& result);
    Common::Error UpdateInTransaction(const Por::ConstUnit& key, const Por::Unit& patch,
                                      const std::shared_ptr<StoreModificationResult>& result);
    Common::Error DeleteInTransaction(const Por::ConstUnit& key,
                                      const std::shared_ptr<StoreModificationResult>& result);
    void Settle(bool keep) {
        if (Changes == nullptr)
            return;
        RegistryChanges* changes = std::exchange(Changes, nullptr);
        if (keep)
            changes->Keep();
        else
            changes->Undo();
    }

    std::shared_ptr<void> Owned;
    std::unique_ptr<Data::Connection> Connection;
    std::unique_ptr<TupleStore> Tuples;
    Por::Flat::PredicateDictionary& Dictionary;
    RegistryChanges* Changes;
    IndexedPredicateRegistry* Fresh;
    bool Written = false;  // a write succeeded in this transaction
    // The owner rolls back all of the transaction after a failed write: writes run without
    // savepoints, and the first failure is kept and answered to every later write and the commit.
    bool Whole = false;
    Common::Error Failed;
    // In a batch, the object ReadObject read last, until the next write or read: the
    // read-then-write operations of a batch (store or update, consolidate) so read each object
    // once. Batch operations only read what they are handed.
    mutable Common::Guid LastReadSubject{};
    mutable Por::Unit LastRead;
    mutable bool HasLastRead = false;
    // In a batch, the stored copies ReadAhead read, by subject, until a write of the subject or
    // a report.
    mutable std::map<Common::Guid, Por::Unit> ReadAheadCopies;
    std::shared_ptr<TupleLedger> Ledger;
    // What the write under way kept (NoteKept), and what the transaction's writes kept.
    std::optional<std::pair<Common::Guid, std::optional<KeptTuples>>> Writing;
    NotedTuples Noted;
};

IndexedPredicateRegistry& DbObjectStore::GetRegistry(TupleStore& store,
                                                     Data::Connection& connection) {
    if (!Registry) {
        std::unique_ptr<IndexedPredicateRegistry> registry =
            store.CreatePredicateRegistry(Dictionary);
        registry->Load(connection);
        Registry = std::move(registry);
    }
    return *Registry;
}

Common::Error DbObjectStore::BeginOn(Data::Database& database,
                                     const std::shared_ptr<CommandCache>& commands,
                                     std::unique_ptr<ObjectStoreTransaction>& transaction) {
    std::unique_ptr<Data::Connection> connection = database.Connect();
    if (commands)
        connection = std::make_unique<CachedCommandsFactory>(std::move(connection), commands);
    std::unique_ptr<TupleStore> tuples = CreateTupleStore(*connection, Names, commands != nullptr);
    {
        std::lock_guard<std::mutex> lock(RegistryLock);
        tuples->SetPredicateRegistry(&GetRegistry(*tuples, *connection));
    }
    transaction.reset();
    auto created = std::make_unique<DbStoreTransaction>(std::move(connection), std::move(tuples),
                                                        Dictionary, Ledger);
    DbStoreTransaction& begun = *created;
    transaction = std::move(created);
    return begun.Begin();
}

Common::Error DbObjectStore::BeginReadingBack(
    std::unique_ptr<ObjectStoreTransaction>& transaction) {
    if (!Relational::ReadsBackAfresh())
        return BeginOn(*ReadBackDatabase, nullptr, transaction);
    // The registry reads the subjects and predicates in the reading's own transaction, so that
    // the objects it then reads are decoded with the dictionary of the same state of the store.
    struct Fresh {
        std::shared_ptr<Data::Database> Database;  // released after the reading's connection
        Por::Flat::PredicateDictionary Dictionary;
        std::unique_ptr<IndexedPredicateRegistry> Registry;
    };
    auto fresh = std::make_shared<Fresh>();
    fresh->Database = Reopen ? std::shared_ptr<Data::Database>(Reopen()) : ReadBackDatabase;
    std::unique_ptr<Data::Connection> connection = fresh->Database->Connect();
    const Common::Error begun = connection->BeginTransaction();
    if (!begun.IsSuccess())
        return begun;
    std::unique_ptr<TupleStore> tuples = CreateTupleStore(*connection, Names, false);
    fresh->Registry = tuples->CreatePredicateRegistry(fresh->Dictionary);
    tuples->SetPredicateRegistry(fresh->Registry.get());
    transaction.reset();
    Por::Flat::PredicateDictionary& dictionary = fresh->Dictionary;
    IndexedPredicateRegistry* registry = fresh->Registry.get();
    transaction = std::make_unique<DbStoreTransaction>(std::move(connection), std::move(tuples),
                                                       dictionary, nullptr, std::move(fresh),
                                                       registry);
    return Common::Success;
}

// The store's own transactions are DbStoreTransaction.
Common::Error DbObjectStore::ReadBackStored(
    const ObjectStoreTransaction& reading,
    const std::map<Common::Guid, Security::Sha256Digest>& written,
    std::map<Common::Guid, std::optional<std::string>>& found) {
    std::vector<std::pair<int32_t, Common::Guid>> ids;
    ids.reserve(written.size());
    {
        const std::lock_guard<std::mutex> lock(RegistryLock);
        for (const auto& [subject, digest] : written)
            ids.emplace_back(Registry ? Registry->FindSubjectId(subject) : 0, subject);
    }
    return static_cast<const DbStoreTransaction&>(reading).ReadBackStored(written, ids, found);
}

DbStoreTransaction::~DbStoreTransaction() {
    if (Connection) {
        const Common::Error rolled = Connection->Rollback();
        if (!rolled.IsSuccess())
            Common::TraceError(1, rolled);
    }
    Settle(false);
}

Common::Error DbStoreTransaction::Commit() {
    if (!Connection)
        return ClosedError();
    if (!Failed.IsSuccess()) {
        const Common::Error rolled = Rollback();
        if (!rolled.IsSuccess())
            Common::TraceError(1, rolled);
        return Failed;
    }
    Tuples->Finish();
    ReadAheadCopies.clear();
    std::unique_ptr<Data::Connection> connection = std::move(Connection);
    const Common::Error committed = connection->Commit();
    if (committed.IsSuccess()) {
        Settle(true);
        if (!Noted.empty() && Ledger)
            Ledger->Merge(Noted);
    } else {
        // The database transaction did not take the writes: end it and forget what it registered.
        const Common::Error rolled = connection->Rollback();
        if (!rolled.IsSuccess())
            Common::TraceError(1, rolled);
        Settle(false);
    }
    return committed;
}

Common::Error DbStoreTransaction::Rollback() {
    // After a good commit the registry changes are kept and nothing is left to undo.
    Settle(false);
    ReadAheadCopies.clear();
    Noted.clear();
    if (!Connection)
        return Common::Success;
    std::unique_ptr<Data::Connection> connection = std::move(Connection);
    return connection->Rollback();
}

Common::Error DbStoreTransaction::ReadCopies(const std::set<Common::Guid>& subjects,
                                             std::map<Common::Guid, Por::Unit>& copies,
                                             bool& stray) const {
    class Keep final : public Por::ItemProcessor<Por::Unit> {
    public:
        Keep(const std::set<Common::Guid>& asked, std::map<Common::Guid, Por::Unit>& copies)
            : Asked(asked), Copies(copies) {}
        bool Process(Por::Unit& unit) override {
            const Common::Guid subject = ComputeObjectKeyGuid(Por::ConstUnit(unit));
            if (Asked.contains(subject))
                Copies[subject] = unit;
            else
                Stray = true;
            return false;
        }
        bool Stray = false;

    private:
        const std::set<Common::Guid>& Asked;
        std::map<Common::Guid, Por::Unit>& Copies;
    } keep(subjects, copies);
    std::unique_ptr<Por::Flat::TupleProcessor> traveller =
        Por::Flat::CreateTraveller(&keep, &Dictionary);
    Common::Error read;
    try {
        read = Tuples->SelectBySubjects({subjects.begin(), subjects.end()}, *traveller);
    } catch (const Common::Error& error) {
        read = error;
    }
    stray = keep.Stray;
    return read;
}

// A subject asked for and not found is kept as absent. A failed read keeps nothing: each object
// is then read on its own, which reports the failure.
void DbStoreTransaction::ReadAhead(const std::vector<Por::ConstUnit>& objects) {
    if (!Connection || !Whole || !Failed.IsSuccess())
        return;
    std::set<Common::Guid> subjects;
    for (const Por::ConstUnit& object : objects)
        subjects.insert(ComputeKeyGuid(FindObjectKey(object)));
    bool stray = false;
    if (!ReadCopies(subjects, ReadAheadCopies, stray).IsSuccess()) {
        ReadAheadCopies.clear();
        return;
    }
    // A subject the read did not find is not stored: its ReadStored answers so without a read of
    // its own (an invalid unit). After a stray object, which subject it answers is unknown, so
    // no subject is taken as absent.
    if (!stray)
        for (const Common::Guid& subject : subjects)
            ReadAheadCopies.try_emplace(subject);
}

Common::Error DbStoreTransaction::ReadBackStored(
    const std::map<Common::Guid, Security::Sha256Digest>& written,
    const std::vector<std::pair<int32_t, Common::Guid>>& ids,
    std::map<Common::Guid, std::optional<std::string>>& found) const {
    if (!Connection)
        return ClosedError();
    if (Fresh) {
        try {
            Fresh->LoadSubjects(*Connection, ids);
        } catch (const Common::Error& error) {
            return error;
        }
    }
    // The rows of each subject first, digested as stored: a subject whose rows are the tuples
    // written is kept, and its object is not rebuilt. Only the others are read as objects, to
    // tell what came back.
    std::vector<Common::Guid> asked;
    asked.reserve(written.size());
    for (const auto& [subject, digest] : written)
        asked.push_back(subject);
    RowDigests rows;
    Common::Error read;
    try {
        read = Tuples->SelectBySubjects(asked, rows);
    } catch (const Common::Error& error) {
        read = error;
    }
    if (!read.IsSuccess())
        return read;
    std::set<Common::Guid> subjects;
    for (const auto& [subject, digest] : written) {
        const auto stored = rows.Digests.find(subject);
        if (stored != rows.Digests.end() && stored->second == digest)
            found.emplace(subject, std::nullopt);
        else
            subjects.insert(subjects.end(), subject);
    }
    if (subjects.empty())
        return Common::Success;
    std::map<Common::Guid, Por::Unit> copies;
    bool stray = false;
    read = ReadCopies(subjects, copies, stray);
    if (!read.IsSuccess())
        return read;
    try {
        for (const auto& [subject, copy] : copies) {
            // An object whose key the registry holds no Subject row of came from another key's
            // row (a row pointed at another key): a look-up by its key finds nothing.
            bool held = false;
            const Common::Error asked = Tuples->HasSubject(subject, held);
            if (!asked.IsSuccess())
                return asked;
            if (!held)
                continue;
            const Por::ConstUnit object(copy);
            if (Por::Flat::DigestStoredTuples(object, Dictionary) == written.at(subject))
                found.emplace(subject, std::nullopt);
            else
                found.emplace(subject, DescribeStoredObject(object));
        }
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Success;
}

void DbStoreTransaction::NoteKept(const Common::Guid& subject, const Por::Unit& kept,
                                  const std::optional<Security::Sha256Digest>& digest) {
    if (!Relational::KeptObjects::NotesEveryStore())
        return;
    if (!kept.IsValid()) {
        Writing.emplace(subject, std::nullopt);
        return;
    }
    const Por::ConstUnit object(kept);
    Writing.emplace(subject, KeptTuples{Common::ToUtf8(ReadObjectClassName(object)),
                                        Common::ToUtf8(DescribeObjectKey(object)),
                                        digest ? *digest
                                               : Por::Flat::DigestStoredTuples(object,
                                                                               Dictionary)});
}

Common::Error DbStoreTransaction::NoteWrite(const Common::Error& outcome) {
    if (outcome.IsSuccess() && Writing)
        Noted[Writing->first] = std::move(Writing->second);
    Writing.reset();
    return outcome;
}

// Decided on the objects alone; where they do not show it, the update compares their tuples.
bool DbStoreTransaction::KeepsAsStored(const Por::ConstUnit& stored,
                                       const Por::ConstUnit& object) const {
    return Connection && Failed.IsSuccess() && stored.IsValid() &&
           SameStoredIgnoringTimeStamp(stored, object);
}

// What is noted is the stored copy the update would have started from: no read of its own in a
// batch, whose ReadObject just read it.
Common::Error DbStoreTransaction::LeaveAsStored(const Por::ConstUnit& key, bool& held) {
    held = true;
    if (!Relational::KeptObjects::NotesEveryStore())
        return Common::Success;
    if (!Connection)
        return ClosedError();
    if (!Failed.IsSuccess())
        return Failed;
    const Common::Guid subject = ComputeKeyGuid(key);
    Por::Unit stored;
    const Common::Error outcome = ReadStoredForWrite(subject, stored);
    if (!outcome.IsSuccess())
        return outcome;
    if (!stored.IsValid())
        return MakeUpdateMissingObjectError(COMMON_LINE_TAG, subject, key, Por::ConstUnit());
    Writing.reset();
    NoteKept(subject, stored);
    return NoteWrite(Common::Success);
}

Common::Error DbStoreTransaction::ReadStoredForWrite(const Common::Guid& subject,
                                                     Por::Unit& stored) const {
    if (HasLastRead && LastReadSubject == subject) {
        stored = LastRead;
        return Common::Success;
    }
    return ReadStored(subject, stored);
}

Common::Error DbStoreTransaction::ReadStored(const Common::Guid& subject, Por::Unit& stored) const {
    if (const auto copy = ReadAheadCopies.find(subject); copy != ReadAheadCopies.end()) {
        stored = copy->second;
        return Common::Success;
    }
    UnitAssignment assignment(stored);
    std::unique_ptr<Por::Flat::TupleProcessor> traveller =
        Por::Flat::CreateTraveller(&assignment, &Dictionary);
    return Tuples->SelectBySubject(subject, *traveller);
}

Common::Error DbStoreTransaction::HoldsTuples(const Common::Guid& subject, bool& holds) const {
    class Seen final : public Por::Flat::NullTupleProcessor {
    public:
        bool Process(const Por::Flat::Tuple&) override {
            Any = true;
            return false;
        }
        void DiscardSubject(const Common::Guid&) override { Any = true; }
        bool Any = false;
    } seen;
    Common::Error read;
    try {
        read = Tuples->SelectBySubject(subject, seen);
    } catch (const Common::Error& error) {
        read = error;
    }
    holds = seen.Any;
    return read;
}

// Before the transaction's first write, the start of the transaction serves as the savepoint: a
// failed first write is undone by beginning the transaction anew. A transaction of one write (the
// copy's) so pays nothing, where a savepoint would cost SQLite a sub-journal of every page the
// write changes.
template <typename Write>
Common::Error DbStoreTransaction::InSavepoint(const Write& write) {
    if (!Connection)
        return ClosedError();
    if (!Failed.IsSuccess())
        return Failed;
    const RegistryChanges::Mark mark = Changes->GetMark();
    if (Whole) {
        Common::Error outcome;
        try {
            outcome = write();
            HasLastRead = false;
        } catch (...) {
            HasLastRead = false;
            Changes->UndoTo(mark);
            Failed = Common::Error(ErrorCode::UnproperUse,
                                   u"DML: A write of the store transaction has failed.",
                                   COMMON_LINE_TAG);
            throw;
        }
        if (!outcome.IsSuccess()) {
            Changes->UndoTo(mark);
            Failed = outcome;
        }
        return outcome;
    }
    const bool first = !Written;
    Common::Error outcome;
    if (!first) {
        outcome = Connection->BeginSavepoint();
        if (!outcome.IsSuccess())
            return outcome;
    }
    try {
        outcome = write();
    } catch (...) {
        UndoWrite(mark, first);
        throw;
    }
    if (outcome.IsSuccess()) {
        if (first) {
            Written = true;
            return outcome;
        }
        outcome = Connection->ReleaseSavepoint();
        if (outcome.IsSuccess())
            return outcome;
    }
    UndoWrite(mark, first);
    return outcome;
}

void DbStoreTransaction::UndoWrite(const RegistryChanges::Mark& mark, bool first) {
    Common::Error undone = first ? Connection->Rollback() : Connection->RollbackToSavepoint();
    if (first && undone.IsSuccess())
        undone = Connection->BeginTransaction();
    if (!undone.IsSuccess())
        Common::TraceError(1, undone);
    Changes->UndoTo(mark);
}

Common::Error DbStoreTransaction::CreateObject(
    const Por::Unit& object, const std::shared_ptr<StoreModificationResult>& result) {
    Writing.reset();
    return NoteWrite(InSavepoint([&] { return CreateInTransaction(object, result); }));
}

Common::Error DbStoreTransaction::UpdateObject(
    const Por::ConstUnit& key, const Por::Unit& patch,
    const std::shared_ptr<StoreModificationResult>& result) {
    Writing.reset();
    return NoteWrite(InSavepoint([&] { return UpdateInTransaction(key, patch, result); }));
}

Common::Error DbStoreTransaction::DeleteObject(
    const Por::ConstUnit& key, const std::shared_ptr<StoreModificationResult>& result) {
    Writing.reset();
    return NoteWrite(InSavepoint([&] { return DeleteInTransaction(key, result); }));
}

Common::Error DbStoreTransaction::CreateInTransaction(
    const Por::Unit& object, const std::shared_ptr<StoreModificationResult>& result) {
    const Common::Guid subject = ComputeObjectKeyGuid(Por::ConstUnit(object));
    ReadAheadCopies.erase(subject);
    bool found = false;
    Common::Error outcome = Tuples->HasSubject(subject, found);
    if (!outcome.IsSuccess())
        return outcome;
    if (found) {
        // A subject whose object tuples are all gone (another program deleted them and left its
        // row, or the index copies of its values) holds no object: ReadObject finds none, so the
        // object is created. What is left of the subject goes, and the object is written whole.
        bool holds = false;
        outcome = HoldsTuples(subject, holds);
        if (!outcome.IsSuccess())
            return outcome;
        if (holds)
            return MakeObjectAlreadyExistsError(COMMON_LINE_TAG, Por::ConstUnit(object));
        outcome = Tuples->DeleteBySubject(subject);
        if (!outcome.IsSuccess())
            return outcome;
    }
    if (result)
        result->OnOldImage(Por::Unit());
    std::shared_ptr<TupleInserter> recorder = Tuples->CreateRecorder();
    // What is noted takes the digest of the tuples in the walk that writes them.
    std::optional<Por::Flat::StoredTuplesDigest> digest;
    if (Relational::KeptObjects::NotesEveryStore())
        digest.emplace(*recorder);
    Por::Flat::VisitHeadPredicate(Por::ConstUnit(object), subject,
                                  digest ? static_cast<Por::Flat::TupleProcessor&>(*digest)
                                         : *recorder,
                                  Dictionary);
    outcome = recorder->End();
    if (!outcome.IsSuccess())
        return outcome;
    NoteKept(subject, object,
             digest ? std::optional<Security::Sha256Digest>(digest->Take()) : std::nullopt);
    if (result)
        result->OnNewImage(object);
    return Common::Success;
}

Common::Error DbStoreTransaction::DeleteInTransaction(
    const Por::ConstUnit& key, const std::shared_ptr<StoreModificationResult>& result) {
    const Common::Guid subject = ComputeKeyGuid(key);
    Por::Unit stored;
    Common::Error outcome = ReadStored(subject, stored);
    ReadAheadCopies.erase(subject);
    if (!outcome.IsSuccess())
        return outcome;
    if (!stored.IsValid())
        return MakeDeleteMissingObjectError(COMMON_LINE_TAG, key);
    if (result)
        result->OnOldImage(stored);
    outcome = Tuples->DeleteBySubject(subject);
    if (!outcome.IsSuccess())
        return outcome;
    NoteKept(subject, Por::Unit());
    if (result)
        result->OnNewImage(Por::Unit());
    return Common::Success;
}

Common::Error DbStoreTransaction::UpdateInTransaction(
    const Por::ConstUnit& key, const Por::Unit& patch,
    const std::shared_ptr<StoreModificationResult>& result) {
    const Common::Guid subject = ComputeKeyGuid(key);
    Por::Unit stored;
    Common::Error outcome = ReadStoredForWrite(subject, stored);
    ReadAheadCopies.erase(subject);
    if (!outcome.IsSuccess())
        return outcome;
    if (!stored.IsValid())
        return MakeUpdateMissingObjectError(COMMON_LINE_TAG, subject, key, Por::ConstUnit(patch));
    Por::Unit updated;
    try {
        if (!patch.IsValid() ||
            !Por::Util::HasTrait(patch.GetUnit(), Por::Title(Por::DiffMarker::PackedDiff)))
            Common::ThrowError(MakeInvalidPatchError(COMMON_LINE_TAG, key, Por::ConstUnit(patch)));
        updated = Por::ConstUnit(stored).ApplyDiff(Por::ConstUnit(patch));
    } catch (const Common::Error& error) {
        return error;
    }
    const bool same =
        SameStoredIgnoringTimeStamp(Por::ConstUnit(stored), Por::ConstUnit(updated)) ||
        SameTuplesIgnoringTimeStamp(stored, updated, subject, Dictionary);
    if (result)
        result->OnOldImage(stored);
    if (same) {
        // Left as stored, and noted all the same: the run counts it as copied, so the end reads
        // it back as it does a written object (another session may delete it meanwhile).
        NoteKept(subject, stored);
        if (result)
            result->OnNewImage(stored);
        return Common::Success;
    }
    static const Por::Flat::HeadPredicate head;
    std::shared_ptr<Por::Flat::TupleCollection> before =
        Por::Flat::MakeUnitTupleCollection(Por::ConstUnit(stored), subject, head, Dictionary);
    std::shared_ptr<Por::Flat::TupleCollection> after =
        Por::Flat::MakeUnitTupleCollection(Por::ConstUnit(updated), subject, head, Dictionary);
    std::shared_ptr<DiffWriter> writer = Tuples->CreateUpdater();
    Por::Flat::BuildTuplesDiff(*before, *after, *writer, &Dictionary);
    outcome = writer->End();
    if (!outcome.IsSuccess())
        return outcome;
    NoteKept(subject, updated);
    if (result)
        result->OnNewImage(updated);
    return Common::Success;
}

Common::Error DbStoreTransaction::ReadObjects(const ReportSpecification& specification,
                                              ObjectConsumer& consumer) const {
    if (!Connection)
        return ClosedError();
    // A raw SQL statement may change what was read.
    HasLastRead = false;
    ReadAheadCopies.clear();
    if (Relational::Detail::IsGeneralSqlQuery(specification.GetPatternView()))
        return RunGeneralSqlQuery(specification, consumer, *Connection);
    UnitReporting reporting(consumer);
    std::unique_ptr<Por::Flat::TupleProcessor> traveller =
        Por::Flat::CreateTraveller(&reporting, &Dictionary);
    Common::Error queried;
    try {
        queried = Tuples->Query(specification, *traveller);
    } catch (const Common::Error& error) {
        // A statement that could not be prepared or run is raised by the database layer; it is
        // a failed read like any other.
        if (reporting.ConsumerThrew)
            throw;
        queried = error;
    }
    return queried.IsSuccess() ? queried : RequestStopped(specification, queried);
}

Common::Error DbStoreTransaction::CountObjects(const ReportSpecification& specification,
                                               ObjectConsumer& consumer) const {
    if (!Connection)
        return ClosedError();
    uint32_t count = 0;
    Common::Error counted;
    try {
        counted = Tuples->Count(specification, count);
    } catch (const Common::Error& error) {
        counted = error;
    }
    if (!counted.IsSuccess())
        return RequestStopped(specification, counted);
    Por::Unit counter =
        Query::SetCounterValue(Query::GetCounterObjectTemplate(specification.GetOptions()), count);
    consumer.OnObject(counter);
    return Common::Success;
}

Common::Error DbStoreTransaction::ReadObject(const Por::ConstUnit& key,
                                             ObjectConsumer& consumer) const {
    if (!Connection)
        return ClosedError();
    Por::Unit stored;
    const Common::Guid subject = ComputeKeyGuid(key);
    HasLastRead = false;
    const Common::Error outcome = ReadStored(subject, stored);
    if (!outcome.IsSuccess())
        return outcome;
    if (Whole) {
        LastReadSubject = subject;
        LastRead = stored;
        HasLastRead = true;
    }
    if (stored.IsValid())
        consumer.OnObject(stored);
    return Common::Success;
}

Common::String DumpOrEmpty(const std::shared_ptr<const Por::View::Unit>& unit) {
    return unit ? Por::Util::UnitToString(*unit) : Common::String();
}

// The column's text as a number in the automatic radix; what does not read as one keeps the
// digits read so far (or 0).
uint64_t ReadNumber(const Data::Record& record, int column) {
    const Common::String text = record.GetString(column);
    uint64_t number = 0;
    Common::Text16ToNumber(number, text.c_str(), 10);
    return number;
}

}  // namespace

CachedCommandsFactory::CachedCommandsFactory(std::shared_ptr<Data::Connection> connection,
                                             std::shared_ptr<CommandCache> cache)
    : Data::DelegatingConnection(*connection),
      Wrapped(std::move(connection)),
      Cache(std::move(cache)) {}

CachedCommandsFactory::~CachedCommandsFactory() = default;

std::unique_ptr<Data::Command> CachedCommandsFactory::CreateCommand(const std::string& sql) {
    void* handle = Wrapped->GetNativeHandle();
    // A closed connection has no handle to tell it apart; its commands are not shared.
    if (handle == nullptr)
        return Wrapped->CreateCommand(sql);
    CommandCacheKey key(handle, sql);
    if (!Cache->contains(key))
        Cache->insert(key, std::shared_ptr<Data::Command>(Wrapped->CreateCommand(sql)));
    return std::make_unique<Data::CommandDelegate>(*Cache->get(key));
}

DbObjectStoreType::DbObjectStoreType(std::unique_ptr<Data::Database> database,
                                     std::shared_ptr<DbConfiguration> configuration,
                                     TupleStoreFactory createTupleStore, bool sqliteFile,
                                     bool useCommandCache,
                                     std::function<std::unique_ptr<Data::Database>()> reopen)
    : Database(std::move(database)),
      ReadBackDatabase(Relational::ReadBackDatabase(Database, sqliteFile, &WithTupleFunctions)),
      Reopen(std::move(reopen)),
      Configuration(std::move(configuration)),
      CreateTupleStore(createTupleStore),
      UseCommandCache(useCommandCache) {}

DbObjectStoreType::~DbObjectStoreType() = default;

std::unique_ptr<ObjectStore> DbObjectStoreType::CreateObjectStore(PatternFactory&,
                                                                  const std::string& tablePrefix) {
    std::unique_ptr<Data::Connection> connection = Database->Connect();
    const TupleStoreNames names(tablePrefix);
    Configuration->CreateSchema(*connection, names);
    connection.reset();
    return std::make_unique<DbObjectStore>(tablePrefix, Database, ReadBackDatabase, Reopen,
                                           CreateTupleStore, UseCommandCache);
}

std::unique_ptr<ObjectStoreType> CreateSqliteV2ObjectStoreType(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration) {
    return std::make_unique<DbObjectStoreType>(std::move(database), std::move(configuration),
                                               &CreateDbTupleStore, true);
}

namespace PostgreSQL {
std::unique_ptr<ObjectStoreType> CreateObjectStoreType(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration,
    std::function<std::unique_ptr<Data::Database>()> reopen) {
    return std::make_unique<DbObjectStoreType>(std::move(database), std::move(configuration),
                                               &CreateTupleStore, false, false,
                                               std::move(reopen));
}
}  // namespace PostgreSQL

Common::Error MakeRequestStoppedError(const Common::LineTag& tag, const ViewSpec& viewSpec) {
    return Common::Error(
        0x00FC0001,
        Common::FormatPlaceholders(
            Common::String(u"DML request stopped with error.\nPattern: {0}\nOptions: {1}"),
            DumpOrEmpty(viewSpec.Pattern), DumpOrEmpty(viewSpec.Options)),
        tag);
}

Common::Error RunGeneralSqlQuery(const ReportSpecification& specification, ObjectConsumer& consumer,
                                 Data::Connection& connection) {
    try {
        const auto& pattern = specification.GetPatternView();
        if (!Relational::Detail::IsGeneralSqlQuery(pattern))
            return Common::Success;
        const std::string sql = Common::ToUtf8(Relational::Detail::GetGeneralSqlQuery(pattern));
        std::shared_ptr<Data::Command> command = connection.CreateCommand(sql);
        RecordToUnitConverter converter(consumer);
        return command->Execute(converter);
    } catch (const Common::Error& error) {
        return error;
    }
}

Por::Unit ConvertRecordToUnit(const Data::Record& record) {
    constexpr uint32_t NoKind = 255;
    const int count = record.GetColumnCount();
    uint32_t kind = NoKind;
    for (int i = 0; i < count; ++i) {
        if (record.GetColumnName(i) == "valuetype") {
            kind = record.IsNull(i) ? 0 : static_cast<uint32_t>(record.GetInt64(i));
            break;
        }
    }
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Unit result(Por::CompositeUnit);
    for (int i = 0; i < count; ++i) {
        const std::string name = record.GetColumnName(i);
        if (kind != NoKind && name == "value") {
            ConvertTypedValue(kind, result, record, i);
            continue;
        }
        if (record.IsNull(i))
            continue;
        Por::Construction::UnitPtr value = Relational::ConvertColumnToValue(record, i, factory);
        if (!value)
            continue;
        result.Child(name).PutUnit(value);
    }
    return result;
}

void ConvertTypedValue(uint32_t kind, Por::Unit& unit, const Data::Record& record, int column) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Unit target = unit.Child("value");
    Por::Construction::UnitPtr value;
    switch (kind) {
        case 1:
            value = factory.CreateBool(ReadNumber(record, column) != 0);
            break;
        case 2:
            value = factory.CreateUInt8(static_cast<uint8_t>(ReadNumber(record, column)));
            break;
        case 3:
            value = factory.CreateInt8(static_cast<int8_t>(ReadNumber(record, column)));
            break;
        case 4:
            value = factory.CreateUInt16(static_cast<uint16_t>(ReadNumber(record, column)));
            break;
        case 5:
            value = factory.CreateInt16(static_cast<int16_t>(ReadNumber(record, column)));
            break;
        case 6:
            value = factory.CreateUInt32(static_cast<uint32_t>(ReadNumber(record, column)));
            break;
        case 7:
            value = factory.CreateInt32(static_cast<int32_t>(ReadNumber(record, column)));
            break;
        case 8:
            value = factory.CreateUInt64(ReadNumber(record, column));
            break;
        case 9:
            value = factory.CreateInt64(static_cast<int64_t>(ReadNumber(record, column)));
            break;
        case 11:
        case 15:
        case 16:
        case 17: {
            // A packed unit replaces the property whole; bytes that are no blob raise its reader's
            // error, which the raw-SQL read returns.
            Por::Unit loaded;
            loaded.LoadBlob(record.GetRawData(column));
            target.Assign(loaded);
            return;
        }
        case 12: {
            Common::Guid guid{};
            if (!Common::GuidFromText16(guid, record.GetString(column)))
                guid = Common::Guid{};
            value = factory.CreateGuid(guid);
            break;
        }
        default:
            value = factory.CreateString(record.GetString(column));
            break;
    }
    target.PutUnit(value);
}

}  // namespace Dml
