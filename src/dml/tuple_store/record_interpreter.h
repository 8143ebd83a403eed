#pragma once
// Turns result rows (Subject id, Predicate id, Value, ValueType) of the tables with identifier
// columns back into tuples for a consumer, through the predicate registry. A row that cannot be
// turned into a tuple (unknown subject or predicate id, a consumer that throws on it) is traced;
// its subject is then withheld: the consumer is told to discard it and its further rows are
// skipped, while the other subjects are delivered. FirstError answers the first such failure,
// which the reading operation returns after delivering the rest. A row whose value type is NULL
// carries no data: it is traced at level 3 and skipped, its subject delivered. One reading, one
// thread.
#include "common/error.h"
#include "common/guid.h"
#include "db/data_connection.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Por::Flat {
class TupleProcessor;
}

namespace Dml {

class IndexedPredicateRegistry;
class TupleStoreStats;

class RecordInterpreter final : public Data::RecordHandler {
public:
    RecordInterpreter(Por::Flat::TupleProcessor& consumer, IndexedPredicateRegistry& registry,
                      std::shared_ptr<TupleStoreStats> stats);

    void HandleRecord(const Data::Record& record) override;

    // Rows handed to the consumer (also those it threw on).
    uint32_t GetRowCount() const { return Rows; }
    const Common::Error& FirstError() const { return First; }

private:
    void Withhold(int64_t subjectId, const Common::Guid* subject, const Common::Error& error,
                  int32_t level);

    Por::Flat::TupleProcessor& Consumer;
    IndexedPredicateRegistry& Registry;
    std::shared_ptr<TupleStoreStats> Stats;
    uint32_t Rows = 0;
    int64_t LastSubjectId = 0;
    Common::Guid LastSubject{};
    // The subject whose rows are skipped; 0 for none (id 0 is never handed out).
    int64_t WithheldId = 0;
    Common::Error First;
};

}  // namespace Dml
