#include "dml/store/object_store_batch.h"

#include "common/trace.h"
#include "dml/api/errors.h"
#include "dml/api/object_consumers.h"
#include "dml/api/store_helpers.h"
#include "por/diff/diff_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace Dml {
namespace {

void TraceBatchErrorToSinks(int32_t level, const Common::Error& error) {
    Common::TraceError(level, error);
}

std::atomic<Detail::BatchErrorTracer> g_batchErrorTracer{&TraceBatchErrorToSinks};

// The writes of a batch observe nothing.
const std::shared_ptr<StoreModificationResult> NoBatchResult;

// Keeps the first object it is handed, shared rather than copied.
class SharingObjectConsumer final : public ObjectConsumer {
public:
    void OnObject(Por::Unit& object) override {
        if (!Object.IsValid())
            Object = object;
    }
    Por::Unit Object;
};

// The stored object under the key of `object` (empty when there is none) or the read's error.
// The operations below only read it, and only before their write: the store's own unit is
// shared, never copied, and never changed through it.
Common::Error ReadStoredObject(const ObjectStoreTransaction& transaction,
                               const Por::ConstUnit& object, Por::Unit& stored) {
    SharingObjectConsumer consumer;
    Common::Error error = transaction.ReadObject(FindObjectKey(object), consumer);
    if (error.GetCode() != 0)
        return error;
    stored = consumer.Object;
    return Common::Success;
}

// Writes the values of `object` over the stored object and sends the difference as the patch.
Common::Error ConsolidateStored(ObjectStoreTransaction& transaction, const Por::Unit& object,
                                const Por::ConstUnit& stored) {
    const Por::Unit consolidated = stored.ApplyDiff(object);
    return transaction.UpdateObject(FindObjectKey(object), stored.MakeDiff(consolidated),
                                    NoBatchResult);
}

class CreateObjectStoreOperation final : public ObjectStoreOperation {
public:
    explicit CreateObjectStoreOperation(const Por::ConstUnit& object) : Object(object) {}
    Common::Error Perform(ObjectStoreTransaction& transaction) override {
        return transaction.CreateObject(Object, NoBatchResult);
    }

private:
    Por::Unit Object;
};

class UpdateObjectStoreOperation final : public ObjectStoreOperation {
public:
    UpdateObjectStoreOperation(const Por::ConstUnit& key, const Por::ConstUnit& patch)
        : Key(key), Patch(patch) {}
    Common::Error Perform(ObjectStoreTransaction& transaction) override {
        return transaction.UpdateObject(Key, Patch, NoBatchResult);
    }

private:
    Por::ConstUnit Key;
    Por::Unit Patch;
};

class DeleteObjectStoreOperation final : public ObjectStoreOperation {
public:
    explicit DeleteObjectStoreOperation(const Por::ConstUnit& key) : Key(key) {}
    Common::Error Perform(ObjectStoreTransaction& transaction) override {
        return transaction.DeleteObject(Key, NoBatchResult);
    }

private:
    Por::ConstUnit Key;
};

// The keys of the selected objects, read before the first write so that the writes cannot
// change what is selected.
Common::Error ReadSelectedKeys(const ObjectStoreTransaction& transaction,
                               const ReportSpecification& specification,
                               std::vector<Por::Unit>& keys) {
    MultipleObjectConsumer consumer(keys);
    return ReadObjectKeys(transaction, specification, consumer);
}

class UpdateByPatternStoreOperation final : public ObjectStoreOperation {
public:
    UpdateByPatternStoreOperation(const ReportSpecification& specification,
                                  const Por::ConstUnit& patch)
        : Specification(specification), Patch(patch) {}
    Common::Error Perform(ObjectStoreTransaction& transaction) override {
        std::vector<Por::Unit> keys;
        Common::Error error = ReadSelectedKeys(transaction, Specification, keys);
        const bool packed =
            Patch.IsValid() &&
            Por::Util::HasTrait(Patch.GetUnit(), Por::Title(Por::DiffMarker::PackedDiff));
        for (size_t i = 0; error.GetCode() == 0 && i < keys.size(); ++i)
            error = packed ? transaction.UpdateObject(keys[i], Patch, NoBatchResult)
                           : UpdateByOverlay(transaction, keys[i]);
        return error;
    }

private:
    // A patch written by hand (not a packed diff) is laid over each stored object, and the
    // store gets the packed difference: stores that keep objects as tuples or rows take
    // nothing else.
    Common::Error UpdateByOverlay(ObjectStoreTransaction& transaction, const Por::Unit& key) {
        SingleObjectConsumer consumer;
        const Common::Error error = transaction.ReadObject(key, consumer);
        if (error.GetCode() != 0)
            return error;
        const Por::Unit stored = consumer.GetObject();
        // Gone since its key was read: the store's own update reports the missing object.
        if (!stored.IsValid())
            return transaction.UpdateObject(key, Patch, NoBatchResult);
        try {
            const Por::Unit updated = Por::ConstUnit(stored).ApplyDiff(Patch);
            return transaction.UpdateObject(key, Por::ConstUnit(stored).MakeDiff(updated),
                                            NoBatchResult);
        } catch (const Common::Error& failure) {
            return failure;
        }
    }

    ReportSpecification Specification;
    Por::Unit Patch;
};

class DeleteByPatternStoreOperation final : public ObjectStoreOperation {
public:
    explicit DeleteByPatternStoreOperation(const ReportSpecification& specification)
        : Specification(specification) {}
    Common::Error Perform(ObjectStoreTransaction& transaction) override {
        std::vector<Por::Unit> keys;
        Common::Error error = ReadSelectedKeys(transaction, Specification, keys);
        for (size_t i = 0; error.GetCode() == 0 && i < keys.size(); ++i)
            error = transaction.DeleteObject(keys[i], NoBatchResult);
        return error;
    }

private:
    ReportSpecification Specification;
};

class StoreOrUpdateOperation final : public ObjectStoreOperation {
public:
    explicit StoreOrUpdateOperation(const Por::ConstUnit& object) : Object(object) {}
    Common::Error Perform(ObjectStoreTransaction& transaction) override {
        Por::Unit stored;
        Common::Error error = ReadStoredObject(transaction, Object, stored);
        if (error.GetCode() != 0)
            return error;
        if (!stored.IsValid())
            return transaction.CreateObject(Por::Unit(Object), NoBatchResult);
        const Por::ConstUnit& before = stored;
        // The store decides what an unchanged object costs: one that keeps the object as
        // stored is spared the patch, else the patch is sent even when empty. One it does not
        // hold as a write would leave it is written again.
        if (transaction.KeepsAsStored(before, Object)) {
            bool held = true;
            const Common::Error left = transaction.LeaveAsStored(FindObjectKey(Object), held);
            if (!left.IsSuccess() || held)
                return left;
        }
        return transaction.UpdateObject(FindObjectKey(Object), before.MakeDiff(Object),
                                        NoBatchResult);
    }

    const Por::ConstUnit* ReadsStoredCopyOf() const override { return &Object; }

private:
    // Shared until the operation runs: a batch of many objects holds one copy of each.
    Por::ConstUnit Object;
};

class StoreOrConsolidateOperation final : public ObjectStoreOperation {
public:
    explicit StoreOrConsolidateOperation(const Por::ConstUnit& object) : Object(object) {}
    Common::Error Perform(ObjectStoreTransaction& transaction) override {
        Por::Unit stored;
        Common::Error error = ReadStoredObject(transaction, Object, stored);
        if (error.GetCode() != 0)
            return error;
        if (!stored.IsValid())
            return transaction.CreateObject(Object, NoBatchResult);
        return ConsolidateStored(transaction, Object, stored);
    }

    const Por::ConstUnit* ReadsStoredCopyOf() const override { return &Object; }

private:
    Por::Unit Object;
};

class CreateIfNotExistOperation final : public ObjectStoreOperation {
public:
    explicit CreateIfNotExistOperation(const Por::ConstUnit& object) : Object(object) {}
    Common::Error Perform(ObjectStoreTransaction& transaction) override {
        Por::Unit stored;
        Common::Error error = ReadStoredObject(transaction, Object, stored);
        if (error.GetCode() != 0 || stored.IsValid())
            return error;
        return transaction.CreateObject(Por::Unit(Object), NoBatchResult);
    }

    const Por::ConstUnit* ReadsStoredCopyOf() const override { return &Object; }

private:
    Por::ConstUnit Object;
};

class ConsolidateIfExistsOperation final : public ObjectStoreOperation {
public:
    explicit ConsolidateIfExistsOperation(const Por::ConstUnit& object) : Object(object) {}
    Common::Error Perform(ObjectStoreTransaction& transaction) override {
        Por::Unit stored;
        Common::Error error = ReadStoredObject(transaction, Object, stored);
        if (error.GetCode() != 0 || !stored.IsValid())
            return error;
        return ConsolidateStored(transaction, Object, stored);
    }

    const Por::ConstUnit* ReadsStoredCopyOf() const override { return &Object; }

private:
    Por::Unit Object;
};

class SelectObjectImageOperation final : public ObjectStoreOperation {
public:
    SelectObjectImageOperation(const ReportSpecification& specification,
                               std::unique_ptr<ObjectConsumer> consumer)
        : Specification(specification), Consumer(std::move(consumer)) {
        if (!Consumer)
            throw MakeNullPointerError(COMMON_LINE_TAG);
    }
    Common::Error Perform(ObjectStoreTransaction& transaction) override {
        return ReadBySpecification(transaction, Specification, *Consumer);
    }
    bool Writes() const override { return false; }

private:
    const ReportSpecification& Specification;
    std::unique_ptr<ObjectConsumer> Consumer;
};

// One run of a batch: the operations still to run and the open transaction.
class BatchRunner {
public:
    explicit BatchRunner(ObjectStoreOperations& operations) { Pending.swap(operations); }

    Common::Error Run(ObjectStore& store) {
        Common::Error error = store.BeginTransaction(Transaction);
        if (error.GetCode() != 0)
            return error;
        if (!Transaction)
            return MakeNullPointerError(COMMON_LINE_TAG);
        // The first failure ends the batch with a rollback of all of it.
        Transaction->ExpectWholeRollback();
        try {
            if (std::any_of(Pending.begin(), Pending.end(), [](const auto& operation) {
                    return operation && operation->Writes();
                })) {
                error = Transaction->ExpectWrites();
                if (error.GetCode() != 0)
                    return Rollback(error);
            }
            // The objects the operations read first are read together.
            std::vector<Por::ConstUnit> reads;
            for (const std::shared_ptr<ObjectStoreOperation>& operation : Pending)
                if (const Por::ConstUnit* object = operation ? operation->ReadsStoredCopyOf() : nullptr)
                    reads.push_back(*object);
            if (reads.size() > 1)
                Transaction->ReadAhead(reads);
            while (!Pending.empty()) {
                // Released right after it ran.
                const std::shared_ptr<ObjectStoreOperation> operation = std::move(Pending.front());
                Pending.pop_front();
                error = operation ? operation->Perform(*Transaction)
                                  : MakeNullPointerError(COMMON_LINE_TAG);
                if (error.GetCode() != 0)
                    return Rollback(error);
            }
            error = Transaction->Commit();
        } catch (...) {
            // A database store would otherwise discard its work only when the transaction is
            // destroyed; roll back explicitly so every store sees the same end.
            Rollback(Common::Success);
            throw;
        }
        if (error.GetCode() != 0)
            return Rollback(error);
        return Common::Success;
    }

private:
    // Rolls back and drops the transaction; answers the error that ended the batch unchanged.
    // The rollback's own failure is traced, never returned.
    Common::Error Rollback(const Common::Error& ending) {
        if (Transaction) {
            Common::Error rollback;
            try {
                rollback = Transaction->Rollback();
            } catch (const Common::Error& thrown) {
                rollback = thrown;
            }
            if (rollback.GetCode() != Common::Success.GetCode()) {
                Common::Error failure(0x00FC0001, "Transaction rollback has failed",
                                      COMMON_LINE_TAG);
                failure.SetSubError(rollback);
                g_batchErrorTracer.load()(4, failure);
            }
            Transaction.reset();
        }
        return ending;
    }

    ObjectStoreOperations Pending;
    std::unique_ptr<ObjectStoreTransaction> Transaction;
};

}  // namespace

std::shared_ptr<ObjectStoreOperation> MakeCreateObjectOperation(const Por::ConstUnit& object) {
    return std::make_shared<CreateObjectStoreOperation>(object);
}

std::shared_ptr<ObjectStoreOperation> MakeUpdateObjectOperation(const Por::ConstUnit& key,
                                                                const Por::ConstUnit& patch) {
    return std::make_shared<UpdateObjectStoreOperation>(key, patch);
}

std::shared_ptr<ObjectStoreOperation> MakeUpdateByPatternOperation(
    const ReportSpecification& specification, const Por::ConstUnit& patch) {
    return std::make_shared<UpdateByPatternStoreOperation>(specification, patch);
}

std::shared_ptr<ObjectStoreOperation> MakeDeleteObjectOperation(const Por::ConstUnit& key) {
    return std::make_shared<DeleteObjectStoreOperation>(key);
}

std::shared_ptr<ObjectStoreOperation> MakeDeleteByPatternOperation(
    const ReportSpecification& specification) {
    return std::make_shared<DeleteByPatternStoreOperation>(specification);
}

std::shared_ptr<ObjectStoreOperation> MakeSelectObjectImageOperation(
    const ReportSpecification& specification, std::unique_ptr<ObjectConsumer> consumer) {
    return std::make_shared<SelectObjectImageOperation>(specification, std::move(consumer));
}

std::shared_ptr<ObjectStoreOperation> MakeStoreOrUpdateOperation(const Por::ConstUnit& object) {
    return std::make_shared<StoreOrUpdateOperation>(object);
}

std::shared_ptr<ObjectStoreOperation> MakeStoreOrConsolidateOperation(
    const Por::ConstUnit& object) {
    return std::make_shared<StoreOrConsolidateOperation>(object);
}

std::shared_ptr<ObjectStoreOperation> MakeCreateIfNotExistOperation(const Por::ConstUnit& object) {
    return std::make_shared<CreateIfNotExistOperation>(object);
}

std::shared_ptr<ObjectStoreOperation> MakeConsolidateIfExistsOperation(
    const Por::ConstUnit& object) {
    return std::make_shared<ConsolidateIfExistsOperation>(object);
}

Common::Error ExecuteObjectStoreBatch(ObjectStoreOperations& operations, ObjectStore& store) {
    BatchRunner runner(operations);
    return runner.Run(store);
}

namespace Detail {

BatchErrorTracer SetBatchErrorTracerForTesting(BatchErrorTracer tracer) {
    return g_batchErrorTracer.exchange(tracer ? tracer : &TraceBatchErrorToSinks);
}

}  // namespace Detail

}  // namespace Dml
