#pragma once
// Dml::RegistryChanges records what one store transaction changed in its store's registry, so
// that a transaction that does not commit leaves nothing behind: subjects it registered or
// removed, predicate ids it registered or whose row it wrote, indexed and ordered names it added.
// The tuple store makes the changes through it; the transaction that holds it calls Keep() after
// a successful commit, or Undo() after a rollback, a failed commit or an end without commit.
// Destroying it with neither call reports an assertion and undoes. One transaction, one thread at
// a time; the registry must outlive it.
#include "common/guid.h"
#include "common/non_copyable.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace Dml {

class IndexedPredicateRegistry;

class RegistryChanges : public Common::NonCopyable {
public:
    explicit RegistryChanges(IndexedPredicateRegistry& registry) : Registry(registry) {}
    ~RegistryChanges() override;

    // RegisterSubject on the registry, recorded.
    int32_t RegisterSubject(const Common::Guid& guid);
    // RemoveSubject on the registry; the removed pair is recorded. Returns its id, 0 when the
    // GUID was unknown.
    int32_t RemoveSubject(const Common::Guid& guid);
    // RegisterPredicate on the registry; the id is recorded as one whose row this transaction
    // writes.
    int32_t RegisterPredicate(const std::string& text);
    // Whether this transaction must write the id's row (with an insert that leaves an existing
    // row alone): the registry does not know it committed and it was not written here yet.
    bool NeedsPredicateRow(int32_t id) const;
    // Records that this transaction wrote the id's row.
    void PredicateRowWritten(int32_t id);
    // AddIndexed / AddOrdered on the registry; a name that was new is recorded.
    bool AddIndexed(const std::string& text);
    bool AddOrdered(const std::string& text);

    // The transaction committed: the predicate rows it wrote are known committed from now on.
    void Keep();
    // The transaction did not commit: in reverse order, the subject pairs it added are removed,
    // the subjects it removed come back under their old ids, and the names it added are taken
    // out. Predicate ids stay (another transaction may use them) with their rows not known
    // committed.
    void Undo();

    bool IsEmpty() const { return Steps.empty() && PredicateIds.empty(); }

    // A point in the record, for undoing one write that failed while the rest of the
    // transaction goes on: UndoTo undoes, as Undo does, only what was recorded after the mark,
    // and forgets the predicate rows written since (the database undid them too).
    struct Mark {
        size_t Steps = 0;
        size_t Predicates = 0;
    };
    Mark GetMark() const { return Mark{Steps.size(), PredicateOrder.size()}; }
    void UndoTo(const Mark& mark);

private:
    enum class StepKind : uint8_t { SubjectRegistered, SubjectRemoved, IndexedAdded, OrderedAdded };
    struct Step {
        StepKind Kind;
        int32_t Id;         // subject steps
        Common::Guid Guid;  // subject steps
        size_t Name;        // name steps: index into Names
    };

    void Record(StepKind kind, int32_t id, const Common::Guid& guid);
    void RecordName(StepKind kind, const std::string& text);
    void Clear();
    void UndoStep(const Step& step);

    IndexedPredicateRegistry& Registry;
    std::vector<Step> Steps;
    std::vector<std::string> Names;
    std::unordered_set<int32_t> PredicateIds;
    std::vector<int32_t> PredicateOrder;  // PredicateIds in the order they were first written
    bool Settled = false;
};

}  // namespace Dml
