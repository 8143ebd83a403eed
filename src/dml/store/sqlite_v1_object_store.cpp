/*
 * Stores objects in the v1 tables in two forms, as tuple rows and as one binary image each. The
 * store type creates the schema and then a store; the store opens a connection for each
 * transaction, which runs its operations on a tuple store and an image table bound to that
 * connection. Successful writes are noted in the transaction and merged into the store's shared
 * ledger only after a good commit. A second database handle serves transactions that read written
 * objects back and compare digests. A transaction must be begun before use, and Commit or Rollback
 * gives up its connection.
 */
#include "dml/store/sqlite_v1_object_store.h"

#include "db/data_connection.h"
#include "db/service_table.h"
#include "dml/api/errors.h"
#include "dml/api/object_key.h"
#include "dml/relational/relational_store.h"
#include "dml/store/tuple_ledger.h"
#include "dml/tuple_store/data_operations.h"
#include "dml/tuple_store/db_configuration.h"
#include "dml/tuple_store/object_image_table.h"
#include "dml/tuples/store_names.h"
#include "por/diff/diff_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace Dml {

namespace {

// The digest the ledger keeps of an object the v1 tables hold: of its image as the store writes
// it. The object read back is written again before its digest is taken, so an image another
// writer encoded otherwise, whose object is the same, has the same digest.
Security::Sha256Digest DigestImage(const Por::ConstUnit& object) {
    // The image is passed as raw bytes with an explicit length, so a zero byte inside it does not
    // cut the input short. A digest that cannot be taken is thrown and not returned, so the
    // exception also leaves callers that otherwise report through Common::Error.
    std::vector<uint8_t> image;
    object.WriteBlob(image);
    Security::Sha256Digest digest{};
    if (!Security::Sha256(
            std::string_view(reinterpret_cast<const char*>(image.data()), image.size()), digest))
        Common::ThrowError(Common::MakeTraceLevelError(
            0x00FC0001, u"DML: The digest of an object's image cannot be taken.", 1,
            COMMON_LINE_TAG));
    return digest;
}

// Gives the text of a query for one subject that has an '^Is' row with one of the two names and at
// least one row whose predicate is not in IndexedPredicate. With the rows (S, '^Is', one of the
// names) and (S, 'x', 1), where 'x' is not indexed, it yields S. It has no closing semicolon
// because PurgeStep uses it both as a statement and as a subquery.
std::string PurgeSubjects(const std::string& table) {
    return "SELECT t2.Subject FROM " + table + " t1, " + table +
           " t2 WHERE t1.Predicate='^Is' AND t1.Value IN ('Tol::History::Plain::Activity', "
           "'Dovo::Dto::ProtectionPlan') AND t1.Subject=t2.Subject AND t2.Predicate NOT IN "
           "(SELECT Predicate FROM IndexedPredicate) LIMIT 1";
}

// One transaction on a connection of its own. Reads, creations and deletions go through
// ExecuteOperation and updates through GenerateUpdate; successful writes call NoteKept, and Finish
// decides whether the notes reach the ledger.
class V1StoreTransaction final : public IterableObjectStoreTransaction {
public:
    // ledger: where a good commit notes what the transaction kept while
    // Relational::KeptObjects notes every store; none for the reading back itself.
    V1StoreTransaction(std::unique_ptr<Data::Connection> connection, const V1TableNames& names,
                       std::shared_ptr<const KnownPredicates> known,
                       std::shared_ptr<TupleLedger> ledger)
        : Connection(std::move(connection)), Names(names), Ledger(std::move(ledger)) {
        // Both table objects are built on *Connection, so the connection must not be null here.
        // When known predicates are given, the filtering store takes ownership of the plain one
        // and replaces it, so each later use of Tuples passes through the filter.
        Tuples = CreateDbTupleStoreV1(*Connection, Names);
        if (known)
            Tuples = std::make_unique<UnknownPredicatesFilteringTupleStoreV1>(std::move(Tuples),
                                                                              std::move(known));
        Images = CreateDbImageTable(*Connection, Names);
    }

    ~V1StoreTransaction() override {
        // The table objects were built on the connection, so they go before it is used for the
        // rollback. A transaction that was committed or rolled back has already given its
        // connection away, and then nothing more is rolled back here; one that was simply dropped
        // is undone.
        Images.reset();
        Tuples.reset();
        if (Connection)
            Connection->Rollback();
    }

    Common::Error Begin() { return Connection->BeginTransaction(); }

    Common::Error CreateObject(const Por::Unit& object,
                               const std::shared_ptr<StoreModificationResult>& result) override {
        // The subject is computed from the object itself, as a creation is given no key. Noting
        // waits for success, so a refused insertion leaves no note.
        const Common::Error outcome = ExecuteOperation(CreateInsertObjectOperation(object, result));
        if (outcome.IsSuccess())
            NoteKept(ComputeObjectKeyGuid(object), object);
        return outcome;
    }

    Common::Error UpdateObject(const Por::ConstUnit& key, const Por::Unit& patch,
                               const std::shared_ptr<StoreModificationResult>& result) override;

    Common::Error DeleteObject(const Por::ConstUnit& key,
                               const std::shared_ptr<StoreModificationResult>& result) override {
        const Common::Error outcome = ExecuteOperation(CreateDeleteObjectOperation(key, result));
        // The invalid unit stands for "deleted": NoteKept then records the subject without
        // content, replacing what an earlier write of this transaction noted for it.
        if (outcome.IsSuccess())
            NoteKept(ComputeKeyGuid(key), Por::ConstUnit());
        return outcome;
    }

    // What is noted is the object as the tables hold it (ReadStoredObject); one they do not hold
    // is the error of an update of a missing object.
    Common::Error LeaveAsStored(const Por::ConstUnit& key, bool& held) override {
        held = true;
        // With no notes to take, the call succeeds at once: the object is not read, and its
        // absence is not reported.
        if (!Relational::KeptObjects::NotesEveryStore())
            return Common::Success;
        if (!Connection)
            return ClosedError();
        const Common::Guid id = ComputeKeyGuid(key);
        Por::Unit stored;
        const Common::Error outcome = ReadStoredObject(*Images, id, stored);
        if (!outcome.IsSuccess())
            return outcome;
        if (!stored.IsValid())
            return MakeUpdateMissingObjectError(COMMON_LINE_TAG, id, key, Por::ConstUnit());
        NoteKept(id, stored);
        return Common::Success;
    }

    // LedgeredStore::ReadBackStored, its digest DigestImage, read in one statement
    // (ReadStoredObjects).
    Common::Error ReadBackStored(const std::map<Common::Guid, Security::Sha256Digest>& written,
                                 std::map<Common::Guid, std::optional<std::string>>& found) const {
        if (!Connection)
            return ClosedError();
        // Compares by digest and fills found with three possible outcomes. If A, B and C were
        // written and the tables now hold A unchanged, B with other content and no C, then A maps
        // to an empty optional, B to a description of the stored object, and C gets no entry. The
        // empty optional means "the same" here, whereas in Noted it means "deleted".
        std::vector<Common::Guid> subjects;
        for (const auto& [subject, digest] : written)
            subjects.push_back(subject);
        std::map<Common::Guid, Por::Unit> stored;
        const Common::Error read = ReadStoredObjects(*Images, subjects, stored);
        if (!read.IsSuccess())
            return read;
        for (const auto& [subject, object] : stored) {
            const auto asked = written.find(subject);
            if (asked == written.end())
                continue;
            if (DigestImage(object) == asked->second)
                found.emplace(subject, std::nullopt);
            else
                found.emplace(subject, DescribeStoredObject(Por::ConstUnit(object)));
        }
        return Common::Success;
    }

    Common::Error CountObjects(const ReportSpecification& specification,
                               ObjectConsumer& consumer) const override {
        return ExecuteOperation(CreateSelectCountOperation(specification, Names, consumer));
    }

    Common::Error ReadObjects(const ReportSpecification& specification,
                              ObjectConsumer& consumer) const override {
        return ExecuteOperation(CreateSelectOperation(specification, Names, consumer));
    }

    Common::Error ReadObject(const Por::ConstUnit& key, ObjectConsumer& consumer) const override {
        return ExecuteOperation(CreateSelectSingleObjectOperation(key, Names, consumer));
    }

    Common::Error Commit() override { return Finish(true); }
    Common::Error Rollback() override { return Finish(false); }

    Common::Error ExecuteOperation(std::unique_ptr<DataOperation> operation) const {
        // Finish moves the connection away, so an empty pointer means the transaction is over. The
        // test must come before Tuples and Images are used, because both were built on that
        // connection.
        if (!Connection)
            return ClosedError();
        return BoundDataOperation(std::move(operation), *Tuples, *Images).Run();
    }

private:
    static Common::Error ClosedError() {
        return Common::MakeTraceLevelError(0x00FC0031, u"DML: The store transaction has ended.", 2,
                                           COMMON_LINE_TAG);
    }

    Common::Error Finish(bool commit) {
        if (!Connection)
            return ClosedError();
        // Taking the connection out of the member ends the transaction whatever the outcome: after
        // a failed commit, too, a second Commit or Rollback gets ClosedError. The connection
        // itself is released when this method returns.
        std::unique_ptr<Data::Connection> connection = std::move(Connection);
        if (!commit) {
            Noted.clear();
            return connection->Rollback();
        }
        const Common::Error committed = connection->Commit();
        // The ledger learns of writes only once they are committed; a rollback or a failed commit
        // drops the notes. Ledger needs no test of its own, because NoteKept adds notes only when
        // there is one.
        if (committed.IsSuccess() && !Noted.empty())
            Ledger->Merge(Noted);
        Noted.clear();
        return committed;
    }

    // Notes, while Relational::KeptObjects notes every store, the object a write that succeeded
    // keeps under the subject (invalid: it deleted it), for the commit to merge into the ledger.
    void NoteKept(const Common::Guid& subject, const Por::ConstUnit& kept) {
        if (!Ledger || !Relational::KeptObjects::NotesEveryStore())
            return;
        if (!kept.IsValid()) {
            Noted[subject] = std::nullopt;
            return;
        }
        // There is one entry for each subject and the last write wins: creating an object and then
        // updating it leaves only the digest of the updated one, which is what the tables hold
        // after the commit.
        Noted[subject] = KeptTuples{Common::ToUtf8(ReadObjectClassName(kept)),
                                    Common::ToUtf8(DescribeObjectKey(kept)), DigestImage(kept)};
    }

    Common::Error GenerateUpdate(const Por::ConstUnit& key, const Por::Unit& patch,
                                 const std::shared_ptr<StoreModificationResult>& result);
    static Common::Error CreateUpdatedImage(const Por::ConstUnit& key, const Por::Unit& patch);

    // Declared before Tuples and Images, and members are destroyed in reverse order, so the
    // connection outlives what was built on it. It is empty once the transaction has ended.
    std::unique_ptr<Data::Connection> Connection;
    V1TableNames Names;
    // Operations of the const reads change nothing the caller sees; the members are used by
    // the transaction's one thread.
    std::unique_ptr<TupleStoreV1> Tuples;
    std::unique_ptr<ObjectImageTable> Images;
    std::shared_ptr<TupleLedger> Ledger;  // none: the reading back at the end
    NotedTuples Noted;                    // what the transaction's writes kept
};

Common::Error V1StoreTransaction::UpdateObject(
    const Por::ConstUnit& key, const Por::Unit& patch,
    const std::shared_ptr<StoreModificationResult>& result) {
    // Tested here because GenerateUpdate works on Tuples and Images directly and does not pass
    // through ExecuteOperation.
    if (!Connection)
        return ClosedError();
    return GenerateUpdate(key, patch, result);
}

// Makes no image: it returns the invalid-patch error, which GenerateUpdate throws when the patch
// is not a packed diff.
Common::Error V1StoreTransaction::CreateUpdatedImage(const Por::ConstUnit& key,
                                                     const Por::Unit& patch) {
    return MakeInvalidPatchError(COMMON_LINE_TAG, key, patch);
}

// The stored object (ReadStoredObject) is the reference: its rows are produced again from its
// image rather than read, compared with the rows of the patched object, and only the
// differences are written.
Common::Error V1StoreTransaction::GenerateUpdate(
    const Por::ConstUnit& key, const Por::Unit& patch,
    const std::shared_ptr<StoreModificationResult>& result) {
    const Common::Guid id = ComputeKeyGuid(key);
    std::unique_ptr<TupleUpdaterV1> updater = Tuples->CreateUpdater();
    // Before "::" the language looks only for namespaces and types, so this Tuples is the
    // namespace, while the one in the line above is the member.
    Tuples::DiffBuilder diff(*updater);

    Por::Unit before;
    Common::Error outcome = ReadStoredObject(*Images, id, before);
    if (!outcome.IsSuccess())
        return outcome;
    // The missing object is tested before the patch, so an unusable patch for an object that is
    // not stored reports the missing object. This error is returned, while the one for the patch
    // is thrown.
    if (!before.IsValid())
        return MakeObjectNotFoundError(COMMON_LINE_TAG, key);

    if (!patch.IsValid() ||
        !Por::Util::HasTrait(patch.GetUnit(), Por::Title(Por::DiffMarker::PackedDiff)))
        Common::ThrowError(CreateUpdatedImage(key, patch));

    // The old rows must go in first, as the reference. If the stored object gives a=1, b=2, c=3
    // and the patched one a=1, b=5, then a needs no write, b differs, and c is left over for
    // DeleteRemaining. Calling that before the new rows are in would treat rows still wanted as
    // left over.
    updater->EnableFiltering(IsNarrowedObjectType(before));
    ProduceObjectTuples(before, id, diff.GetTuplesFiller());

    // The patch is applied through a const handle and the result kept as a second unit, since both
    // the old and the new object are needed for ReportImages.
    Por::Unit after = Por::ConstUnit(before).ApplyDiff(patch);
    // The filter is set again because the answer depends on the object passed: each set of rows is
    // produced under the setting for its own object.
    updater->EnableFiltering(IsNarrowedObjectType(after));
    ProduceObjectTuples(after, id, diff.GetDiffFiller());
    diff.DeleteRemaining();

    std::vector<uint8_t> buffer;
    after.WriteBlob(buffer);
    ReportImages(result, before, after);

    // The steps that fill the diff return no error here, so this is where a failed row write
    // shows. The image is replaced only after the rows succeeded, and the note is taken only after
    // both. Nothing is undone here on failure: ending the transaction is left to the caller.
    outcome = updater->GetResult();
    if (!outcome.IsSuccess())
        return outcome;
    outcome = Images->Update(id, buffer);
    if (outcome.IsSuccess())
        NoteKept(id, after);
    return outcome;
}

// Opens transactions on two databases: ordinary ones on Database, with the ledger, and
// reading-back ones on ReadBackDatabase, without it. The settings are fixed at construction;
// Purging is the one value the store itself changes afterwards, and it only goes from true to
// false.
class V1ObjectStore final : public ObjectStore, public LedgeredStore {
public:
    V1ObjectStore(const V1TableNames& names, std::shared_ptr<Data::Database> database,
                  std::shared_ptr<Data::Database> readBack,
                  std::shared_ptr<const KnownPredicates> known, PurgeRandomSource random)
        : Names(names),
          Database(std::move(database)),
          ReadBackDatabase(std::move(readBack)),
          Known(std::move(known)),
          Random(std::move(random)),
          Purging(Known != nullptr),
          Ledger(std::make_shared<TupleLedger>(*this, Names.BusinessObjects,
                                               "it came back as another object than was written")) {
        // Registered in the body, when all members are set, because the ledger holds this store as
        // its LedgeredStore and takes the table name from Names.
        Relational::AddKeptLedger(Ledger);
    }
    // Transactions share the ledger, so it can outlive the store it was built on; it is detached
    // while the store's members still exist.
    ~V1ObjectStore() override { Ledger->Detach(); }

    Common::Error BeginTransaction(std::unique_ptr<ObjectStoreTransaction>& transaction) override {
        std::unique_ptr<Data::Connection> connection = Database->Connect();
        // Runs before the transaction begins on this connection, so the purge is not part of the
        // caller's transaction.
        PurgeStep(*connection);
        return BeginOn(std::move(connection), Ledger, transaction);
    }

    // On a connection of ReadBackDatabase: of an SQLite file, the file its path names now. It
    // purges nothing and notes nothing.
    Common::Error BeginReadingBack(std::unique_ptr<ObjectStoreTransaction>& transaction) override {
        return BeginOn(ReadBackDatabase->Connect(), nullptr, transaction);
    }
    // The store's own transactions are V1StoreTransaction.
    Common::Error ReadBackStored(
        const ObjectStoreTransaction& reading,
        const std::map<Common::Guid, Security::Sha256Digest>& written,
        std::map<Common::Guid, std::optional<std::string>>& found) override {
        // The cast is not checked: reading must be a transaction that a V1ObjectStore opened, such
        // as one from BeginReadingBack.
        return static_cast<const V1StoreTransaction&>(reading).ReadBackStored(written, found);
    }

private:
    Common::Error BeginOn(std::unique_ptr<Data::Connection> connection,
                          std::shared_ptr<TupleLedger> ledger,
                          std::unique_ptr<ObjectStoreTransaction>& transaction) {
        // A transaction still held by the caller is destroyed first, which rolls it back if it was
        // open, before the new one begins. The new one is handed over even when Begin fails, so
        // the returned error decides, not the pointer.
        transaction.reset();
        auto created = std::make_unique<V1StoreTransaction>(std::move(connection), Names, Known,
                                                            std::move(ledger));
        V1StoreTransaction& begun = *created;
        transaction = std::move(created);
        return begun.Begin();
    }

    // One subject of surplus rows per transaction start, while the draws allow and rows remain.
    void PurgeStep(Data::Connection& connection) {
        if (!Purging.load())
            return;
        // A draw that is not a multiple of 3 stops purging for the rest of this store's life. With
        // the draws 3, 6 and 7, the first two transaction starts may each clear one subject, the
        // third clears none, and later starts return at the test above without drawing.
        if (Random() % 3 != 0) {
            Purging.store(false);
            return;
        }
        const std::string& table = Names.BusinessObjects;
        // When no subject qualifies, purging ends too, which spares later transactions the query.
        if (!ExecuteExistsQuery(connection, PurgeSubjects(table) + ";")) {
            Purging.store(false);
            return;
        }
        // Removes only the rows whose predicate is not indexed; the subject's other rows stay. The
        // subject then no longer qualifies, so the next step finds a different one.
        ExecuteSql(connection, "DELETE FROM " + table +
                                   " WHERE Predicate NOT IN (SELECT Predicate FROM "
                                   "IndexedPredicate) AND Subject IN (" +
                                   PurgeSubjects(table) + ");");
    }

    V1TableNames Names;
    std::shared_ptr<Data::Database> Database;
    std::shared_ptr<Data::Database> ReadBackDatabase;  // Relational::ReadBackDatabase's
    std::shared_ptr<const KnownPredicates> Known;
    PurgeRandomSource Random;
    // Starts true only when known predicates were given. It is atomic because transaction starts
    // on different threads share it.
    std::atomic<bool> Purging;
    std::shared_ptr<TupleLedger> Ledger;
};

class SqlObjectStoreType final : public ObjectStoreType {
public:
    // ReadBackDatabase is made from the member Database, which is set first; the parameter has
    // been moved from by then. An empty random source is replaced by std::rand, so PurgeStep can
    // call Random without a test.
    SqlObjectStoreType(std::shared_ptr<Data::Database> database,
                       std::shared_ptr<DbConfiguration> configuration,
                       std::shared_ptr<const KnownPredicates> known, PurgeRandomSource random)
        : Database(std::move(database)),
          ReadBackDatabase(Relational::ReadBackDatabase(Database, true)),
          Configuration(std::move(configuration)),
          Known(std::move(known)),
          Random(random ? std::move(random) : PurgeRandomSource(&std::rand)) {}

    std::unique_ptr<ObjectStore> CreateObjectStore(PatternFactory&,
                                                   const std::string& tablePrefix) override {
        const TupleStoreNames names(tablePrefix);
        {
            // The inner block releases this connection before the store is made. The schema step
            // runs for each store created, with table names derived from the prefix.
            std::unique_ptr<Data::Connection> connection = Database->Connect();
            Configuration->CreateSchema(*connection, names);
        }
        return std::make_unique<V1ObjectStore>(names.GetV1Names(), Database, ReadBackDatabase,
                                               Known, Random);
    }

private:
    std::shared_ptr<Data::Database> Database;
    std::shared_ptr<Data::Database> ReadBackDatabase;
    std::shared_ptr<DbConfiguration> Configuration;
    std::shared_ptr<const KnownPredicates> Known;
    PurgeRandomSource Random;
};

}  // namespace

std::unique_ptr<ObjectStoreType> CreateSqlObjectStoreType(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration,
    std::shared_ptr<const KnownPredicates> known, PurgeRandomSource random) {
    return std::make_unique<SqlObjectStoreType>(std::shared_ptr<Data::Database>(std::move(database)),
                                                std::move(configuration), std::move(known),
                                                std::move(random));
}

std::unique_ptr<ObjectStoreType> CreateSqliteV1ObjectStoreType(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration) {
    // Without known predicates the transactions use the plain tuple store and purging is off from
    // the start, so the random source is not drawn from.
    return CreateSqlObjectStoreType(std::move(database), std::move(configuration), nullptr);
}

}  // namespace Dml
