/*
 * Each row is resolved in a fixed order: subject id, predicate id, value type, then value, and the
 * resulting SimpleTuple goes to the consumer. Failures meet in Withhold, which records the error
 * and marks the subject whose later rows are skipped. The resolved subject and the withheld one
 * are each remembered as a single id, so rows need to arrive grouped by subject. Nothing resets
 * this state, so each reading needs its own instance.
 */
#include "dml/tuple_store/record_interpreter.h"

#include "common/trace.h"
#include "dml/tuple_store/tuple_store.h"
#include "dml/tuple_store/tuple_writer.h"
#include "dml/tuples/flat_tuple.h"
#include "dml/tuples/indexed_predicate_registry.h"

#include <string>
#include <vector>

namespace Dml {
namespace {

Common::Error RowError(const std::string& message, int32_t level) {
    return Common::MakeTraceLevelError(0x00FC0001, Common::FromUtf8(message),
                                       static_cast<uint64_t>(level), COMMON_LINE_TAG);
}

}  // namespace

RecordInterpreter::RecordInterpreter(Por::Flat::TupleProcessor& consumer,
                                     IndexedPredicateRegistry& registry,
                                     std::shared_ptr<TupleStoreStats> stats)
    : Consumer(consumer), Registry(registry), Stats(std::move(stats)) {}

void RecordInterpreter::Withhold(int64_t subjectId, const Common::Guid* subject,
                                 const Common::Error& error, int32_t level) {
    Common::TraceError(level, error);
    if (First.IsSuccess())
        First = error;
    WithheldId = subjectId;
    if (subject)
        Consumer.DiscardSubject(*subject);
}

void RecordInterpreter::HandleRecord(const Data::Record& record) {
    const int64_t subjectId = static_cast<int32_t>(record.GetInt64(0));
    // The test for 0 keeps the initial marker from matching a row with id 0, which would then
    // vanish without a trace.
    if (subjectId != 0 && subjectId == WithheldId)
        return;
    // The registry is asked only when the id changes. Id 0 is looked up each time, because
    // LastSubjectId starts at 0 and the row would otherwise be delivered under the empty GUID.
    if (subjectId != LastSubjectId || subjectId == 0) {
        std::optional<Common::Guid> subject = Registry.FindSubjectById(static_cast<int32_t>(subjectId));
        if (!subject) {
            Withhold(subjectId, nullptr,
                     RowError("Subject with ID(" + std::to_string(subjectId) +
                                  ") not found in registry.",
                              1),
                     1);
            return;
        }
        LastSubjectId = subjectId;
        LastSubject = *subject;
    }
    const int32_t predicateId = static_cast<int32_t>(record.GetInt64(1));
    const Por::Flat::CompliedPredicate* predicate = Registry.FindPredicateById(predicateId);
    if (!predicate) {
        Withhold(subjectId, &LastSubject,
                 RowError("Predicate with ID(" + std::to_string(predicateId) +
                              ") not found in registry.",
                          1),
                 1);
        return;
    }
    if (record.IsNull(3)) {
        // A row without a value type holds no data (writers leave it so for a searchable item
        // that is an array or a composite): nothing to deliver, and nothing lost for the object.
        Common::TraceError(3, RowError("Tuple with Subject(" + std::to_string(subjectId) +
                                           ") and Predicate(" + std::to_string(predicateId) +
                                           ") has no value type and is skipped.",
                                       3));
        return;
    }
    const int32_t valueType = record.GetInt32(3);
    std::vector<uint8_t> binary;
    const void* value = nullptr;
    size_t length = 0;
    // The bytes are held in a vector declared outside this branch, so the pointer stays valid
    // until Process returns. An empty value reaches the consumer as a null pointer with length 0,
    // just as a NULL does in the other branch.
    if (valueType != Por::Flat::ValueType::None && ValueTypeSets::IsBinary(valueType)) {
        binary = record.GetRawData(2);
        value = binary.empty() ? nullptr : binary.data();
        length = binary.size();
    } else if (!record.IsNull(2)) {
        const Data::RawDataView view = record.GetRawDataView(2);
        value = view.Size > 0 ? view.Data : nullptr;
        length = view.Size > 0 ? static_cast<size_t>(view.Size) : 0;
    }
    try {
        Consumer.Process(Por::Flat::SimpleTuple(LastSubject, predicate, valueType, value, length));
    } catch (const Common::Error& error) {
        // The consumer's own error is kept as the sub-error beneath one that names the ids.
        // Exceptions of other types leave this method uncaught.
        Common::Error failure =
            RowError("Failed to process tuple with Subject(" + std::to_string(subjectId) +
                         ") and Predicate(" + std::to_string(predicateId) +
                         "). Some data may be incorrect.",
                     4);
        failure.SetSubError(error);
        Withhold(subjectId, &LastSubject, failure, 4);
    }
    ++Rows;
    // The running total is reported at 100, 200 and so on; a reading of 250 rows reports 200 last,
    // and only GetRowCount gives 250.
    if (Rows % 100 == 0)
        Stats->OnRowsProcessed(Rows);
}

}  // namespace Dml
