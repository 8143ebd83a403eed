/*
 * Runs a branch's child request and routes what it reports into the concrete branch. Perform or
 * Schedule creates a subscription holder and starts a Subscribe that reports through it; on
 * success the holder receives the child subscription, and a later Schedule queues the cyclic
 * reading of its news. SetPattern takes all this down, so that the next Schedule starts again with
 * the new pattern. The current holder, pattern and remover are guarded by the branch lock, which
 * is released before calls into the hive or the post office because they run other code.
 */
#include "dml/server/extensions/extension_branch_holder.h"

#include "async/delegating_handler.h"
#include "async/error.h"
#include "async/life_cycle_completion.h"
#include "dml/api/registry_adapters.h"
#include "por/utilities/unit_equality.h"

#include <utility>

namespace Dml {

namespace {

// Puts the child subscription into its holder when the child Subscribe succeeds.
class SetSubscriptionHandler final : public Async::DelegatingActionHandler {
public:
    SetSubscriptionHandler(std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> holder,
                           Async::ActionHandler& target)
        : DelegatingActionHandler(target), Holder(std::move(holder)) {}

    std::unique_ptr<Subscription>& Slot() { return Received; }

protected:
    Common::Error ProcessResult(const Common::Error& result) override {
        // After a failure the holder stays without a subscription, which Schedule takes as nothing
        // to read. The result itself is handed on unchanged in both cases.
        if (result.IsSuccess())
            Holder->SetSubscription(std::move(Received));
        return result;
    }

private:
    const std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> Holder;
    std::unique_ptr<Subscription> Received;
};

// What a child Subscribe's job keeps alive: the reader, the holder and the handler.
struct BranchSubscribeData {
    std::shared_ptr<ReportReader> Reader;
    std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> Holder;
    std::shared_ptr<SetSubscriptionHandler> Handler;
};

class BranchSubscribeAction final : public Async::Action {
public:
    BranchSubscribeAction(std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> holder,
                          PostOffice& office, const Core::EntryPoint& entryPoint,
                          ViewSpec viewSpec)
        : Holder(std::move(holder)), Office(office), EntryPoint(entryPoint),
          ChildSpec(std::move(viewSpec)),
          Reader(std::make_shared<ReportReaderDelegate>(Holder->ReportSide())) {}

    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        auto data = std::make_shared<BranchSubscribeData>();
        data->Reader = Reader;
        data->Holder = Holder;
        data->Handler = std::make_shared<SetSubscriptionHandler>(Holder, handler);
        std::shared_ptr<Async::Job> job = Office.Subscribe(
            EntryPoint, ChildSpec, data->Reader, data->Handler->Slot(), *data->Handler);
        // The job writes the subscription into the handler's slot and reports through the reader,
        // so both must last as long as the job. Binding the data to it allows this action to be
        // destroyed earlier, as happens when the branch's Perform returns.
        return Async::Detail::BindLifeCycle(job, data);
    }

private:
    const std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> Holder;
    PostOffice& Office;
    const Core::EntryPoint EntryPoint;
    const ViewSpec ChildSpec;
    const std::shared_ptr<ReportReader> Reader;
};

class BranchReadNewsAction final : public Async::Action {
public:
    BranchReadNewsAction(std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> holder,
                         Subscription& subscription)
        : Holder(std::move(holder)), ChildSubscription(subscription) {}

    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return Async::Detail::BindLifeCycle(
            ChildSubscription.ReadNews(Holder->SubscriptionSide(), handler), Holder);
    }

private:
    const std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> Holder;
    // Owned by the holder, which is why the action shares the holder. The reference would dangle
    // if a second subscription were put into the same holder; Perform and Schedule avoid that by
    // making a new holder for each Subscribe.
    Subscription& ChildSubscription;
};

}  // namespace

bool OptionalUnitsEqual(const std::shared_ptr<const Por::View::Unit>& a,
                        const std::shared_ptr<const Por::View::Unit>& b) {
    if (!a || !b)
        return !a && !b;
    return Por::Util::UnitsEqual(*a, *b);
}

// ---- subscription holder ----------------------------------------------------------------------

void ExtensionBranchHolder::SubscriptionHolder::SetSubscription(
    std::unique_ptr<Subscription> subscription) {
    // Declared outside the locked block so that the old subscription is destroyed after the lock
    // is released.
    std::unique_ptr<Subscription> previous;
    {
        MutexLock lock(BranchLock);
        previous = std::exchange(ChildSubscription, std::move(subscription));
    }
}

Subscription* ExtensionBranchHolder::SubscriptionHolder::GetSubscription() {
    MutexLock lock(BranchLock);
    return ChildSubscription.get();
}

void ExtensionBranchHolder::SubscriptionHolder::Detach() {
    MutexLock lock(BranchLock);
    // Nothing sets this back to true: a restarted branch gets a new holder instead.
    StillAttached = false;
}

bool ExtensionBranchHolder::SubscriptionHolder::Attached() {
    MutexLock lock(BranchLock);
    return StillAttached;
}

void ExtensionBranchHolder::SubscriptionHolder::OnSubject(const Por::View::Unit& object) {
    // Attached releases the holder's own lock before the branch is called. The branch then takes
    // its lock, and Schedule takes the two in the order branch, holder, so holding this one during
    // the call could deadlock.
    if (Attached())
        ReportTarget->OnSubject(object);
}

void ExtensionBranchHolder::SubscriptionHolder::OnSubjectCreated(const Por::View::Unit& object) {
    if (Attached())
        SubscriptionTarget->OnSubjectCreated(object);
}

void ExtensionBranchHolder::SubscriptionHolder::OnSubjectChanged(const Por::View::Unit& key,
                                                                 const Por::View::Unit& diff) {
    if (Attached())
        SubscriptionTarget->OnSubjectChanged(key, diff);
}

void ExtensionBranchHolder::SubscriptionHolder::OnSubjectDeleted(const Por::View::Unit& key) {
    if (Attached())
        SubscriptionTarget->OnSubjectDeleted(key);
}

// ---- branch -------------------------------------------------------------------------------------

ExtensionBranchHolder::ExtensionBranchHolder(PostOffice& office,
                                             std::shared_ptr<const Por::View::Unit> options,
                                             ExtensionClause clause,
                                             std::shared_ptr<Por::Construction::Unit> pattern,
                                             Por::Construction::UnitFactory& factory)
    : UnitMaker(factory), Office(office), Options(std::move(options)),
      Clause(std::move(clause)), Pattern(std::move(pattern)) {}

ExtensionBranchHolder::~ExtensionBranchHolder() = default;

// Reads Pattern without locking, so the caller must hold the branch lock, as Perform and Schedule
// do.
ViewSpec ExtensionBranchHolder::ChildSpec() const {
    return ViewSpec{Pattern, Options};
}

std::shared_ptr<Por::Construction::Unit> ExtensionBranchHolder::CurrentPattern() {
    MutexLock lock(BranchLock);
    return Pattern;
}

std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder>
ExtensionBranchHolder::MakeSubscriptionHolder() {
    return std::make_shared<SubscriptionHolder>(static_cast<ReportReader&>(*this),
                                                static_cast<SubscriptionReader&>(*this));
}

std::unique_ptr<Async::Action> ExtensionBranchHolder::MakeSubscribeAction(
    const std::shared_ptr<SubscriptionHolder>& holder, PostOffice& office,
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec) {
    // Works only for a holder already owned by a shared_ptr, which MakeSubscriptionHolder
    // provides.
    return std::make_unique<BranchSubscribeAction>(holder->shared_from_this(), office, entryPoint,
                                                   viewSpec);
}

std::unique_ptr<Async::Action> ExtensionBranchHolder::MakeReadNewsAction(
    const std::shared_ptr<SubscriptionHolder>& holder) {
    Subscription* subscription = holder->GetSubscription();
    if (!subscription)
        Common::ThrowError(Async::InvalidResultError::Make(COMMON_LINE_TAG));
    return std::make_unique<BranchReadNewsAction>(holder->shared_from_this(), *subscription);
}

std::shared_ptr<Async::Job> ExtensionBranchHolder::Perform(Async::ActionHandler& handler) {
    std::shared_ptr<SubscriptionHolder> holder = MakeSubscriptionHolder();
    std::shared_ptr<SubscriptionHolder> previous;
    ViewSpec spec;
    {
        // The holder is installed and the pattern read in one step, so the two belong together: a
        // SetPattern that comes later finds this holder and detaches it.
        MutexLock lock(BranchLock);
        previous = std::exchange(Holder, holder);
        spec = ChildSpec();
    }
    if (previous)
        previous->Detach();
    std::unique_ptr<Async::Action> action =
        MakeSubscribeAction(holder, Office, Core::EntryPoint(COMMON_LINE_TAG), spec);
    return action->Perform(handler);
}

// Each call moves the branch on by at most one step. With no holder, the first call queues the
// Subscribe; a second call before that has succeeded does nothing; the next one after success
// queues the cyclic ReadNews and stores its remover; further calls return at the first test. After
// a successful Perform the holder is already filled, so the first call goes straight to ReadNews.
void ExtensionBranchHolder::Schedule(const std::shared_ptr<Async::ActionHive::Hive>& hive) {
    MutexLock lock(BranchLock);
    if (Remover || !Pattern)
        return;
    if (!Holder) {
        // Stored before the lock is released, so that another Schedule sees the holder and does
        // not queue a second Subscribe.
        Holder = MakeSubscriptionHolder();
        std::unique_ptr<Async::Action> action = MakeSubscribeAction(
            Holder, Office, Core::EntryPoint(COMMON_LINE_TAG), ChildSpec());
        lock.Unlock();
        hive->AddRunOnceAction(std::move(action));
        return;
    }
    if (!Holder->GetSubscription())
        return;  // the child Subscribe still runs, or it failed: nothing to read
    std::shared_ptr<SubscriptionHolder> holder = Holder;
    std::unique_ptr<Async::Action> action = MakeReadNewsAction(holder);
    lock.Unlock();
    void* key = hive->AddCyclicAction(std::move(action));
    // A weak pointer keeps the stored remover from holding the hive alive; once the hive is gone
    // there is nothing to remove.
    std::weak_ptr<Async::ActionHive::Hive> weakHive = hive;
    std::function<void()> remover = [weakHive, key] {
        if (std::shared_ptr<Async::ActionHive::Hive> live = weakHive.lock())
            live->RemoveCyclicAction(key);
    };
    bool kept = false;
    {
        MutexLock relock(BranchLock);
        // Both may have changed while the lock was free: SetPattern or Perform may have exchanged
        // the holder, and another Schedule may have stored its remover. Keeping a remover for an
        // old holder would make the first test turn away later calls, and the new request's news
        // would not be read.
        if (Holder == holder && !Remover) {
            Remover = remover;
            kept = true;
        }
    }
    if (!kept)
        remover();  // restarted or stopped meanwhile: the reading belongs to nobody
}

void ExtensionBranchHolder::SetPattern(const std::shared_ptr<Por::Construction::Unit>& pattern) {
    std::function<void()> remover;
    std::shared_ptr<SubscriptionHolder> holder;
    std::shared_ptr<Por::Construction::Unit> oldPattern;
    {
        MutexLock lock(BranchLock);
        if (OptionalUnitsEqual(pattern, Pattern))
            return;
        remover = std::move(Remover);
        // A moved-from std::function has an unspecified value, and Schedule tests this member, so
        // it is emptied explicitly.
        Remover = nullptr;
        holder = std::move(Holder);
        // Leaves Pattern empty until the last block, so a Schedule that comes in between returns
        // without starting anything.
        oldPattern = std::move(Pattern);
    }
    if (remover)
        remover();
    // The old request is cut off before the reset below, since a late notice from it would
    // otherwise be added to the new result.
    if (holder)
        holder->Detach();
    {
        MutexLock lock(BranchLock);
        Pattern = pattern;
        // The result starts again from its no-child state. With a new pattern the next Schedule
        // finds no holder and subscribes; with an empty one it returns at once and the branch
        // stays stopped.
        Reset();
    }
}

}  // namespace Dml
