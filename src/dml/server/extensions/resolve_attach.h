#pragma once
// The "ResolveAttach" extension: a parent delivered with the object its reference at the clause
// path refers to, in place of the reference. A strict clause (the default, and "Strict" not a
// bool false) drops a parent without the referenced value or whose reference finds nothing; a
// lenient one delivers such a parent unchanged, or with Nil in place of a reference that finds
// nothing. A value without a key trait is no reference and costs no child request.
#include "dml/server/extensions/extension_child_holder.h"

namespace Dml {

class ResolveAttachConfig final : public BaseExtensionConfig {
public:
    ResolveAttachConfig(PostOffice& office, Por::Construction::UnitFactory& factory);

    std::shared_ptr<ChildHolder> CreateChildHolder(
        const std::shared_ptr<const Por::View::Unit>& options,
        const std::shared_ptr<Por::Construction::Unit>& parent,
        const std::shared_ptr<const ExtensionClauseList>& clauses) override;
    bool AcceptsParent(const Por::View::Unit& parent, const ExtensionClause& clause) override;
    // A copy of the pattern's unit at the path, clause trait included.
    std::shared_ptr<Por::Construction::Unit> ExtractClause(
        const std::shared_ptr<Por::Construction::Unit>& pattern, const Common::String& path,
        Por::Construction::UnitFactory& factory) override;
};

// Strict unless the clause's "ResolveAttach" trait carries a bool "Strict" that is false.
bool IsStrictClause(const Por::View::Unit& clause);

class ResolveAttachChildHolder final : public ChildHolder {
public:
    ResolveAttachChildHolder(PostOffice& office, std::shared_ptr<const Por::View::Unit> options,
                             std::shared_ptr<Por::Construction::Unit> parent,
                             const ExtensionClauseList& clauses,
                             Por::Construction::UnitFactory& factory);

protected:
    std::shared_ptr<Por::Construction::Unit> Compose() override;
    // The reference at the clause path as an object key pattern; none without a key trait.
    std::shared_ptr<Por::Construction::Unit> MakePattern(const ExtensionClause& clause) override;
};

class ChildBranchResolverHolder final : public ExtensionBranchHolder {
public:
    ChildBranchResolverHolder(PostOffice& office, std::shared_ptr<const Por::View::Unit> options,
                              ExtensionClause clause,
                              std::shared_ptr<Por::Construction::Unit> pattern,
                              Por::Construction::UnitFactory& factory);

    std::shared_ptr<Por::Construction::Unit> GetResult() override;
    void Reset() override;

private:
    using ReportReader::OnSubject;
    using SubscriptionReader::OnSubjectChanged;
    using SubscriptionReader::OnSubjectCreated;
    using SubscriptionReader::OnSubjectDeleted;
    void OnSubject(const Por::View::Unit& object) override;
    void OnSubjectCreated(const Por::View::Unit& object) override;
    void OnSubjectChanged(const Por::View::Unit& key, const Por::View::Unit& diff) override;
    void OnSubjectDeleted(const Por::View::Unit& key) override;
    std::shared_ptr<Por::Construction::Unit> DefaultChild();
    // False, after the "Child" assertion, while no object is held (strict before its first,
    // lenient on Nil): a changed or deleted notice then has nothing to apply to.
    bool HoldsObject() const;
    void CheckKey(const Por::View::Unit& key) const;

    const bool Strict;
    std::shared_ptr<Por::Construction::Unit> Child;
};

}  // namespace Dml
