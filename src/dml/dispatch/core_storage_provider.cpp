/*
 * Makes storages that turn each request into a list of store operations, run the list as one batch
 * and hand the resulting error, success or not, to the caller's handler. Writes run against the
 * decorated store, which adds the core transactions, and reads run against the plain one. Both
 * paths read the clock before the batch, after it and after the handler was told, so store time
 * and completion time land in separate gauges.
 */
#include "dml/dispatch/core_storage_provider.h"

#include "dml/server/core/core_transaction.h"
#include "dml/store/object_store_batch.h"
#include "dml/store/operation_objects.h"

#include <chrono>
#include <string>

namespace Dml {

namespace {

// The words become the "action" label of a gauge; StorageCreate has no case of its own and takes
// the default.
const char* ActionWord(uint32_t action) {
    switch (action) {
    case StorageUpdate: return "upd";
    case StorageDelete: return "del";
    case StorageRead: return "rep";
    default: return "crt";
    }
}

// Reads report only two kinds, so for them anything but CompleteTime is labelled as execution
// time. For writes, ProcessingTime is the default.
const char* KindWord(uint32_t action, uint32_t kind) {
    if (action == StorageRead)
        return kind == CompleteTime ? "completeTime" : "executionTime";
    switch (kind) {
    case ExecutionTime: return "executionTime";
    case CompleteTime: return "completeTime";
    case BatchCount: return "batchCount";
    case BatchOperationCount: return "batchOperationCount";
    case ObjectsCount: return "objectsCount";
    default: return "processingTime";
    }
}

using Clock = std::chrono::system_clock;

// Whole milliseconds only: a step of 1.9 ms adds 1 to its gauge, and one under a millisecond adds
// 0.
double Milliseconds(Clock::time_point start, Clock::time_point end) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// Adds to the gauge of the action and kind, making and storing it on first use.
void AddToGauge(const StorageMetricsContext& metrics, uint32_t action, uint32_t kind,
                double value) {
    // Without a holder nothing is measured, and the storage works the same.
    if (!metrics.Gauges)
        return;
    const uint64_t id = StorageGaugeId(metrics.DispatcherId, metrics.CoreId, action, kind);
    // Must come before GetMetric, whose result is dereferenced unchecked.
    metrics.Gauges->StoreMetric(id, {{"dispId", std::to_string(metrics.DispatcherId)},
                                     {"coreId", std::to_string(metrics.CoreId)},
                                     {"action", ActionWord(action)},
                                     {"tag", KindWord(action, kind)}});
    metrics.Gauges->GetMetric(id)->Add(value);
}

// Passes the objects a select operation finds on to the reader's consumer as messages. It holds
// the consumer by reference, so it must not outlive the Read call that made it.
class ConsumerAdapter final : public ObjectConsumer {
public:
    explicit ConsumerAdapter(Async::ObjectConsumer<Message>& target) : Target(target) {}
    void OnObject(Por::Unit& object) override {
        // The copy gives the message a unit of its own, independent of the object the store passed
        // in.
        Target.Consume(Message{nullptr, std::shared_ptr<const Por::View::Unit>(object.CopyUnit())});
    }
    // A unit built for this read alone becomes the message's without a copy.
    void OnBuiltObject(Por::Unit& object) override {
        std::shared_ptr<const Por::View::Unit> built = object.ShareUnit();
        // ShareUnit can come back empty; the object then takes the copying path, so it still
        // reaches the consumer.
        if (!built) {
            OnObject(object);
            return;
        }
        Target.Consume(Message{nullptr, std::move(built)});
    }

private:
    Async::ObjectConsumer<Message>& Target;
};

// Keeps references to the store and the specification, so both must outlive the reader; the
// metrics context is its own copy.
class DataReader final : public Async::ObjectReader<Message> {
public:
    DataReader(ObjectStore& store, const ReportSpecification& specification,
               const StorageMetricsContext& metrics)
        : Store(store), Specification(specification), Metrics(metrics) {}

    std::shared_ptr<Async::Job> Read(Async::ObjectConsumer<Message>& consumer,
                                     Async::ActionHandler& handler) override {
        const Clock::time_point start = Clock::now();
        ObjectStoreOperations operations{MakeSelectObjectImageOperation(
            Specification, std::make_unique<ConsumerAdapter>(consumer))};
        // The consumer receives its objects during this call, before the handler hears of
        // completion. Execution time therefore includes the time the consumer spends on them.
        const Common::Error result = ExecuteObjectStoreBatch(operations, Store);
        const Clock::time_point executed = Clock::now();
        AddToGauge(Metrics, StorageRead, ExecutionTime, Milliseconds(start, executed));
        // The handler is told between the two clock readings, so CompleteTime shows how long the
        // client's completion took rather than the store.
        auto job = Async::ReportCompletion(result, handler);
        AddToGauge(Metrics, StorageRead, CompleteTime, Milliseconds(executed, Clock::now()));
        return job;
    }

private:
    ObjectStore& Store;
    const ReportSpecification& Specification;
    StorageMetricsContext Metrics;
};

class StorageImpl final : public Storage {
public:
    StorageImpl(ObjectStore& store, Por::Construction::UnitFactory& factory,
                CommitHandler& handler, StorageMetricsContext metrics)
        : Store(store), Transactions(factory, handler), Metrics(std::move(metrics)),
          Decorated(store, Transactions) {}

    std::unique_ptr<Async::ObjectReader<Message>> CreateReader(
        const ReportSpecification& specification) override {
        return std::make_unique<DataReader>(Store, specification, Metrics);
    }

    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler& handler) override {
        // Processing time covers only turning the unit into operations; Execute starts a clock of
        // its own for the batch.
        const Clock::time_point start = Clock::now();
        ObjectStoreOperations operations;
        // An operation unit expands into its list of operations and counts as one batch plus that
        // many operations, while a plain object becomes a single create operation and counts as
        // one object. A unit that expands to three operations adds 1 to batchCount and 3 to
        // batchOperationCount. Both cases are booked under StorageCreate.
        if (Operation::IsOperation(object)) {
            operations = Operation::MakeOperations(object);
            AddToGauge(Metrics, StorageCreate, BatchCount, 1);
            AddToGauge(Metrics, StorageCreate, BatchOperationCount,
                       static_cast<double>(operations.size()));
        } else {
            AddToGauge(Metrics, StorageCreate, ObjectsCount, 1);
            operations.push_back(MakeCreateObjectOperation(object));
        }
        AddToGauge(Metrics, StorageCreate, ProcessingTime, Milliseconds(start, Clock::now()));
        return Execute(StorageCreate, operations, handler);
    }

    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler& handler) override {
        ObjectStoreOperations operations{MakeUpdateObjectOperation(key, patch)};
        return Execute(StorageUpdate, operations, handler);
    }

    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override {
        ObjectStoreOperations operations{MakeDeleteObjectOperation(key)};
        return Execute(StorageDelete, operations, handler);
    }

private:
    // Common path of all three writes; the action only selects the gauges, since the operations
    // already say what to do. An error returned by the batch still has its times recorded.
    std::shared_ptr<Async::Job> Execute(uint32_t action, ObjectStoreOperations& operations,
                                        Async::ActionHandler& handler) {
        const Clock::time_point start = Clock::now();
        const Common::Error result = ExecuteObjectStoreBatch(operations, Decorated);
        const Clock::time_point executed = Clock::now();
        AddToGauge(Metrics, action, ExecutionTime, Milliseconds(start, executed));
        auto job = Async::ReportCompletion(result, handler);
        AddToGauge(Metrics, action, CompleteTime, Milliseconds(executed, Clock::now()));
        return job;
    }

    ObjectStore& Store;
    // Must stay declared before Decorated, which is constructed with it: members are built in
    // declaration order and destroyed in reverse.
    CoreTransactionFactory Transactions;
    StorageMetricsContext Metrics;
    DecoratingDataStore Decorated;
};

}  // namespace

uint64_t StorageGaugeId(uint32_t dispatcherId, uint32_t coreId, uint32_t action, uint32_t kind) {
    // Two decimal digits each are left for the kind, the action and the core. Dispatcher 1, core
    // 2, StorageRead (5) and CompleteTime (2) give 200000000 + 1000000 + 20000 + 500 + 2 =
    // 201020502.
    const uint32_t id = 200000000u + dispatcherId * 1000000u + coreId * 10000u + action * 100u + kind;
    return id;
}

CoreStorageProvider::CoreStorageProvider(ObjectStore& store,
                                         Por::Construction::UnitFactory& factory,
                                         StorageMetricsContext metrics)
    : Store(store), Factory(factory), Metrics(std::move(metrics)) {}

std::unique_ptr<Storage> CoreStorageProvider::CreateStorage(CommitHandler& handler) {
    // Each storage gets its own transaction factory, tied to this commit handler, and its own copy
    // of the metrics context, whose gauges holder is shared.
    return std::make_unique<StorageImpl>(Store, Factory, handler, Metrics);
}

}  // namespace Dml
