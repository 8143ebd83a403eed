/*
 * Keeps an undo log beside the registry calls of one transaction. Each change goes to the registry
 * first and is then logged as a step; added names sit in a parallel list that steps refer to by
 * index. Predicate rows are tracked apart, since Undo leaves their ids registered. Keep, Undo or
 * UndoTo then consumes the log, and Settled tells the destructor whether that happened.
 */
#include "dml/tuples/registry_changes.h"

#include "common/assertion.h"
#include "dml/tuples/indexed_predicate_registry.h"

namespace Dml {

// A record the transaction neither kept nor undid belongs to a commit that was never confirmed;
// undoing only forgets in memory what the database may lack, while keeping could leave
// predicate ids marked committed whose rows were never written.
RegistryChanges::~RegistryChanges() {
    // Settled starts false, so even an empty record is reported unless Keep or Undo ran, and any
    // later record clears it again.
    if (!Settled) {
        Common::ReportAssertion("registry changes were neither kept nor undone", __FILE__,
                                __LINE__);
        try {
            Undo();
        } catch (...) {
            // Nothing more can be done while the transaction goes away.
        }
    }
}

void RegistryChanges::Record(StepKind kind, int32_t id, const Common::Guid& guid) {
    Steps.push_back(Step{kind, id, guid, 0});
    Settled = false;
}

void RegistryChanges::RecordName(StepKind kind, const std::string& text) {
    Names.push_back(text);
    try {
        // If this push fails the name is taken back, so Names keeps one entry per name step, in
        // step order. UndoTo relies on that when it pops both lists together.
        Steps.push_back(Step{kind, 0, Common::Guid{}, Names.size() - 1});
    } catch (...) {
        Names.pop_back();
        throw;
    }
    Settled = false;
}

int32_t RegistryChanges::RegisterSubject(const Common::Guid& guid) {
    Steps.reserve(Steps.size() + 1);  // so the record cannot fail once the registry changed
    const int32_t id = Registry.RegisterSubject(guid);
    Record(StepKind::SubjectRegistered, id, guid);
    return id;
}

int32_t RegistryChanges::RemoveSubject(const Common::Guid& guid) {
    Steps.reserve(Steps.size() + 1);
    const int32_t id = Registry.RemoveSubject(guid);
    if (id != 0)
        Record(StepKind::SubjectRemoved, id, guid);
    return id;
}

int32_t RegistryChanges::RegisterPredicate(const std::string& text) {
    const int32_t id = Registry.RegisterPredicate(text);
    // Counts the row as written at once, so NeedsPredicateRow answers false for this id from here
    // on; the caller has to write it.
    PredicateRowWritten(id);
    return id;
}

bool RegistryChanges::NeedsPredicateRow(int32_t id) const {
    return PredicateIds.count(id) == 0 && !Registry.IsPredicateStored(id);
}

void RegistryChanges::PredicateRowWritten(int32_t id) {
    // Room is made before the insert, so an id cannot enter the set and miss the order list. A
    // repeated id keeps its first place: one written before a mark and again after it survives
    // UndoTo.
    PredicateOrder.reserve(PredicateOrder.size() + 1);
    if (PredicateIds.insert(id).second)
        PredicateOrder.push_back(id);
    Settled = false;
}

bool RegistryChanges::AddIndexed(const std::string& text) {
    Steps.reserve(Steps.size() + 1);
    Names.reserve(Names.size() + 1);
    const bool added = Registry.AddIndexed(text);
    if (added)
        RecordName(StepKind::IndexedAdded, text);
    return added;
}

bool RegistryChanges::AddOrdered(const std::string& text) {
    Steps.reserve(Steps.size() + 1);
    Names.reserve(Names.size() + 1);
    const bool added = Registry.AddOrdered(text);
    if (added)
        RecordName(StepKind::OrderedAdded, text);
    return added;
}

void RegistryChanges::Keep() {
    for (const int32_t id : PredicateIds)
        Registry.MarkPredicateStored(id);
    Clear();
}

void RegistryChanges::UndoStep(const Step& step) {
    switch (step.Kind) {
    case StepKind::SubjectRegistered:
        Registry.RemoveSubjectEntry(step.Id, step.Guid);
        break;
    case StepKind::SubjectRemoved:
        Registry.AddSubject(step.Id, step.Guid);
        break;
    case StepKind::IndexedAdded:
        Registry.RemoveIndexed(Names[step.Name]);
        break;
    case StepKind::OrderedAdded:
        Registry.RemoveOrdered(Names[step.Name]);
        break;
    }
}

void RegistryChanges::Undo() {
    // Reverse order matters when steps touch the same GUID: removed under id 5, then registered as
    // 9, it must lose 9 before 5 comes back.
    for (auto step = Steps.rbegin(); step != Steps.rend(); ++step)
        UndoStep(*step);
    Clear();
}

void RegistryChanges::UndoTo(const Mark& mark) {
    while (Steps.size() > mark.Steps) {
        // Copied because its Kind is still needed after the pop. The step is undone before it
        // leaves the list, and its name must still be in Names then.
        const Step step = Steps.back();
        UndoStep(step);
        Steps.pop_back();
        if (step.Kind == StepKind::IndexedAdded || step.Kind == StepKind::OrderedAdded)
            Names.pop_back();
    }
    while (PredicateOrder.size() > mark.Predicates) {
        PredicateIds.erase(PredicateOrder.back());
        PredicateOrder.pop_back();
    }
}

void RegistryChanges::Clear() {
    Steps.clear();
    Names.clear();
    PredicateIds.clear();
    PredicateOrder.clear();
    Settled = true;
}

}  // namespace Dml
