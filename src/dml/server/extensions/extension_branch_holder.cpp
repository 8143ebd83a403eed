#include "dml/server/extensions/extension_branch_holder.h"

#include "async/delegating_handler.h"
#include "async/error.h"
#include "async/life_cycle_completion.h"
#include "dml/api/registry_adapters.h"
#include "por/unit_equality.h"

#include <utility>

namespace Dml {

namespace {

// Puts the child subscription into its holder when the child Subscribe succeeds.
class SetSubscriptionHandler final : public Async::DelegatingActionHandler {
public:
    SetSubscriptionHandler(std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> holder,
                           Async::ActionHandler& target)
        : DelegatingActionHandler(target), m_holder(std::move(holder)) {}

    std::unique_ptr<Subscription>& Slot() { return m_slot; }

protected:
    Common::Error ProcessResult(const Common::Error& result) override {
        if (result.IsSuccess())
            m_holder->SetSubscription(std::move(m_slot));
        return result;
    }

private:
    const std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> m_holder;
    std::unique_ptr<Subscription> m_slot;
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
        : m_holder(std::move(holder)), m_office(office), m_entryPoint(entryPoint),
          m_viewSpec(std::move(viewSpec)),
          m_reader(std::make_shared<ReportReaderDelegate>(m_holder->ReportSide())) {}

    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        auto data = std::make_shared<BranchSubscribeData>();
        data->Reader = m_reader;
        data->Holder = m_holder;
        data->Handler = std::make_shared<SetSubscriptionHandler>(m_holder, handler);
        std::shared_ptr<Async::Job> job = m_office.Subscribe(
            m_entryPoint, m_viewSpec, data->Reader, data->Handler->Slot(), *data->Handler);
        return Async::Detail::BindLifeCycle(job, data);
    }

private:
    const std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> m_holder;
    PostOffice& m_office;
    const Core::EntryPoint m_entryPoint;
    const ViewSpec m_viewSpec;
    const std::shared_ptr<ReportReader> m_reader;
};

class BranchReadNewsAction final : public Async::Action {
public:
    BranchReadNewsAction(std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> holder,
                         Subscription& subscription)
        : m_holder(std::move(holder)), m_subscription(subscription) {}

    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return Async::Detail::BindLifeCycle(
            m_subscription.ReadNews(m_holder->SubscriptionSide(), handler), m_holder);
    }

private:
    const std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder> m_holder;
    Subscription& m_subscription;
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
    std::unique_ptr<Subscription> previous;
    {
        MutexLock lock(m_lock);
        previous = std::exchange(m_subscription, std::move(subscription));
    }
}

Subscription* ExtensionBranchHolder::SubscriptionHolder::GetSubscription() {
    MutexLock lock(m_lock);
    return m_subscription.get();
}

void ExtensionBranchHolder::SubscriptionHolder::Detach() {
    MutexLock lock(m_lock);
    m_attached = false;
}

bool ExtensionBranchHolder::SubscriptionHolder::Attached() {
    MutexLock lock(m_lock);
    return m_attached;
}

void ExtensionBranchHolder::SubscriptionHolder::OnSubject(const Por::View::Unit& object) {
    if (Attached())
        m_reportTarget->OnSubject(object);
}

void ExtensionBranchHolder::SubscriptionHolder::OnSubjectCreated(const Por::View::Unit& object) {
    if (Attached())
        m_subscriptionTarget->OnSubjectCreated(object);
}

void ExtensionBranchHolder::SubscriptionHolder::OnSubjectChanged(const Por::View::Unit& key,
                                                                 const Por::View::Unit& diff) {
    if (Attached())
        m_subscriptionTarget->OnSubjectChanged(key, diff);
}

void ExtensionBranchHolder::SubscriptionHolder::OnSubjectDeleted(const Por::View::Unit& key) {
    if (Attached())
        m_subscriptionTarget->OnSubjectDeleted(key);
}

// ---- branch -------------------------------------------------------------------------------------

ExtensionBranchHolder::ExtensionBranchHolder(PostOffice& office,
                                             std::shared_ptr<const Por::View::Unit> options,
                                             ExtensionClause clause,
                                             std::shared_ptr<Por::Construction::Unit> pattern,
                                             Por::Construction::UnitFactory& factory)
    : m_factory(factory), m_office(office), m_options(std::move(options)),
      m_clause(std::move(clause)), m_pattern(std::move(pattern)) {}

ExtensionBranchHolder::~ExtensionBranchHolder() = default;

ViewSpec ExtensionBranchHolder::ChildSpec() const {
    return ViewSpec{m_pattern, m_options};
}

std::shared_ptr<Por::Construction::Unit> ExtensionBranchHolder::CurrentPattern() {
    MutexLock lock(m_lock);
    return m_pattern;
}

std::shared_ptr<ExtensionBranchHolder::SubscriptionHolder>
ExtensionBranchHolder::MakeSubscriptionHolder() {
    return std::make_shared<SubscriptionHolder>(static_cast<ReportReader&>(*this),
                                                static_cast<SubscriptionReader&>(*this));
}

std::unique_ptr<Async::Action> ExtensionBranchHolder::MakeSubscribeAction(
    const std::shared_ptr<SubscriptionHolder>& holder, PostOffice& office,
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec) {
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
        MutexLock lock(m_lock);
        previous = std::exchange(m_holder, holder);
        spec = ChildSpec();
    }
    if (previous)
        previous->Detach();
    std::unique_ptr<Async::Action> action =
        MakeSubscribeAction(holder, m_office, Core::EntryPoint(COMMON_LINE_TAG), spec);
    return action->Perform(handler);
}

void ExtensionBranchHolder::Schedule(const std::shared_ptr<Async::ActionHive::Hive>& hive) {
    MutexLock lock(m_lock);
    if (m_remover || !m_pattern)
        return;
    if (!m_holder) {
        m_holder = MakeSubscriptionHolder();
        std::unique_ptr<Async::Action> action = MakeSubscribeAction(
            m_holder, m_office, Core::EntryPoint(COMMON_LINE_TAG), ChildSpec());
        lock.Unlock();
        hive->AddRunOnceAction(std::move(action));
        return;
    }
    if (!m_holder->GetSubscription())
        return;  // the child Subscribe still runs, or it failed: nothing to read
    std::shared_ptr<SubscriptionHolder> holder = m_holder;
    std::unique_ptr<Async::Action> action = MakeReadNewsAction(holder);
    lock.Unlock();
    void* key = hive->AddCyclicAction(std::move(action));
    std::weak_ptr<Async::ActionHive::Hive> weakHive = hive;
    std::function<void()> remover = [weakHive, key] {
        if (std::shared_ptr<Async::ActionHive::Hive> live = weakHive.lock())
            live->RemoveCyclicAction(key);
    };
    bool kept = false;
    {
        MutexLock relock(m_lock);
        if (m_holder == holder && !m_remover) {
            m_remover = remover;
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
        MutexLock lock(m_lock);
        if (OptionalUnitsEqual(pattern, m_pattern))
            return;
        remover = std::move(m_remover);
        m_remover = nullptr;
        holder = std::move(m_holder);
        oldPattern = std::move(m_pattern);
    }
    if (remover)
        remover();
    if (holder)
        holder->Detach();
    {
        MutexLock lock(m_lock);
        m_pattern = pattern;
        Reset();
    }
}

}  // namespace Dml
