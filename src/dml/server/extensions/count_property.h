#pragma once
// The "Count" extension: every parent delivered with the number of objects that match the
// clause's template, in which each "ObjectIDPlaceholder" trait becomes an "EqualValue" holding
// the parent's key as a foreign key. A template without "Join" or "JoinById" is counted by the
// store in one counter object (a count request without limit); one with them gets the caller's
// options and every reported object is counted. The count is an unsigned 64-bit unit at the
// clause path.
#include "dml/server/extensions/extension_child_holder.h"

namespace Dml {

class CounterExtensionConfig final : public BaseExtensionConfig {
public:
    CounterExtensionConfig(PostOffice& office, Por::Construction::UnitFactory& factory);

    std::shared_ptr<ChildHolder> CreateChildHolder(
        const std::shared_ptr<const Por::View::Unit>& options,
        const std::shared_ptr<Por::Construction::Unit>& parent,
        const std::shared_ptr<const ExtensionClauseList>& clauses) override;
    // A copy of the "Count" trait's value of the pattern's unit at the path (the template).
    std::shared_ptr<Por::Construction::Unit> ExtractClause(
        const std::shared_ptr<Por::Construction::Unit>& pattern, const Common::String& path,
        Por::Construction::UnitFactory& factory) override;
};

// True for a non-empty pattern without "JoinById" and without "Join" anywhere.
bool IsCountingMode(const std::shared_ptr<const Por::View::Unit>& pattern);

class CounterChildHolder final : public ChildHolder {
public:
    CounterChildHolder(PostOffice& office, std::shared_ptr<const Por::View::Unit> options,
                       std::shared_ptr<Por::Construction::Unit> parent,
                       const ExtensionClauseList& clauses, Por::Construction::UnitFactory& factory);

protected:
    std::shared_ptr<Por::Construction::Unit> Compose() override;
    std::shared_ptr<Por::Construction::Unit> MakePattern(const ExtensionClause& clause) override;
};

class ChildBranchCounterHolder final : public ExtensionBranchHolder {
public:
    ChildBranchCounterHolder(PostOffice& office, std::shared_ptr<const Por::View::Unit> options,
                             ExtensionClause clause,
                             std::shared_ptr<Por::Construction::Unit> pattern,
                             Por::Construction::UnitFactory& factory);

    // Never empty: an unsigned 64-bit unit holding the count.
    std::shared_ptr<Por::Construction::Unit> GetResult() override;
    void Reset() override;
    bool IsCounting() const { return Counting; }

private:
    ChildBranchCounterHolder(PostOffice& office, std::shared_ptr<const Por::View::Unit> options,
                             ExtensionClause clause,
                             std::shared_ptr<Por::Construction::Unit> pattern,
                             Por::Construction::UnitFactory& factory, bool counting);

    using ReportReader::OnSubject;
    using SubscriptionReader::OnSubjectChanged;
    using SubscriptionReader::OnSubjectCreated;
    using SubscriptionReader::OnSubjectDeleted;
    void OnSubject(const Por::View::Unit& object) override;
    void OnSubjectCreated(const Por::View::Unit& object) override;
    void OnSubjectChanged(const Por::View::Unit& key, const Por::View::Unit& diff) override;
    void OnSubjectDeleted(const Por::View::Unit& key) override;

    const bool Counting;
    uint64_t Count = 0;
};

}  // namespace Dml
