#pragma once
// The storage of one dispatcher core: writes run as store batches in core transactions over the
// core's store (pre-commit, commit, post-commit that publishes), reads run in plain store
// transactions, and each write and read adds its times and counts to gauges of the dispatcher's
// "dml_perf" holder. Everything completes on the calling thread; jobs are always empty. The
// store and the unit factory must outlive the provider and every storage it makes.
#include "common/counters.h"
#include "dml/server/gateway/storage.h"
#include "por/unit/unit_factory.h"

#include <cstdint>
#include <memory>

namespace Dml {

struct StorageMetricsContext {
    uint32_t DispatcherId = 0;
    uint32_t CoreId = 0;
    std::shared_ptr<Core::Counters::GaugesHolder> Gauges;
};

enum StorageAction : uint32_t { StorageCreate = 0, StorageUpdate = 1, StorageDelete = 2, StorageRead = 5 };
enum StorageGaugeKind : uint32_t {
    ProcessingTime = 0,
    ExecutionTime = 1,
    CompleteTime = 2,
    BatchCount = 3,
    BatchOperationCount = 4,
    ObjectsCount = 5,
};

// 200000000 + dispatcher × 1000000 + core × 10000 + action × 100 + kind, in 32-bit arithmetic.
uint64_t StorageGaugeId(uint32_t dispatcherId, uint32_t coreId, uint32_t action, uint32_t kind);

class CoreStorageProvider : public StorageProvider {
public:
    CoreStorageProvider(ObjectStore& store, Por::Construction::UnitFactory& factory,
                        StorageMetricsContext metrics);
    std::unique_ptr<Storage> CreateStorage(CommitHandler& handler) override;

private:
    ObjectStore& Store;
    Por::Construction::UnitFactory& Factory;
    StorageMetricsContext Metrics;
};

}  // namespace Dml
