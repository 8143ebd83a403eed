#include "dml/server/extensions/extension_child_holder.h"

#include "common/trace.h"
#include "dml/api/object_key.h"
#include "por/diff_builder.h"
#include "por/merge.h"
#include "por/unit_equality.h"
#include "por/unit_holder.h"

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
    reader.OnSubjectDeleted(key);
    reader.OnSubjectCreated(*current);
}

namespace {

std::shared_ptr<const Por::View::Unit> KeyViewOf(
    const std::shared_ptr<Por::Construction::Unit>& parent) {
    return Por::Util::MakeSharedUnitView(&GetObjectKey(*parent), parent);
}

}  // namespace

ChildHolder::ChildHolder(PostOffice& office, std::shared_ptr<const Por::View::Unit> options,
                         std::shared_ptr<Por::Construction::Unit> parent,
                         Por::Construction::UnitFactory& factory)
    : m_factory(factory), m_office(office), m_options(std::move(options)),
      m_parent(std::move(parent)), m_key(KeyViewOf(m_parent)) {}

ChildHolder::~ChildHolder() = default;

std::shared_ptr<Por::Construction::Unit> ChildHolder::Refresh() {
    std::shared_ptr<Por::Construction::Unit> result = Compose();
    m_lastComposed = result;
    return result;
}

void ChildHolder::ScheduleBranches(const std::shared_ptr<Async::ActionHive::Hive>& hive) {
    for (const auto& branch : m_branches)
        branch->Schedule(hive);
}

void ChildHolder::OnParentChanged(const Por::View::Unit& diff) {
    bool changed;
    {
        MutexLock lock(m_lock);
        if (!m_parent)
            return;
        std::shared_ptr<Por::Construction::Unit> merged = Por::Merge(*m_parent, diff, m_factory);
        changed = !Por::Util::UnitsEqual(*m_parent, *merged);
        m_parent = std::move(merged);
        m_parentChanged = changed;
    }
    if (!changed)
        return;
    for (const auto& branch : m_branches)
        branch->SetPattern(Dml::MakePattern(*this, branch->GetClause()));
}

void ChildHolder::OnParentDeleted() {
    {
        MutexLock lock(m_lock);
        m_parent.reset();
    }
    for (const auto& branch : m_branches)
        branch->SetPattern(nullptr);
}

bool ChildHolder::AnyBranchChanged() const {
    for (const auto& branch : m_branches)
        if (branch->IsChanged())
            return true;
    return false;
}

void ChildHolder::DeliverNews(SubscriptionReader& reader) {
    MutexLock lock(m_lock);
    if (!m_parent) {
        const bool delivered = m_lastComposed != nullptr;
        lock.Unlock();
        if (delivered && m_key)
            reader.OnSubjectDeleted(*m_key);
        return;
    }
    if (!m_parentChanged && !AnyBranchChanged())
        return;
    std::shared_ptr<const Por::View::Unit> previous = m_lastComposed;
    std::shared_ptr<const Por::View::Unit> current = Refresh();
    lock.Unlock();
    ReportDifference(reader, previous, current, m_factory);
}

}  // namespace Dml
