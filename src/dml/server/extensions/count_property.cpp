/*
 * Counts the child objects that match a clause's template and writes the number into a copy of the
 * parent. The configuration cuts the template out of the pattern and makes a holder for a parent;
 * the holder puts the parent's key into the template and composes the result from its branches. A
 * branch settles at construction whether the store counts or it counts reported objects itself,
 * and later news moves its count by one. Count and changed flag are altered together under the
 * branch lock.
 */
#include "dml/server/extensions/count_property.h"

#include "common/assertion.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/trait_excluding_copy.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_path.h"
#include "por/utilities/unit_path_edit.h"

#include <utility>

namespace Dml {

namespace {

const Por::Title CountTraitName("Count");
const Por::Title PlaceholderTraitName("ObjectIDPlaceholder");
const Por::Title EqualValueTraitName("EqualValue");
const Por::Title CountJoinTraitName("Join");
const Por::Title CountJoinByIdTraitName("JoinById");

// A copy of the caller's options made a count request without limit.
std::shared_ptr<const Por::View::Unit> MakeCountOptions(
    const std::shared_ptr<const Por::View::Unit>& options, Por::Construction::UnitFactory& factory) {
    // Missing options become an empty unit. The copy is needed because the two calls below write
    // to it, while the caller's options are read-only.
    Por::Construction::UnitPtr counted =
        options ? Por::Util::CopyUnit(*options, factory) : factory.CreateComposite();
    Query::RequestCount(*counted, factory);
    Query::SetLimitOptions(*counted, 0xFFFFFFFFu, factory);
    return std::shared_ptr<const Por::View::Unit>(std::move(counted));
}

}  // namespace

// ---- configuration ------------------------------------------------------------------------------

CounterExtensionConfig::CounterExtensionConfig(PostOffice& office,
                                               Por::Construction::UnitFactory& factory)
    : BaseExtensionConfig("Count", office, factory) {}

std::shared_ptr<ChildHolder> CounterExtensionConfig::CreateChildHolder(
    const std::shared_ptr<const Por::View::Unit>& options,
    const std::shared_ptr<Por::Construction::Unit>& parent,
    const std::shared_ptr<const ExtensionClauseList>& clauses) {
    return std::make_shared<CounterChildHolder>(GetPostOffice(), options, parent, *clauses,
                                                GetUnitFactory());
}

std::shared_ptr<Por::Construction::Unit> CounterExtensionConfig::ExtractClause(
    const std::shared_ptr<Por::Construction::Unit>& pattern, const Common::String& path,
    Por::Construction::UnitFactory& factory) {
    return Por::Util::CopyUnit(
        Por::Util::GetUniqueTraitByName(Por::Util::GetUnitAtPath(path, pattern.get()),
                                        CountTraitName),
        factory);
}

bool IsCountingMode(const std::shared_ptr<const Por::View::Unit>& pattern) {
    if (!pattern || Por::Util::HasTraitAnywhere(*pattern, CountJoinByIdTraitName))
        return false;
    return !Por::Util::HasTraitAnywhere(*pattern, CountJoinTraitName);
}

// ---- holder ---------------------------------------------------------------------------------------

CounterChildHolder::CounterChildHolder(PostOffice& office,
                                       std::shared_ptr<const Por::View::Unit> options,
                                       std::shared_ptr<Por::Construction::Unit> parent,
                                       const ExtensionClauseList& clauses,
                                       Por::Construction::UnitFactory& factory)
    : ChildHolder(office, std::move(options), std::move(parent), factory) {
    // Done in the body, when the base is complete: a virtual call made from here, such as one to
    // MakePattern, reaches this class, which it would not from the base constructor.
    MakeBranches<ChildBranchCounterHolder>(clauses);
}

std::shared_ptr<Por::Construction::Unit> CounterChildHolder::MakePattern(
    const ExtensionClause& clause) {
    const Por::View::Unit& key = GetObjectKey(*Parent());
    return Por::Util::ReplaceTrait(*clause.Clause, PlaceholderTraitName, EqualValueTraitName,
                                   MakeForeignKeyView(key), Factory());
}

std::shared_ptr<Por::Construction::Unit> CounterChildHolder::Compose() {
    ClearParentChanged();
    // A fresh copy each time leaves the held parent without counts. Each branch's count is then
    // added to the unit left by the branch before it.
    Por::Construction::UnitPtr result = Por::Util::CopyUnit(*Parent(), Factory());
    for (const auto& branch : GetBranches()) {
        std::shared_ptr<Por::Construction::Unit> count = branch->GetResult();
        if (!count)
            return nullptr;
        result = Por::Util::ConstructAtPath(branch->GetClause().Path, std::move(result), *count,
                                            Factory());
    }
    return result;
}

// ---- branch ---------------------------------------------------------------------------------------

ChildBranchCounterHolder::ChildBranchCounterHolder(
    PostOffice& office, std::shared_ptr<const Por::View::Unit> options, ExtensionClause clause,
    std::shared_ptr<Por::Construction::Unit> pattern, Por::Construction::UnitFactory& factory)
    : ChildBranchCounterHolder(office, std::move(options), std::move(clause), pattern, factory,
                               IsCountingMode(pattern)) {}

// The mode picks the options before the base stores them, and both stay fixed: SetPattern later
// swaps only the pattern. The public constructor passes the pattern without moving it, because
// arguments have no set order of evaluation and IsCountingMode could otherwise see an emptied
// pointer.
ChildBranchCounterHolder::ChildBranchCounterHolder(
    PostOffice& office, std::shared_ptr<const Por::View::Unit> options, ExtensionClause clause,
    std::shared_ptr<Por::Construction::Unit> pattern, Por::Construction::UnitFactory& factory,
    bool counting)
    : ExtensionBranchHolder(office, counting ? MakeCountOptions(options, factory) : options,
                            std::move(clause), std::move(pattern), factory),
      Counting(counting) {}

std::shared_ptr<Por::Construction::Unit> ChildBranchCounterHolder::GetResult() {
    MutexLock lock(Lock());
    // Flag and count are taken under one lock, so a report comes either before both and is in this
    // result, or after both and sets the flag again.
    SetChanged(false);
    return Factory().CreateUInt64(Count);
}

void ChildBranchCounterHolder::Reset() {
    MutexLock lock(Lock());
    // Compared before the count is cleared: going from 3 to 0 is a change, from 0 to 0 is not.
    // After the assignment the test would always be false.
    SetChanged(Count != 0);
    Count = 0;
}

void ChildBranchCounterHolder::OnSubject(const Por::View::Unit& object) {
    MutexLock lock(Lock());
    SetChanged(true);
    // In counting mode the object already carries the total, so a value of 7 replaces the count
    // with 7. Otherwise each object adds one, and three objects reported after a reset give 3.
    Count = Counting ? Query::GetCounterValue(object) : Count + 1;
}

// News adds one in either mode: a total of 7 taken from a counter object becomes 8.
void ChildBranchCounterHolder::OnSubjectCreated(const Por::View::Unit&) {
    MutexLock lock(Lock());
    SetChanged(true);
    ++Count;
}

// A changed object leaves the number as it is, so neither the count nor the changed flag is
// touched.
void ChildBranchCounterHolder::OnSubjectChanged(const Por::View::Unit&, const Por::View::Unit&) {}

void ChildBranchCounterHolder::OnSubjectDeleted(const Por::View::Unit&) {
    MutexLock lock(Lock());
    SetChanged(true);
    // A deletion at 0 is reported and the count held there: it is unsigned.
    if (Count == 0) {
        Common::ReportAssertion("Counter", __FILE__, __LINE__);
        // Going on would wrap 0 round to 18446744073709551615.
        return;
    }
    --Count;
}

}  // namespace Dml
