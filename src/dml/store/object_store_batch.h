#pragma once
// Store batches: a list of store operations run in order inside one transaction of a store. The
// first operation that fails (or throws) stops the batch and the transaction is rolled back;
// otherwise it commits. The builders make the operations; each keeps its own copy of what it is
// given (except the read's specification, see MakeSelectObjectImageOperation, and the objects
// that StoreOrUpdate and CreateIfNotExist share). An operation runs once; a batch runs on the
// caller's thread and locks nothing.
#include "dml/api/object_store.h"

#include <list>
#include <memory>

namespace Dml {

using ObjectStoreOperations = std::list<std::shared_ptr<ObjectStoreOperation>>;

// CreateObject of a deep copy of the object.
std::shared_ptr<ObjectStoreOperation> MakeCreateObjectOperation(const Por::ConstUnit& object);
// UpdateObject of the key (shared) with a deep copy of the patch.
std::shared_ptr<ObjectStoreOperation> MakeUpdateObjectOperation(const Por::ConstUnit& key,
                                                                const Por::ConstUnit& patch);
// UpdateObject with the same patch of every object the report selects; none is success.
std::shared_ptr<ObjectStoreOperation> MakeUpdateByPatternOperation(
    const ReportSpecification& specification, const Por::ConstUnit& patch);
// DeleteObject of the key (shared).
std::shared_ptr<ObjectStoreOperation> MakeDeleteObjectOperation(const Por::ConstUnit& key);
// DeleteObject of every object the report selects; none is success.
std::shared_ptr<ObjectStoreOperation> MakeDeleteByPatternOperation(
    const ReportSpecification& specification);
// ReadBySpecification into the consumer, which the operation owns. The specification is kept by
// reference: the caller keeps it alive until the batch has run.
std::shared_ptr<ObjectStoreOperation> MakeSelectObjectImageOperation(
    const ReportSpecification& specification, std::unique_ptr<ObjectConsumer> consumer);
// Creates the object (shared until then) when its key is not stored, else updates the stored
// object to equal it.
std::shared_ptr<ObjectStoreOperation> MakeStoreOrUpdateOperation(const Por::ConstUnit& object);
// Creates the object when its key is not stored, else writes its values over the stored object,
// keeping the stored values it does not carry (a "PackedDiff" unit is merged as a diff).
std::shared_ptr<ObjectStoreOperation> MakeStoreOrConsolidateOperation(const Por::ConstUnit& object);
// Creates the object (shared until then) when its key is not stored; else writes nothing.
std::shared_ptr<ObjectStoreOperation> MakeCreateIfNotExistOperation(const Por::ConstUnit& object);
// Consolidates as MakeStoreOrConsolidateOperation when the key is stored; else writes nothing.
std::shared_ptr<ObjectStoreOperation> MakeConsolidateIfExistsOperation(
    const Por::ConstUnit& object);

// Runs the operations in one transaction of the store and commits it. Answers the error that
// ended the batch: BeginTransaction's (nothing runs), the first failing operation's or the
// commit's; after either of the last two the transaction is rolled back, and a failing rollback
// is traced as 0xFC0001 "Transaction rollback has failed" (with its error as the cause), never
// returned. An exception thrown by an operation or the commit also rolls back and then reaches
// the caller unchanged. The list is empty when the call returns or throws, whatever the outcome.
Common::Error ExecuteObjectStoreBatch(ObjectStoreOperations& operations, ObjectStore& store);

namespace Detail {
// Where the rollback failures of batches are traced: Common::TraceError unless a test installs
// another. Answers the previous one. Not synchronised with running batches.
using BatchErrorTracer = void (*)(int32_t level, const Common::Error& error);
BatchErrorTracer SetBatchErrorTracerForTesting(BatchErrorTracer tracer);
}  // namespace Detail

}  // namespace Dml
