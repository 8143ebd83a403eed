#pragma once
// A branch runs the child request of one clause for one parent and keeps what it reports. The
// child request is always a Subscribe (also for an extended Report); a subscription holder
// stands between it and the branch, owns the child subscription and can be detached, so a
// restarted or stopped branch hears nothing more of its old request. A branch is performed
// once by the extension starter for the first report, and afterwards queues its work in the
// extension subscription's hive: its child Subscribe once, then its child ReadNews in every
// push. The concrete branches keep the result; their reader operations, Reset and GetResult run
// under the branch lock.
#include "async/action_hive.h"
#include "common/mutex.h"
#include "dml/server/extensions/extension_engine.h"

#include <atomic>
#include <functional>
#include <memory>

namespace Dml {

// Both empty, or both present and equal units.
bool OptionalUnitsEqual(const std::shared_ptr<const Por::View::Unit>& a,
                        const std::shared_ptr<const Por::View::Unit>& b);

class ExtensionBranchHolder : public Async::Action,
                              protected ReportReader,
                              protected SubscriptionReader {
public:
    class SubscriptionHolder;

    ~ExtensionBranchHolder() override;

    // Runs the child Subscribe now under the handler (the first report). A holder left by an
    // earlier Perform is detached first.
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override;
    // The result (may be empty); clears the changed flag.
    virtual std::shared_ptr<Por::Construction::Unit> GetResult() = 0;
    // Back to the no-child result; changed tells whether that differs.
    virtual void Reset() = 0;

    // Queues the branch's next work: the child Subscribe once, then its cyclic ReadNews.
    void Schedule(const std::shared_ptr<Async::ActionHive::Hive>& hive);
    // Restarts the child request with a different pattern, or stops it with an empty one.
    void SetPattern(const std::shared_ptr<Por::Construction::Unit>& pattern);
    const ExtensionClause& GetClause() const { return Clause; }
    bool IsChanged() const { return Changed.load(); }

    std::shared_ptr<SubscriptionHolder> MakeSubscriptionHolder();
    static std::unique_ptr<Async::Action> MakeSubscribeAction(
        const std::shared_ptr<SubscriptionHolder>& holder, PostOffice& office,
        const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec);
    static std::unique_ptr<Async::Action> MakeReadNewsAction(
        const std::shared_ptr<SubscriptionHolder>& holder);

protected:
    ExtensionBranchHolder(PostOffice& office, std::shared_ptr<const Por::View::Unit> options,
                          ExtensionClause clause, std::shared_ptr<Por::Construction::Unit> pattern,
                          Por::Construction::UnitFactory& factory);

    Por::Construction::UnitFactory& Factory() { return UnitMaker; }
    ::Mutex& Lock() { return BranchLock; }
    void SetChanged(bool changed) { Changed.store(changed); }
    std::shared_ptr<Por::Construction::Unit> CurrentPattern();

private:
    ViewSpec ChildSpec() const;

    ::Mutex BranchLock;
    Por::Construction::UnitFactory& UnitMaker;
    PostOffice& Office;
    const std::shared_ptr<const Por::View::Unit> Options;
    const ExtensionClause Clause;
    std::atomic<bool> Changed{false};
    std::function<void()> Remover;
    std::shared_ptr<SubscriptionHolder> Holder;
    std::shared_ptr<Por::Construction::Unit> Pattern;
};

// Forwards the child request's content and news to the branch while attached; owns the child
// subscription.
class ExtensionBranchHolder::SubscriptionHolder
    : private ReportReader,
      private SubscriptionReader,
      public std::enable_shared_from_this<SubscriptionHolder> {
public:
    SubscriptionHolder(ReportReader& reportTarget, SubscriptionReader& subscriptionTarget)
        : ReportTarget(&reportTarget), SubscriptionTarget(&subscriptionTarget) {}

    // Replaces the child subscription; the previous one is destroyed.
    void SetSubscription(std::unique_ptr<Subscription> subscription);
    Subscription* GetSubscription();
    // From now on no notice reaches the branch.
    void Detach();

    ReportReader& ReportSide() { return *this; }
    SubscriptionReader& SubscriptionSide() { return *this; }

private:
    using ReportReader::OnSubject;
    using SubscriptionReader::OnSubjectChanged;
    using SubscriptionReader::OnSubjectCreated;
    using SubscriptionReader::OnSubjectDeleted;
    void OnSubject(const Por::View::Unit& object) override;
    void OnSubjectCreated(const Por::View::Unit& object) override;
    void OnSubjectChanged(const Por::View::Unit& key, const Por::View::Unit& diff) override;
    void OnSubjectDeleted(const Por::View::Unit& key) override;
    bool Attached();

    ReportReader* const ReportTarget;
    SubscriptionReader* const SubscriptionTarget;
    ::Mutex BranchLock;
    bool StillAttached = true;
    std::unique_ptr<Subscription> ChildSubscription;
};

}  // namespace Dml
