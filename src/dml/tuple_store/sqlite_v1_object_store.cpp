/*
 * Keeps objects in a tuple table and an image table, with one database connection per transaction.
 * Creating a store first builds the schema on a short-lived connection; each transaction then
 * opens its own, may purge some surplus rows on it, and begins. Creates, deletes and reads run as
 * data operations against the tuple store and the image table, while an update compares the rows
 * of the stored image with those of the patched object. Commit or rollback gives up the
 * connection, and later calls on that transaction return an error.
 */
#include "dml/tuple_store/sqlite_v1_object_store.h"

#include "db/data_connection.h"
#include "db/service_table.h"
#include "dml/api/errors.h"
#include "dml/api/object_key.h"
#include "dml/tuple_store/data_operations.h"
#include "dml/tuple_store/db_configuration.h"
#include "dml/tuple_store/object_image_table.h"
#include "dml/tuples/store_names.h"
#include "por/diff/diff_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <atomic>
#include <cstdlib>
#include <utility>

namespace Dml {

namespace {

// Selects at most one subject: t1 finds a subject whose ^Is row names one of the two types, t2 a
// row of that same subject whose predicate is not in IndexedPredicate. The text has no closing
// semicolon because PurgeStep uses it both as a statement and inside an IN clause.
std::string PurgeSubjects(const std::string& table) {
    return "SELECT t2.Subject FROM " + table + " t1, " + table +
           " t2 WHERE t1.Predicate='^Is' AND t1.Value IN ('Tol::History::Plain::Activity', "
           "'Dovo::Dto::ProtectionPlan') AND t1.Subject=t2.Subject AND t2.Predicate NOT IN "
           "(SELECT Predicate FROM IndexedPredicate) LIMIT 1";
}

// A null result means the caller wants no images.
void ReportImagesOfUpdate(const std::shared_ptr<StoreModificationResult>& result,
                          const Por::Unit& before, const Por::Unit& after) {
    if (!result)
        return;
    result->OnOldImage(before);
    result->OnNewImage(after);
}

class V1StoreTransaction final : public IterableObjectStoreTransaction {
public:
    V1StoreTransaction(std::unique_ptr<Data::Connection> connection, const V1TableNames& names,
                       std::shared_ptr<const KnownPredicates> known)
        : Connection(std::move(connection)), Names(names) {
        // The tuple store and the image table are built on a reference to the connection, so
        // Connection has to be set first, which the initializer list does.
        Tuples = CreateDbTupleStoreV1(*Connection, Names);
        // Without a known set the plain store is used and the filtering switches set during an
        // update have no effect on the rows.
        if (known)
            Tuples = std::make_unique<UnknownPredicatesFilteringTupleStoreV1>(std::move(Tuples),
                                                                              std::move(known));
        Images = CreateDbImageTable(*Connection, Names);
    }

    ~V1StoreTransaction() override {
        // Both helpers refer to the connection and go first. Connection is still set only if
        // neither Commit nor Rollback ran, so a transaction that is simply dropped is rolled back.
        Images.reset();
        Tuples.reset();
        if (Connection)
            Connection->Rollback();
    }

    Common::Error Begin() { return Connection->BeginTransaction(); }

    Common::Error CreateObject(const Por::Unit& object,
                               const std::shared_ptr<StoreModificationResult>& result) override {
        return ExecuteOperation(CreateInsertObjectOperation(object, result));
    }

    Common::Error UpdateObject(const Por::ConstUnit& key, const Por::Unit& patch,
                               const std::shared_ptr<StoreModificationResult>& result) override;

    Common::Error DeleteObject(const Por::ConstUnit& key,
                               const std::shared_ptr<StoreModificationResult>& result) override {
        return ExecuteOperation(CreateDeleteObjectOperation(key, result));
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

    // Shared by reads and writes. It can be const because the unique_ptr members still give
    // non-const access to the stores they point to.
    Common::Error ExecuteOperation(std::unique_ptr<DataOperation> operation) const {
        // After Finish the tuple store and image table still exist but their connection is gone;
        // this check keeps an operation from reaching them.
        if (!Connection)
            return ClosedError();
        return BoundDataOperation(std::move(operation), *Tuples, *Images).Run();
    }

private:
    static Common::Error ClosedError() {
        return Common::MakeTraceLevelError(0x00FC0031, u"DML: The store transaction has ended.", 2,
                                           COMMON_LINE_TAG);
    }

    // Moving the connection into a local ends the transaction whatever the database answers: after
    // a failed commit a further Commit or Rollback gets ClosedError, and the connection is
    // released on return.
    Common::Error Finish(bool commit) {
        if (!Connection)
            return ClosedError();
        std::unique_ptr<Data::Connection> connection = std::move(Connection);
        return commit ? connection->Commit() : connection->Rollback();
    }

    Common::Error GenerateUpdate(const Por::ConstUnit& key, const Por::Unit& patch,
                                 const std::shared_ptr<StoreModificationResult>& result);
    static Common::Error CreateUpdatedImage(const Por::ConstUnit& key, const Por::Unit& patch);

    std::unique_ptr<Data::Connection> Connection;
    V1TableNames Names;
    // Operations of the const reads change nothing the caller sees; the members are used by
    // the transaction's one thread.
    std::unique_ptr<TupleStoreV1> Tuples;
    std::unique_ptr<ObjectImageTable> Images;
};

Common::Error V1StoreTransaction::UpdateObject(
    const Por::ConstUnit& key, const Por::Unit& patch,
    const std::shared_ptr<StoreModificationResult>& result) {
    // Checked here as well, since an update does not pass through ExecuteOperation.
    if (!Connection)
        return ClosedError();
    return GenerateUpdate(key, patch, result);
}

// Returns the error for a patch that GenerateUpdate cannot apply; no image is made here.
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
    // The updater's calls return nothing. It keeps its first failure, which is why the steps below
    // run unchecked until GetResult is asked near the end.
    std::unique_ptr<TupleUpdaterV1> updater = Tuples->CreateUpdater();
    Tuples::DiffBuilder diff(*updater);

    Por::Unit before;
    bool rows = false;
    Common::Error outcome = ReadStoredObject(*Images, *Tuples, id, before, rows);
    if (!outcome.IsSuccess())
        return outcome;
    // A read that succeeds but leaves the unit invalid means that no object is stored under this
    // key.
    if (!before.IsValid())
        return MakeObjectNotFoundError(COMMON_LINE_TAG, key);

    // Thrown, whereas a failed read or a missing object is returned, so callers have to be ready
    // for both.
    if (!patch.IsValid() ||
        !Por::Util::HasTrait(patch.GetUnit(), Por::Title(Por::DiffMarker::PackedDiff)))
        Common::ThrowError(CreateUpdatedImage(key, patch));

    // Whether filtering applies is decided from the unit itself, so the switch is set before the
    // tuples of the stored object and again before those of the patched one.
    updater->EnableFiltering(IsNarrowedObjectType(before));
    ProduceObjectTuples(before, id, diff.GetTuplesFiller());

    Por::Unit after = Por::ConstUnit(before).ApplyDiff(patch);
    updater->EnableFiltering(IsNarrowedObjectType(after));
    ProduceObjectTuples(after, id, diff.GetDiffFiller());
    // Has to come last: only when every tuple of the patched object has been offered is it known
    // which old rows have no counterpart.
    diff.DeleteRemaining();

    std::vector<uint8_t> buffer;
    after.WriteBlob(buffer);
    // Both images are reported before the outcome of the row writes is looked at, so a result may
    // hold them although the update then returns an error.
    ReportImagesOfUpdate(result, before, after);

    // The image is written only after the row writes succeeded. On failure the transaction stays
    // open, and ending it is left to the caller.
    outcome = updater->GetResult();
    if (!outcome.IsSuccess())
        return outcome;
    return Images->Update(id, buffer);
}

class V1ObjectStore final : public ObjectStore {
public:
    V1ObjectStore(const V1TableNames& names, std::shared_ptr<Data::Database> database,
                  std::shared_ptr<const KnownPredicates> known, PurgeRandomSource random)
        : Names(names),
          Database(std::move(database)),
          Known(std::move(known)),
          Random(std::move(random)),
          Purging(Known != nullptr) {}

    // The purge runs before Begin, so its delete is not part of the caller's transaction and a
    // rollback does not bring those rows back.
    Common::Error BeginTransaction(std::unique_ptr<ObjectStoreTransaction>& transaction) override {
        std::unique_ptr<Data::Connection> connection = Database->Connect();
        PurgeStep(*connection);
        // An open transaction of this kind still held in the output pointer is destroyed, and
        // thereby rolled back, before the new one begins.
        transaction.reset();
        auto created = std::make_unique<V1StoreTransaction>(std::move(connection), Names, Known);
        // Keeps the concrete type reachable after ownership moves to the caller, who receives the
        // object even when Begin fails.
        V1StoreTransaction& begun = *created;
        transaction = std::move(created);
        return begun.Begin();
    }

private:
    // One subject of surplus rows per transaction start, while the draws allow and rows remain.
    void PurgeStep(Data::Connection& connection) {
        if (!Purging.load())
            return;
        // Purging goes on only for a draw divisible by three: 9 lets this start purge, while 7
        // leaves remainder 1 and ends purging for the rest of this store's life.
        if (Random() % 3 != 0) {
            Purging.store(false);
            return;
        }
        const std::string& table = Names.BusinessObjects;
        // No subject with surplus rows is left, so later starts skip the query as well.
        if (!ExecuteExistsQuery(connection, PurgeSubjects(table) + ";")) {
            Purging.store(false);
            return;
        }
        // The subject is selected again inside the delete. Only its rows with predicates outside
        // IndexedPredicate go; its indexed rows stay.
        ExecuteSql(connection, "DELETE FROM " + table +
                                   " WHERE Predicate NOT IN (SELECT Predicate FROM "
                                   "IndexedPredicate) AND Subject IN (" +
                                   PurgeSubjects(table) + ");");
    }

    V1TableNames Names;
    std::shared_ptr<Data::Database> Database;
    std::shared_ptr<const KnownPredicates> Known;
    PurgeRandomSource Random;
    // Declared after Known, because its initial value is read from that member once the parameter
    // has been moved away. It is never set back to true; being atomic, it can be read and cleared
    // by transactions starting on several threads.
    std::atomic<bool> Purging;
};

class SqlObjectStoreType final : public ObjectStoreType {
public:
    // An empty random source is replaced by std::rand, so the stores can call Random without
    // testing it.
    SqlObjectStoreType(std::shared_ptr<Data::Database> database,
                       std::shared_ptr<DbConfiguration> configuration,
                       std::shared_ptr<const KnownPredicates> known, PurgeRandomSource random)
        : Database(std::move(database)),
          Configuration(std::move(configuration)),
          Known(std::move(known)),
          Random(random ? std::move(random) : PurgeRandomSource(&std::rand)) {}

    std::unique_ptr<ObjectStore> CreateObjectStore(PatternFactory&,
                                                   const std::string& tablePrefix) override {
        const TupleStoreNames names(tablePrefix);
        {
            // The block releases the schema connection before the store is made, so it is not held
            // while transactions open theirs.
            std::unique_ptr<Data::Connection> connection = Database->Connect();
            Configuration->CreateSchema(*connection, names);
        }
        return std::make_unique<V1ObjectStore>(names.GetV1Names(), Database, Known, Random);
    }

private:
    std::shared_ptr<Data::Database> Database;
    std::shared_ptr<DbConfiguration> Configuration;
    std::shared_ptr<const KnownPredicates> Known;
    PurgeRandomSource Random;
};

}  // namespace

// Turns sole ownership of the database into shared ownership, because each store created later
// keeps a reference and may outlive the type object.
std::unique_ptr<ObjectStoreType> CreateSqlObjectStoreType(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration,
    std::shared_ptr<const KnownPredicates> known, PurgeRandomSource random) {
    return std::make_unique<SqlObjectStoreType>(std::shared_ptr<Data::Database>(std::move(database)),
                                                std::move(configuration), std::move(known),
                                                std::move(random));
}

// Passing no known set turns off both features that depend on it: tuples are not filtered, and
// Purging starts as false.
std::unique_ptr<ObjectStoreType> CreateSqliteV1ObjectStoreType(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration) {
    return CreateSqlObjectStoreType(std::move(database), std::move(configuration), nullptr);
}

}  // namespace Dml
