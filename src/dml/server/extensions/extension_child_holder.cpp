/*
 * Turns changes of a parent and its branches into created, changed and deleted notices. Refresh
 * stores what it composes as the baseline, the parent events swap the parent state and give the
 * branches new patterns or none, and DeliverNews composes again and reports the step from the old
 * baseline to the new one. SetPattern and the reader are called only after the lock is released.
 */
#include "dml/server/extensions/extension_child_holder.h"

#include "common/trace.h"
#include "dml/api/object_key.h"
#include "por/diff/diff_builder.h"
#include "por/diff/merge.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/unit_holder.h"

#include <utility>

namespace Dml {

Common::Error MakePatternFailure(const Common::Error& cause) {
    Common::Error error = Common::MakeTraceLevelError(
        0x00FC0001, u"DML EXTENSIONS Exception during MakePattern() call.", 1, COMMON_LINE_TAG);
    error.SetSubError(cause);
    return error;
}

std::shared_ptr<Por::Construction::Unit> MakePattern(ChildHolder& holder,
                                                    const ExtensionClause& clause) {
    try {
        return holder.MakePattern(clause);
    } catch (const Common::Error& cause) {
        Common::TraceError(1, MakePatternFailure(cause));
        return nullptr;
    }
}

void ReportDifference(SubscriptionReader& reader,
                      const std::shared_ptr<const Por::View::Unit>& previous,
                      const std::shared_ptr<const Por::View::Unit>& current,
                      Por::Construction::UnitFactory& factory) {
    if (!previous) {
        if (current)
            reader.OnSubjectCreated(*current);
        return;
    }
    const Por::View::Unit& key = GetObjectKey(*previous);
    if (!current) {
        reader.OnSubjectDeleted(key);
        return;
    }
    if (Por::Util::UnitsEqual(*previous, *current))
        return;
    if (Por::Util::UnitsEqual(key, GetObjectKey(*current))) {
        const Por::Construction::UnitPtr diff = Por::MakePackedDiff(*previous, *current, factory);
        reader.OnSubjectChanged(key, *diff);
        return;
    }
    // A diff is made only between two states of one key. If a result moves from key 5 to key 7,
    // the reader gets a deletion of 5, then a creation with the whole new unit.
    reader.OnSubjectDeleted(key);
    reader.OnSubjectCreated(*current);
}

namespace {

std::shared_ptr<const Por::View::Unit> KeyViewOf(
    const std::shared_ptr<Por::Construction::Unit>& parent) {
    return Por::Util::MakeSharedUnitView(&GetObjectKey(*parent), parent);
}

}  // namespace

// Key is built from the ParentObject member, because the parent argument is already moved from by
// then. This relies on ParentObject being declared before Key in the class.
ChildHolder::ChildHolder(PostOffice& office, std::shared_ptr<const Por::View::Unit> options,
                         std::shared_ptr<Por::Construction::Unit> parent,
                         Por::Construction::UnitFactory& factory)
    : UnitMaker(factory), Office(office), Options(std::move(options)),
      ParentObject(std::move(parent)), Key(KeyViewOf(ParentObject)) {}

ChildHolder::~ChildHolder() = default;

// An empty result is stored too, so a later non-empty one is reported as created.
std::shared_ptr<Por::Construction::Unit> ChildHolder::Refresh() {
    std::shared_ptr<Por::Construction::Unit> result = Compose();
    LastComposed = result;
    return result;
}

void ChildHolder::ScheduleBranches(const std::shared_ptr<Async::ActionHive::Hive>& hive) {
    for (const auto& branch : Branches)
        branch->Schedule(hive);
}

void ChildHolder::OnParentChanged(const Por::View::Unit& diff) {
    bool changed;
    {
        MutexLock lock(Lock);
        if (!ParentObject)
            return;
        std::shared_ptr<Por::Construction::Unit> merged =
            Por::Merge(*ParentObject, diff, UnitMaker);
        // The merge yields a separate unit, so the old state is still there to compare with.
        changed = !Por::Util::UnitsEqual(*ParentObject, *merged);
        ParentObject = std::move(merged);
        ParentChanged = changed;
    }
    if (!changed)
        return;
    // The qualified name picks the free function, which turns a Common::Error into an empty
    // pattern; the member of the same name would let the error out of this loop.
    for (const auto& branch : Branches)
        branch->SetPattern(Dml::MakePattern(*this, branch->GetClause()));
}

void ChildHolder::OnParentDeleted() {
    {
        MutexLock lock(Lock);
        ParentObject.reset();
    }
    for (const auto& branch : Branches)
        branch->SetPattern(nullptr);
}

bool ChildHolder::AnyBranchChanged() const {
    for (const auto& branch : Branches)
        if (branch->IsChanged())
            return true;
    return false;
}

void ChildHolder::DeliverNews(SubscriptionReader& reader) {
    MutexLock lock(Lock);
    if (!ParentObject) {
        // An empty last result means there is no subject to delete, so the reader is not called.
        const bool delivered = LastComposed != nullptr;
        lock.Unlock();
        if (delivered && Key)
            reader.OnSubjectDeleted(*Key);
        return;
    }
    if (!ParentChanged && !AnyBranchChanged())
        return;
    // The old result must be taken first, because Refresh overwrites LastComposed. The two local
    // pointers keep both units alive for the reader after the unlock.
    std::shared_ptr<const Por::View::Unit> previous = LastComposed;
    std::shared_ptr<const Por::View::Unit> current = Refresh();
    lock.Unlock();
    ReportDifference(reader, previous, current, UnitMaker);
}

}  // namespace Dml
