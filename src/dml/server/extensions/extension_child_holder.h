#pragma once
// A child holder keeps what an extension knows about one parent object: its current state and
// key, one branch per clause that yields a child pattern for it, and the last result it
// composed (the parent with the branches' results put in). It follows the parent's changes and
// deletion and reports its news to a subscription reader as created, changed and deleted
// notices. The concrete kinds supply Compose and MakePattern and build their branches.
#include "async/action_hive.h"
#include "common/mutex.h"
#include "dml/server/extensions/extension_branch_holder.h"

#include <memory>
#include <vector>

namespace Dml {

class ChildHolder;

// The holder's virtual MakePattern; a Common::Error is traced as 0x00FC0001 and gives none.
std::shared_ptr<Por::Construction::Unit> MakePattern(ChildHolder& holder,
                                                    const ExtensionClause& clause);

class ChildHolder : private Common::NonCopyable {
public:
    virtual ~ChildHolder();

    // Composes, keeps and returns the result; takes no lock itself.
    std::shared_ptr<Por::Construction::Unit> Refresh();
    const std::shared_ptr<const Por::View::Unit>& GetKey() const { return Key; }
    const std::vector<std::shared_ptr<ExtensionBranchHolder>>& GetBranches() const {
        return Branches;
    }
    void ScheduleBranches(const std::shared_ptr<Async::ActionHive::Hive>& hive);
    // Applies a packed diff of the parent; restarts the branches whose pattern changes.
    void OnParentChanged(const Por::View::Unit& diff);
    // The parent is gone: every branch stops.
    void OnParentDeleted();
    bool AnyBranchChanged() const;
    void DeliverNews(SubscriptionReader& reader);

    friend std::shared_ptr<Por::Construction::Unit> MakePattern(ChildHolder& holder,
                                                               const ExtensionClause& clause);

protected:
    // Raises 0x00FC000A when the parent has no object key.
    ChildHolder(PostOffice& office, std::shared_ptr<const Por::View::Unit> options,
                std::shared_ptr<Por::Construction::Unit> parent,
                Por::Construction::UnitFactory& factory);

    // The parent with every branch's result put in; empty: not to be reported now. Clears the
    // parent-changed flag first.
    virtual std::shared_ptr<Por::Construction::Unit> Compose() = 0;
    // The child pattern of the clause for the current parent; empty: nothing to ask.
    virtual std::shared_ptr<Por::Construction::Unit> MakePattern(
        const ExtensionClause& clause) = 0;

    // Makes a branch per clause that yields a pattern; for the concrete constructors.
    template <typename Branch>
    void MakeBranches(const ExtensionClauseList& clauses) {
        for (const ExtensionClause& clause : clauses)
            if (std::shared_ptr<Por::Construction::Unit> pattern = Dml::MakePattern(*this, clause))
                Branches.push_back(std::make_shared<Branch>(Office, Options, clause,
                                                            std::move(pattern), UnitMaker));
    }

    Por::Construction::UnitFactory& Factory() { return UnitMaker; }
    // The parent (under the lock, or from Compose, which runs under it).
    const std::shared_ptr<Por::Construction::Unit>& Parent() const { return ParentObject; }
    void ClearParentChanged() { ParentChanged = false; }

private:
    Por::Construction::UnitFactory& UnitMaker;
    PostOffice& Office;
    mutable ::Mutex Lock;
    const std::shared_ptr<const Por::View::Unit> Options;
    bool ParentChanged = true;
    std::shared_ptr<Por::Construction::Unit> ParentObject;
    const std::shared_ptr<const Por::View::Unit> Key;
    std::shared_ptr<Por::Construction::Unit> LastComposed;
    std::vector<std::shared_ptr<ExtensionBranchHolder>> Branches;
};

// 0x00FC0001 "DML EXTENSIONS Exception during MakePattern() call." with the cause.
Common::Error MakePatternFailure(const Common::Error& cause);

// Tells the reader how previous became current (either may be empty): created, deleted,
// changed with the packed diff, or deleted then created when the key changed.
void ReportDifference(SubscriptionReader& reader,
                      const std::shared_ptr<const Por::View::Unit>& previous,
                      const std::shared_ptr<const Por::View::Unit>& current,
                      Por::Construction::UnitFactory& factory);

}  // namespace Dml
