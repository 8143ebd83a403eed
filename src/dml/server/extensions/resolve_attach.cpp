/*
 * Replaces the keyed values that a parent holds at its clause paths with the objects those keys
 * name. The configuration filters parents and creates one holder per parent. The holder derives a
 * key pattern from the value at a clause's path, and the branch keeps the child that arrives
 * through the subject callbacks. Compose then copies the parent and puts each branch's child in
 * place of the value at its path. Strictness runs through all of it: a strict branch without an
 * object holds null and suppresses the whole composed parent, while a lenient one holds Nil and
 * lets it through.
 */
#include "dml/server/extensions/resolve_attach.h"

#include "common/assertion.h"
#include "dml/api/key_patterns.h"
#include "dml/api/object_key.h"
#include "por/diff/merge.h"
#include "por/unit/const_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_path.h"
#include "por/unit/value_kind.h"

#include <utility>

namespace Dml {

namespace {

const Por::Title ResolveAttachTraitName("ResolveAttach");
const Por::Title StrictTraitName("Strict");

}  // namespace

// ---- configuration ------------------------------------------------------------------------------

ResolveAttachConfig::ResolveAttachConfig(PostOffice& office, Por::Construction::UnitFactory& factory)
    : BaseExtensionConfig("ResolveAttach", office, factory) {}

std::shared_ptr<ChildHolder> ResolveAttachConfig::CreateChildHolder(
    const std::shared_ptr<const Por::View::Unit>& options,
    const std::shared_ptr<Por::Construction::Unit>& parent,
    const std::shared_ptr<const ExtensionClauseList>& clauses) {
    return std::make_shared<ResolveAttachChildHolder>(GetPostOffice(), options, parent, *clauses,
                                                      GetUnitFactory());
}

bool ResolveAttachConfig::AcceptsParent(const Por::View::Unit& parent,
                                        const ExtensionClause& clause) {
    // Only presence at the path is tested here. A value that is present but has no key trait still
    // passes, and MakePattern later answers null for it.
    if (!IsStrictClause(*clause.Clause))
        return true;
    return Por::Util::FindUnitAtPath(clause.Path, &parent) != nullptr;
}

std::shared_ptr<Por::Construction::Unit> ResolveAttachConfig::ExtractClause(
    const std::shared_ptr<Por::Construction::Unit>& pattern, const Common::String& path,
    Por::Construction::UnitFactory& factory) {
    return Por::Util::CopyUnit(Por::Util::GetUnitAtPath(path, pattern.get()), factory);
}

// Strict is the default: a missing ResolveAttach trait, a missing Strict trait or a Strict value
// that is not a bool all give true. Only an explicit bool false makes the clause lenient.
bool IsStrictClause(const Por::View::Unit& clause) {
    const Por::View::Unit* trait = Por::Util::FindUniqueTrait(clause, ResolveAttachTraitName);
    if (!trait)
        return true;
    const Por::View::Unit* strict = Por::Util::FindUniqueTrait(*trait, StrictTraitName);
    if (!strict || Por::Util::GetValueTypeIndex(*strict) != Por::KindBool)
        return true;
    return Por::Util::GetValue<bool>(Por::ConstUnit(*strict));
}

// ---- holder ---------------------------------------------------------------------------------------

ResolveAttachChildHolder::ResolveAttachChildHolder(PostOffice& office,
                                                   std::shared_ptr<const Por::View::Unit> options,
                                                   std::shared_ptr<Por::Construction::Unit> parent,
                                                   const ExtensionClauseList& clauses,
                                                   Por::Construction::UnitFactory& factory)
    : ChildHolder(office, std::move(options), std::move(parent), factory) {
    MakeBranches<ChildBranchResolverHolder>(clauses);
}

std::shared_ptr<Por::Construction::Unit> ResolveAttachChildHolder::MakePattern(
    const ExtensionClause& clause) {
    const Por::View::Unit* value = Por::Util::FindUnitAtPath(clause.Path, Parent().get());
    if (!value || !HasKeyTrait(*value))
        return nullptr;
    // The pattern is built from the primary key view alone, so other properties stored beside the
    // key do not narrow the match.
    return MakeObjectKeyPattern(MakePrimaryKeyView(*value), Factory());
}

// Works on a copy, so the stored parent keeps its key values and MakePattern can still read them.
// With two branches, one holding an object and one strict and still empty, the result is null
// rather than a half-filled parent.
std::shared_ptr<Por::Construction::Unit> ResolveAttachChildHolder::Compose() {
    ClearParentChanged();
    Por::Construction::UnitPtr result = Por::Util::CopyUnit(*Parent(), Factory());
    for (const auto& branch : GetBranches()) {
        std::shared_ptr<Por::Construction::Unit> child = branch->GetResult();
        if (!child)
            return nullptr;
        // A local copy, because splitting off the last token leaves the enclosing node's path in
        // this variable; the clause's own path must stay whole for the next Compose.
        Common::String parentPath = branch->GetClause().Path;
        const Por::Title name = Por::Util::SplitLastPathToken(parentPath);
        Por::Construction::Unit& node = Por::Util::GetConstructionUnitAtPath(parentPath, result.get());
        // The old value goes first, so that the node ends up with one property of this name,
        // holding the child.
        Por::Util::DeletePropertyByName(node, name);
        Por::Util::AddProperty(node, name, *child, Factory());
    }
    return result;
}

// ---- branch ---------------------------------------------------------------------------------------

ChildBranchResolverHolder::ChildBranchResolverHolder(
    PostOffice& office, std::shared_ptr<const Por::View::Unit> options, ExtensionClause clause,
    std::shared_ptr<Por::Construction::Unit> pattern, Por::Construction::UnitFactory& factory)
    : ExtensionBranchHolder(office, std::move(options), clause, std::move(pattern), factory),
      Strict(IsStrictClause(*clause.Clause)), Child(DefaultChild()) {}

std::shared_ptr<Por::Construction::Unit> ChildBranchResolverHolder::DefaultChild() {
    if (Strict)
        return nullptr;
    return Factory().CreateNil();
}

// The callers hold the lock across this check and their use of Child. Null and Nil both fail it,
// as neither has an object key.
bool ChildBranchResolverHolder::HoldsObject() const {
    if (Child && HasObjectKey(*Child))
        return true;
    Common::ReportAssertion("Child", __FILE__, __LINE__);
    return false;
}

// Dereferences Child, so HoldsObject must have returned true first, under the same lock.
void ChildBranchResolverHolder::CheckKey(const Por::View::Unit& key) const {
    if (!Por::Util::UnitsEqual(key, GetObjectKey(*Child)))
        Common::ReportAssertion("Por::Util::Equal(key, GetObjectKey(*Child))", __FILE__, __LINE__);
}

std::shared_ptr<Por::Construction::Unit> ChildBranchResolverHolder::GetResult() {
    MutexLock lock(Lock());
    // Cleared under the same lock as the read: a notice that arrives afterwards marks the branch
    // again and is not lost.
    SetChanged(false);
    return Child;
}

void ChildBranchResolverHolder::Reset() {
    MutexLock lock(Lock());
    std::shared_ptr<Por::Construction::Unit> fresh = DefaultChild();
    // The mark is computed while the old child is still in place. A strict branch counts as
    // changed if it held anything; its fresh value is null and cannot be compared. A lenient
    // branch already holding Nil ends up unchanged, one holding an object ends up changed.
    if (Strict)
        SetChanged(Child != nullptr);
    else
        SetChanged(!Child || !Por::Util::UnitsEqual(*Child, *fresh));
    Child = std::move(fresh);
}

void ChildBranchResolverHolder::OnSubject(const Por::View::Unit& object) {
    // Copied before the lock is taken, which keeps the lock short.
    std::shared_ptr<Por::Construction::Unit> copy = Por::Util::CopyUnit(object, Factory());
    MutexLock lock(Lock());
    Child = std::move(copy);
    SetChanged(true);
}

void ChildBranchResolverHolder::OnSubjectCreated(const Por::View::Unit& object) {
    OnSubject(object);
}

void ChildBranchResolverHolder::OnSubjectChanged(const Por::View::Unit& key,
                                                 const Por::View::Unit& diff) {
    MutexLock lock(Lock());
    // Without an object (strict before its first, lenient holding Nil) there is nothing the
    // notice could apply to.
    if (!HoldsObject())
        return;
    // Must precede the merge, since it compares against the key of the object held so far.
    CheckKey(key);
    SetChanged(true);
    Child = Por::Merge(*Child, diff, Factory());
}

void ChildBranchResolverHolder::OnSubjectDeleted(const Por::View::Unit& key) {
    MutexLock lock(Lock());
    if (!HoldsObject())
        return;
    CheckKey(key);
    SetChanged(true);
    // After this a strict branch makes Compose return null, while a lenient one yields the parent
    // with Nil at the path.
    Child = DefaultChild();
}

}  // namespace Dml
