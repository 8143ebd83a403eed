#include "dml/server/extensions/extension_subscription.h"

#include "async/delegating_handler.h"
#include "async/error.h"
#include "async/job_control.h"
#include "async/life_cycle_completion.h"
#include "dml/api/actions.h"
#include "por/unit_compare.h"
#include "por/unit_copy.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace Dml {

namespace {

// One push of the complete-push hive: it ends when the inner hive's push has ended (a run has
// ended since the previous push) and every run-once action queued for it has ended. Its result
// is the inner push's failure, else the first failure of its run-once actions, else the first
// failure of a cyclic run since the previous push, else success.
class PushRound final : public std::enable_shared_from_this<PushRound> {
public:
    // Counted when the action is queued; the push it belongs to waits for it.
    void AddRunOnce() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_outstanding;
    }

    void RunOnceEnded(const Common::Error& result) {
        Async::ActionHandler* target = nullptr;
        Common::Error outcome;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!result.IsSuccess() && m_failure.IsSuccess())
                m_failure = result;
            --m_outstanding;
            target = TakeTargetIfDone(outcome);
        }
        if (target)
            target->Completed(outcome);
    }

    // The inner push has ended with its result.
    void InnerEnded(const Common::Error& result) {
        Async::ActionHandler* target = nullptr;
        Common::Error outcome;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_innerDone = true;
            m_innerResult = result;
            target = TakeTargetIfDone(outcome);
        }
        if (target)
            target->Completed(outcome);
    }

    // The push's handler; the cyclic failure is taken when the round ends.
    void Arm(Async::ActionHandler& target, std::function<Common::Error()> takeCyclicFailure) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_target = &target;
        m_takeCyclicFailure = std::move(takeCyclicFailure);
    }

private:
    Async::ActionHandler* TakeTargetIfDone(Common::Error& outcome) {
        if (!m_target || !m_innerDone || m_outstanding != 0)
            return nullptr;
        const Common::Error cyclic = m_takeCyclicFailure ? m_takeCyclicFailure() : Common::Error();
        outcome = !m_innerResult.IsSuccess() ? m_innerResult
                  : !m_failure.IsSuccess()   ? m_failure
                                             : cyclic;
        return std::exchange(m_target, nullptr);
    }

    std::mutex m_mutex;
    size_t m_outstanding = 0;
    bool m_innerDone = false;
    Common::Error m_innerResult;
    Common::Error m_failure;
    Async::ActionHandler* m_target = nullptr;
    std::function<Common::Error()> m_takeCyclicFailure;
};

// What the hive's wrapped actions report to: the first failure of a cyclic run since the last
// push ended. A reading that was removed reports nothing: its run ends cancelled on purpose.
struct CyclicFailureSink {
    std::mutex Mutex;
    Common::Error First;
    void Add(const Common::Error& result, const std::atomic<bool>& removed) {
        if (result.IsSuccess() || removed.load())
            return;
        std::lock_guard<std::mutex> lock(Mutex);
        if (First.IsSuccess())
            First = result;
    }
    Common::Error Take() {
        std::lock_guard<std::mutex> lock(Mutex);
        return std::exchange(First, Common::Error());
    }
};

// Reports a run's end to the push bookkeeping, then to the inner hive's record.
class TrackedRunEnd final : public Async::ActionHandler,
                            public std::enable_shared_from_this<TrackedRunEnd> {
public:
    TrackedRunEnd(std::function<void(const Common::Error&)> report, Async::ActionHandler& record)
        : m_report(std::move(report)), m_record(record) {}
    void Completed(const Common::Error& result) override {
        // The record may release the run's job, and this handler with it, inside its Completed.
        const std::shared_ptr<TrackedRunEnd> keep = shared_from_this();
        m_report(result);
        m_record.Completed(result);
    }

private:
    const std::function<void(const Common::Error&)> m_report;
    Async::ActionHandler& m_record;
};

class TrackedAction final : public Async::Action {
public:
    TrackedAction(std::unique_ptr<Async::Action> inner,
                  std::function<void(const Common::Error&)> report)
        : m_inner(std::move(inner)), m_report(std::move(report)) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        auto end = std::make_shared<TrackedRunEnd>(m_report, handler);
        return Async::Detail::BindLifeCycle(m_inner->Perform(*end), end);
    }

private:
    const std::unique_ptr<Async::Action> m_inner;
    const std::function<void(const Common::Error&)> m_report;
};

// Completes the round when the inner push ends. It keeps itself alive from the push until that
// completion: the caller may let go of the push's job long before the inner hive calls it.
class InnerPushEnd final : public Async::ActionHandler {
public:
    explicit InnerPushEnd(std::shared_ptr<PushRound> round) : m_round(std::move(round)) {}

    static std::shared_ptr<Async::Job> Push(Async::ActionHive::Hive& inner,
                                            std::shared_ptr<PushRound> round) {
        auto end = std::make_shared<InnerPushEnd>(std::move(round));
        end->m_self.Keep(end);
        return inner.Push(*end);
    }

    void Completed(const Common::Error& result) override {
        const std::shared_ptr<InnerPushEnd> self = m_self.Release();
        m_round->InnerEnded(result);
    }

private:
    const std::shared_ptr<PushRound> m_round;
    Async::SelfReference<InnerPushEnd> m_self;
};

// The action hive of the extension subscription: the inner hive runs the actions (a cyclic
// reading is a waiting read that goes on across pushes), and a push ends only when, besides
// the inner push, every run-once action queued for it has ended, with the first failure.
class CompletePushHive final : public Async::ActionHive::Hive {
public:
    void AddRunOnceAction(std::unique_ptr<Async::Action> action) override {
        std::shared_ptr<PushRound> round;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_next)
                m_next = std::make_shared<PushRound>();
            round = m_next;
        }
        round->AddRunOnce();
        m_inner->AddRunOnceAction(std::make_unique<TrackedAction>(
            std::move(action), [round](const Common::Error& result) { round->RunOnceEnded(result); }));
    }

    void* AddCyclicAction(std::unique_ptr<Async::Action> action) override {
        std::shared_ptr<CyclicFailureSink> sink = m_sink;
        auto removed = std::make_shared<std::atomic<bool>>(false);
        void* key = m_inner->AddCyclicAction(std::make_unique<TrackedAction>(
            std::move(action),
            [sink, removed](const Common::Error& result) { sink->Add(result, *removed); }));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_removed[key] = std::move(removed);
        return key;
    }

    void RemoveCyclicAction(void* key) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto found = m_removed.find(key);
            if (found != m_removed.end()) {
                found->second->store(true);
                m_removed.erase(found);
            }
        }
        m_inner->RemoveCyclicAction(key);
    }

    std::shared_ptr<Async::Job> Push(Async::ActionHandler& handler) override {
        std::shared_ptr<PushRound> round;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            round = m_next ? std::move(m_next) : std::make_shared<PushRound>();
            m_next.reset();
        }
        std::shared_ptr<CyclicFailureSink> sink = m_sink;
        round->Arm(handler, [sink] { return sink->Take(); });
        return InnerPushEnd::Push(*m_inner, std::move(round));
    }

    std::unique_ptr<Async::Action> CreateStopAction() override { return m_inner->CreateStopAction(); }

    void Detach(std::shared_ptr<void> keepAlive) override { m_inner->Detach(std::move(keepAlive)); }

private:
    const std::unique_ptr<Async::ActionHive::Hive> m_inner = Async::ActionHive::CreateDetachableHive();
    const std::shared_ptr<CyclicFailureSink> m_sink = std::make_shared<CyclicFailureSink>();
    std::mutex m_mutex;
    std::shared_ptr<PushRound> m_next;
    std::map<void*, std::shared_ptr<std::atomic<bool>>> m_removed;
};

// One ReadNews of an extension subscription. The push completes it, so it keeps itself alive
// until then. The caller's reader and handler are reached only while the caller holds the job:
// a caller that lets go of it early drops its read (front ends free the handler with the job),
// the waiting push is cancelled so that the next read can wait, and the news stays with the
// holders for that next read.
class NewsDelivery final : public Async::ActionHandler {
public:
    NewsDelivery(std::shared_ptr<ExtensionSubscription> owner, SubscriptionReader& reader,
                 Async::ActionHandler& client)
        : m_owner(std::move(owner)), m_reader(&reader), m_client(&client) {}

    static std::shared_ptr<Async::Job> Start(Async::ActionHive::Hive& hive,
                                             std::shared_ptr<ExtensionSubscription> owner,
                                             SubscriptionReader& reader,
                                             Async::ActionHandler& client) {
        auto delivery = std::make_shared<NewsDelivery>(std::move(owner), reader, client);
        delivery->m_self.Keep(delivery);
        auto guard = std::make_shared<ReleaseGuard>(delivery);
        // The push may complete before it returns; the guard learns its job afterwards.
        guard->Push = hive.Push(*delivery);
        return Async::Detail::BindLifeCycle(guard->Push, guard);
    }

    void Completed(const Common::Error& result) override {
        const std::shared_ptr<NewsDelivery> self = m_self.Release();
        // Held while the caller is served, so that a release from another thread waits for the
        // end of that call; a release from inside the caller's Completed takes it again.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        Async::ActionHandler* client = std::exchange(m_client, nullptr);
        if (!client) {
            if (result.IsSuccess())
                m_owner->KeepUndeliveredNews();
            return;
        }
        NewsDelivery* delivery = this;
        auto deliver = [delivery] { delivery->m_owner->DeliverNews(*delivery->m_reader); };
        Async::Detail::CustomActionSuccessHandler<decltype(deliver)>(*client, deliver)
            .Completed(result);
    }

private:
    // Rides on the returned job: when the caller lets go of it, a read not yet completed is
    // dropped and its push cancelled.
    struct ReleaseGuard {
        explicit ReleaseGuard(std::shared_ptr<NewsDelivery> delivery)
            : Delivery(std::move(delivery)) {}
        ~ReleaseGuard() {
            if (Delivery->Drop() && Push)
                Push->Cancel();
        }
        const std::shared_ptr<NewsDelivery> Delivery;
        std::shared_ptr<Async::Job> Push;
    };

    // True when the read had not been completed yet.
    bool Drop() {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_reader = nullptr;
        return std::exchange(m_client, nullptr) != nullptr;
    }

    const std::shared_ptr<ExtensionSubscription> m_owner;
    std::recursive_mutex m_mutex;
    SubscriptionReader* m_reader;
    Async::ActionHandler* m_client;
    Async::SelfReference<NewsDelivery> m_self;
};

}  // namespace

std::shared_ptr<Async::ActionHive::Hive> CreateCompletePushHive() {
    return std::make_shared<CompletePushHive>();
}

// ---- extension subscription -------------------------------------------------------------------

bool ExtensionSubscription::KeyLess::operator()(
    const std::shared_ptr<const Por::View::Unit>& a,
    const std::shared_ptr<const Por::View::Unit>& b) const {
    if (!b)
        return false;
    return !a || Por::Util::CompareUnits(*a, *b) < 0;
}

ExtensionSubscription::ExtensionSubscription(ExtensionRequest request,
                                             Por::Construction::UnitFactory& factory)
    : m_factory(factory), m_request(std::move(request)) {}

ExtensionSubscription::~ExtensionSubscription() {
    m_hive.reset();
    m_removed.clear();
    m_holders.clear();
}

std::unique_ptr<Subscription> ExtensionSubscription::MakeAdaptor() {
    return std::make_unique<SubscriptionAdaptor>(shared_from_this());
}

ExtensionSubscription::SubscriptionAdaptor::~SubscriptionAdaptor() {
    std::shared_ptr<Subscription> target = m_target;
    static_cast<ExtensionSubscription&>(*target).Shutdown();
}

void ExtensionSubscription::Start(const std::vector<std::shared_ptr<ChildHolder>>& holders) {
    std::shared_ptr<Async::ActionHive::Hive> hive = CreateCompletePushHive();
    {
        MutexLock lock(m_lock);
        for (const auto& holder : holders)
            m_holders.emplace(holder->GetKey(), holder);
    }
    void* reading = nullptr;
    if (m_parentSubscription)
        reading = hive->AddCyclicAction(std::make_unique<Actions::ReadNews>(
            *m_parentSubscription, static_cast<SubscriptionReader&>(*this)));
    MutexLock lock(m_lock);
    m_hive = std::move(hive);
    m_parentReading = reading;
}

std::vector<std::shared_ptr<ChildHolder>> ExtensionSubscription::Snapshot() {
    std::vector<std::shared_ptr<ChildHolder>> holders;
    MutexLock lock(m_lock);
    holders.reserve(m_holders.size());
    for (const auto& [key, holder] : m_holders)
        holders.push_back(holder);
    return holders;
}

std::shared_ptr<ChildHolder> ExtensionSubscription::Find(const Por::View::Unit& key) {
    std::shared_ptr<const Por::View::Unit> probe(std::shared_ptr<const Por::View::Unit>(), &key);
    MutexLock lock(m_lock);
    auto found = m_holders.find(probe);
    return found == m_holders.end() ? nullptr : found->second;
}

std::shared_ptr<Async::Job> ExtensionSubscription::ReadNews(SubscriptionReader& reader,
                                                            Async::ActionHandler& handler) {
    std::shared_ptr<Async::ActionHive::Hive> hive;
    {
        MutexLock lock(m_lock);
        hive = m_hive;
    }
    if (!hive)
        return Async::ReportCompletion(Async::InvalidResultError::Make(COMMON_LINE_TAG), handler);
    for (const auto& holder : Snapshot())
        holder->ScheduleBranches(hive);
    if (m_newsKept.exchange(false)) {
        try {
            DeliverNews(reader);
        } catch (const Common::Error& failure) {
            return Async::ReportCompletion(failure, handler);
        }
        return Async::ReportSuccess(handler);
    }
    return NewsDelivery::Start(*hive, shared_from_this(), reader, handler);
}

void ExtensionSubscription::DeliverNews(SubscriptionReader& reader) {
    // Parked holders first: a parent deleted and created again under one key between two
    // deliveries reads as deleted, then created.
    std::vector<std::shared_ptr<ChildHolder>> removed;
    {
        MutexLock lock(m_lock);
        removed.swap(m_removed);
    }
    for (const auto& holder : removed)
        holder->DeliverNews(reader);
    for (const auto& holder : Snapshot())
        holder->DeliverNews(reader);
}

void ExtensionSubscription::Shutdown() {
    std::shared_ptr<Async::ActionHive::Hive> hive;
    void* reading = nullptr;
    std::vector<std::shared_ptr<ChildHolder>> stopped;
    {
        MutexLock lock(m_lock);
        hive = std::move(m_hive);
        m_hive.reset();
        reading = std::exchange(m_parentReading, nullptr);
        for (auto& [key, holder] : m_holders) {
            m_removed.push_back(holder);
            stopped.push_back(holder);
        }
        m_holders.clear();
    }
    if (hive && reading)
        hive->RemoveCyclicAction(reading);
    for (const auto& holder : stopped)
        holder->OnParentDeleted();
    if (hive)
        hive->Detach(shared_from_this());
}

void ExtensionSubscription::OnSubjectCreated(const Por::View::Unit& parent) {
    if (!m_request.AcceptsParent(parent))
        return;
    std::shared_ptr<Por::Construction::Unit> copy = Por::Util::CopyUnit(parent, m_factory);
    std::shared_ptr<ChildHolder> holder = m_request.CreateChildHolder(copy);
    MutexLock lock(m_lock);
    m_holders.emplace(holder->GetKey(), holder);
}

void ExtensionSubscription::OnSubjectChanged(const Por::View::Unit& key,
                                             const Por::View::Unit& diff) {
    if (std::shared_ptr<ChildHolder> holder = Find(key))
        holder->OnParentChanged(diff);
}

void ExtensionSubscription::OnSubjectDeleted(const Por::View::Unit& key) {
    std::shared_ptr<ChildHolder> holder;
    {
        std::shared_ptr<const Por::View::Unit> probe(std::shared_ptr<const Por::View::Unit>(),
                                                     &key);
        MutexLock lock(m_lock);
        auto found = m_holders.find(probe);
        if (found == m_holders.end())
            return;
        holder = std::move(found->second);
        m_holders.erase(found);
        m_removed.push_back(holder);
    }
    holder->OnParentDeleted();
}

}  // namespace Dml
