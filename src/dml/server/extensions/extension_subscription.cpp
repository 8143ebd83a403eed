#include "dml/server/extensions/extension_subscription.h"

#include "async/delegating_handler.h"
#include "async/error.h"
#include "async/job_control.h"
#include "async/life_cycle_completion.h"
#include "dml/api/actions.h"
#include "por/utilities/unit_compare.h"
#include "por/unit/unit_copy.h"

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
        std::lock_guard<std::mutex> lock(Mutex);
        ++Outstanding;
    }

    void RunOnceEnded(const Common::Error& result) {
        Async::ActionHandler* target = nullptr;
        Common::Error outcome;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            if (!result.IsSuccess() && Failure.IsSuccess())
                Failure = result;
            --Outstanding;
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
            std::lock_guard<std::mutex> lock(Mutex);
            InnerDone = true;
            InnerResult = result;
            target = TakeTargetIfDone(outcome);
        }
        if (target)
            target->Completed(outcome);
    }

    // The push's handler; the cyclic failure is taken when the round ends.
    void Arm(Async::ActionHandler& target, std::function<Common::Error()> takeCyclicFailure) {
        std::lock_guard<std::mutex> lock(Mutex);
        Shared = &target;
        TakeCyclicFailure = std::move(takeCyclicFailure);
    }

private:
    Async::ActionHandler* TakeTargetIfDone(Common::Error& outcome) {
        if (!Shared || !InnerDone || Outstanding != 0)
            return nullptr;
        const Common::Error cyclic = TakeCyclicFailure ? TakeCyclicFailure() : Common::Error();
        outcome = !InnerResult.IsSuccess() ? InnerResult
                  : !Failure.IsSuccess()   ? Failure
                                             : cyclic;
        return std::exchange(Shared, nullptr);
    }

    std::mutex Mutex;
    size_t Outstanding = 0;
    bool InnerDone = false;
    Common::Error InnerResult;
    Common::Error Failure;
    Async::ActionHandler* Shared = nullptr;
    std::function<Common::Error()> TakeCyclicFailure;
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
        : Report(std::move(report)), Record(record) {}
    void Completed(const Common::Error& result) override {
        // The record may release the run's job, and this handler with it, inside its Completed.
        const std::shared_ptr<TrackedRunEnd> keep = shared_from_this();
        Report(result);
        Record.Completed(result);
    }

private:
    const std::function<void(const Common::Error&)> Report;
    Async::ActionHandler& Record;
};

class TrackedAction final : public Async::Action {
public:
    TrackedAction(std::unique_ptr<Async::Action> inner,
                  std::function<void(const Common::Error&)> report)
        : Inner(std::move(inner)), Report(std::move(report)) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        auto end = std::make_shared<TrackedRunEnd>(Report, handler);
        return Async::Detail::BindLifeCycle(Inner->Perform(*end), end);
    }

private:
    const std::unique_ptr<Async::Action> Inner;
    const std::function<void(const Common::Error&)> Report;
};

// Completes the round when the inner push ends. It keeps itself alive from the push until that
// completion: the caller may let go of the push's job long before the inner hive calls it.
class InnerPushEnd final : public Async::ActionHandler {
public:
    explicit InnerPushEnd(std::shared_ptr<PushRound> round) : Round(std::move(round)) {}

    static std::shared_ptr<Async::Job> Push(Async::ActionHive::Hive& inner,
                                            std::shared_ptr<PushRound> round) {
        auto end = std::make_shared<InnerPushEnd>(std::move(round));
        end->Self.Keep(end);
        return inner.Push(*end);
    }

    void Completed(const Common::Error& result) override {
        const std::shared_ptr<InnerPushEnd> self = Self.Release();
        Round->InnerEnded(result);
    }

private:
    const std::shared_ptr<PushRound> Round;
    Async::SelfReference<InnerPushEnd> Self;
};

// The action hive of the extension subscription: the inner hive runs the actions (a cyclic
// reading is a waiting read that goes on across pushes), and a push ends only when, besides
// the inner push, every run-once action queued for it has ended, with the first failure.
class CompletePushHive final : public Async::ActionHive::Hive {
public:
    void AddRunOnceAction(std::unique_ptr<Async::Action> action) override {
        std::shared_ptr<PushRound> round;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            if (!Next)
                Next = std::make_shared<PushRound>();
            round = Next;
        }
        round->AddRunOnce();
        Inner->AddRunOnceAction(std::make_unique<TrackedAction>(
            std::move(action), [round](const Common::Error& result) { round->RunOnceEnded(result); }));
    }

    void* AddCyclicAction(std::unique_ptr<Async::Action> action) override {
        std::shared_ptr<CyclicFailureSink> sink = Sink;
        auto removed = std::make_shared<std::atomic<bool>>(false);
        void* key = Inner->AddCyclicAction(std::make_unique<TrackedAction>(
            std::move(action),
            [sink, removed](const Common::Error& result) { sink->Add(result, *removed); }));
        std::lock_guard<std::mutex> lock(Mutex);
        Removed[key] = std::move(removed);
        return key;
    }

    void RemoveCyclicAction(void* key) override {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            auto found = Removed.find(key);
            if (found != Removed.end()) {
                found->second->store(true);
                Removed.erase(found);
            }
        }
        Inner->RemoveCyclicAction(key);
    }

    std::shared_ptr<Async::Job> Push(Async::ActionHandler& handler) override {
        std::shared_ptr<PushRound> round;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            round = Next ? std::move(Next) : std::make_shared<PushRound>();
            Next.reset();
        }
        std::shared_ptr<CyclicFailureSink> sink = Sink;
        round->Arm(handler, [sink] { return sink->Take(); });
        return InnerPushEnd::Push(*Inner, std::move(round));
    }

    std::unique_ptr<Async::Action> CreateStopAction() override { return Inner->CreateStopAction(); }

    void Detach(std::shared_ptr<void> keepAlive) override { Inner->Detach(std::move(keepAlive)); }

private:
    const std::unique_ptr<Async::ActionHive::Hive> Inner = Async::ActionHive::CreateDetachableHive();
    const std::shared_ptr<CyclicFailureSink> Sink = std::make_shared<CyclicFailureSink>();
    std::mutex Mutex;
    std::shared_ptr<PushRound> Next;
    std::map<void*, std::shared_ptr<std::atomic<bool>>> Removed;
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
        : Owner(std::move(owner)), Reader(&reader), Client(&client) {}

    static std::shared_ptr<Async::Job> Start(Async::ActionHive::Hive& hive,
                                             std::shared_ptr<ExtensionSubscription> owner,
                                             SubscriptionReader& reader,
                                             Async::ActionHandler& client) {
        auto delivery = std::make_shared<NewsDelivery>(std::move(owner), reader, client);
        delivery->Self.Keep(delivery);
        auto guard = std::make_shared<ReleaseGuard>(delivery);
        // The push may complete before it returns; the guard learns its job afterwards.
        guard->Push = hive.Push(*delivery);
        return Async::Detail::BindLifeCycle(guard->Push, guard);
    }

    void Completed(const Common::Error& result) override {
        const std::shared_ptr<NewsDelivery> self = Self.Release();
        // Held while the caller is served, so that a release from another thread waits for the
        // end of that call; a release from inside the caller's Completed takes it again.
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        Async::ActionHandler* client = std::exchange(Client, nullptr);
        if (!client) {
            if (result.IsSuccess())
                Owner->KeepUndeliveredNews();
            return;
        }
        NewsDelivery* delivery = this;
        auto deliver = [delivery] { delivery->Owner->DeliverNews(*delivery->Reader); };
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
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        Reader = nullptr;
        return std::exchange(Client, nullptr) != nullptr;
    }

    const std::shared_ptr<ExtensionSubscription> Owner;
    std::recursive_mutex Mutex;
    SubscriptionReader* Reader;
    Async::ActionHandler* Client;
    Async::SelfReference<NewsDelivery> Self;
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
    : Factory(factory), Request(std::move(request)) {}

ExtensionSubscription::~ExtensionSubscription() {
    Hive.reset();
    Removed.clear();
    Holders.clear();
}

std::unique_ptr<Subscription> ExtensionSubscription::MakeAdaptor() {
    return std::make_unique<SubscriptionAdaptor>(shared_from_this());
}

ExtensionSubscription::SubscriptionAdaptor::~SubscriptionAdaptor() {
    std::shared_ptr<Subscription> target = Shared;
    static_cast<ExtensionSubscription&>(*target).Shutdown();
}

void ExtensionSubscription::Start(const std::vector<std::shared_ptr<ChildHolder>>& holders) {
    std::shared_ptr<Async::ActionHive::Hive> hive = CreateCompletePushHive();
    {
        MutexLock lock(Lock);
        for (const auto& holder : holders)
            Holders.emplace(holder->GetKey(), holder);
    }
    void* reading = nullptr;
    if (ParentSubscription)
        reading = hive->AddCyclicAction(std::make_unique<Actions::ReadNews>(
            *ParentSubscription, static_cast<SubscriptionReader&>(*this)));
    MutexLock lock(Lock);
    Hive = std::move(hive);
    ParentReading = reading;
}

std::vector<std::shared_ptr<ChildHolder>> ExtensionSubscription::Snapshot() {
    std::vector<std::shared_ptr<ChildHolder>> holders;
    MutexLock lock(Lock);
    holders.reserve(Holders.size());
    for (const auto& [key, holder] : Holders)
        holders.push_back(holder);
    return holders;
}

std::shared_ptr<ChildHolder> ExtensionSubscription::Find(const Por::View::Unit& key) {
    std::shared_ptr<const Por::View::Unit> probe(std::shared_ptr<const Por::View::Unit>(), &key);
    MutexLock lock(Lock);
    auto found = Holders.find(probe);
    return found == Holders.end() ? nullptr : found->second;
}

std::shared_ptr<Async::Job> ExtensionSubscription::ReadNews(SubscriptionReader& reader,
                                                            Async::ActionHandler& handler) {
    std::shared_ptr<Async::ActionHive::Hive> hive;
    {
        MutexLock lock(Lock);
        hive = Hive;
    }
    if (!hive)
        return Async::ReportCompletion(Async::InvalidResultError::Make(COMMON_LINE_TAG), handler);
    for (const auto& holder : Snapshot())
        holder->ScheduleBranches(hive);
    if (NewsKept.exchange(false)) {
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
        MutexLock lock(Lock);
        removed.swap(Removed);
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
        MutexLock lock(Lock);
        hive = std::move(Hive);
        Hive.reset();
        reading = std::exchange(ParentReading, nullptr);
        for (auto& [key, holder] : Holders) {
            Removed.push_back(holder);
            stopped.push_back(holder);
        }
        Holders.clear();
    }
    if (hive && reading)
        hive->RemoveCyclicAction(reading);
    for (const auto& holder : stopped)
        holder->OnParentDeleted();
    if (hive)
        hive->Detach(shared_from_this());
}

void ExtensionSubscription::OnSubjectCreated(const Por::View::Unit& parent) {
    if (!Request.AcceptsParent(parent))
        return;
    std::shared_ptr<Por::Construction::Unit> copy = Por::Util::CopyUnit(parent, Factory);
    std::shared_ptr<ChildHolder> holder = Request.CreateChildHolder(copy);
    MutexLock lock(Lock);
    Holders.emplace(holder->GetKey(), holder);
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
        MutexLock lock(Lock);
        auto found = Holders.find(probe);
        if (found == Holders.end())
            return;
        holder = std::move(found->second);
        Holders.erase(found);
        Removed.push_back(holder);
    }
    holder->OnParentDeleted();
}

}  // namespace Dml
