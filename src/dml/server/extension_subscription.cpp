/*
 * Serves a subscription that keeps one holder per accepted parent object and gathers the news of
 * all of them into one read. ReadNews lets the holders schedule their work on a hive and pushes
 * it; the parent subscription is read in the same push and calls back to add, change or park
 * holders. The push's success handler then has the holders deliver to the reader. Start must come
 * before the first read, and Shutdown takes the hive away for good. The holders are guarded by
 * m_lock, the hive's contents by a lock shared with its running push.
 */
#include "dml/server/extension_subscription.h"

#include "async/delegating_handler.h"
#include "async/error.h"
#include "async/full_barrier.h"
#include "async/life_cycle_completion.h"
#include "dml/api/actions.h"
#include "por/unit_compare.h"
#include "por/unit_copy.h"

#include <map>
#include <mutex>
#include <utility>

namespace Dml {

namespace {

// What the hive and its running push share: a push outlives a detached hive.
struct FullPushState {
    ::Mutex Lock;
    // True from the moment Push accepts a round until that round completes, which limits the hive
    // to one push at a time.
    bool Pushing = false;
    // Set once by Detach and not cleared again; from then on the hive takes no actions and refuses
    // pushes.
    bool Detached = false;
    // The hive's owner, held only when Detach finds a push running, and let go when that push
    // ends.
    std::shared_ptr<void> KeepAlive;
};

// One push: every action runs through a full barrier, and the push's handler is completed once
// all of them have ended. The round keeps itself alive until then.
class FullPushRound final : public Async::ActionHandler {
public:
    // The target is kept by reference, so the handler must stay alive until the round has
    // completed.
    FullPushRound(std::shared_ptr<FullPushState> state, Async::ActionHandler& target,
                  std::vector<std::shared_ptr<Async::Action>> actions)
        : m_state(std::move(state)), m_target(target), m_actions(std::move(actions)) {}

    static std::shared_ptr<Async::Job> Run(const std::shared_ptr<FullPushRound>& round) {
        {
            // The self reference is in place before any action starts, since the barrier gets only
            // a plain reference to the round and may complete it on another thread or before Wait
            // returns.
            std::lock_guard<std::mutex> lock(round->m_mutex);
            round->m_self = round;
        }
        for (const auto& action : round->m_actions)
            round->m_barrier.Perform(*action);
        std::shared_ptr<Async::Job> job = round->m_barrier.Wait(*round);
        std::lock_guard<std::mutex> lock(round->m_mutex);
        // Storing the job keeps the barrier's wait alive even if the caller drops its handle. If
        // Completed has already run, nothing would ever take the job out again, so it is not
        // stored.
        if (!round->m_done)
            round->m_job = job;
        return job;
    }

    void Completed(const Common::Error& result) override {
        std::shared_ptr<void> kept;
        {
            // Cleared before the target is called, so that a target which starts the next read
            // from its Completed finds the hive free instead of getting InvalidResultError.
            MutexLock lock(m_state->Lock);
            m_state->Pushing = false;
            kept = std::move(m_state->KeepAlive);
        }
        std::shared_ptr<FullPushRound> self;
        std::shared_ptr<Async::Job> job;
        {
            // The references move into locals, because dropping the last one here would destroy
            // the round together with the mutex being held.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
            self = std::move(m_self);
            job = std::move(m_job);
        }
        m_target.Completed(result);
        // Released here, after the target: the hive's owner and this round may go now.
    }

private:
    const std::shared_ptr<FullPushState> m_state;
    Async::ActionHandler& m_target;
    const std::vector<std::shared_ptr<Async::Action>> m_actions;
    // Must be declared before the barrier, which is constructed with it.
    Async::BarrierDebugTracer m_tracer;
    Async::FullBarrier m_barrier{m_tracer};
    std::mutex m_mutex;
    bool m_done = false;
    std::shared_ptr<FullPushRound> m_self;
    std::shared_ptr<Async::Job> m_job;
};

// Collects actions and runs them together in one push. Cyclic actions stay for every later push
// until removed, while run-once actions are used up by the next one.
class FullPushHive final : public Async::ActionHive::Hive {
public:
    void AddRunOnceAction(std::unique_ptr<Async::Action> action) override {
        MutexLock lock(m_state->Lock);
        if (!m_state->Detached)
            m_runOnce.push_back(std::move(action));
    }

    void* AddCyclicAction(std::unique_ptr<Async::Action> action) override {
        MutexLock lock(m_state->Lock);
        if (m_state->Detached)
            return nullptr;
        // The action's address serves as the key and is read before the move empties the pointer.
        // It stays unique because the map keeps the action alive.
        void* key = action.get();
        m_cyclic.emplace(key, std::move(action));
        return key;
    }

    void RemoveCyclicAction(void* key) override {
        // Declared ahead of the lock so that the action, if this was its last reference, is
        // destroyed after the lock is released.
        std::shared_ptr<Async::Action> removed;
        MutexLock lock(m_state->Lock);
        auto found = m_cyclic.find(key);
        if (found == m_cyclic.end())
            return;
        removed = std::move(found->second);  // a running push keeps its own reference
        m_cyclic.erase(found);
        lock.Unlock();
    }

    std::shared_ptr<Async::Job> Push(Async::ActionHandler& handler) override {
        std::vector<std::shared_ptr<Async::Action>> actions;
        {
            MutexLock lock(m_state->Lock);
            if (m_state->Detached)
                return Async::ReportCompletion(Async::CanceledError::Make(COMMON_LINE_TAG),
                                               handler);
            if (m_state->Pushing)
                return Async::ReportCompletion(Async::InvalidResultError::Make(COMMON_LINE_TAG),
                                               handler);
            // Cyclic actions are copied and run-once actions moved out: with two cyclic and three
            // run-once, this push runs five and the next one two, unless more are added. Actions
            // added while the push runs wait for the next.
            m_state->Pushing = true;
            for (const auto& [key, action] : m_cyclic)
                actions.push_back(action);
            for (auto& action : m_runOnce)
                actions.push_back(std::move(action));
            m_runOnce.clear();
        }
        return FullPushRound::Run(
            std::make_shared<FullPushRound>(m_state, handler, std::move(actions)));
    }

    std::unique_ptr<Async::Action> CreateStopAction() override {
        // Nothing to stop: a push holds what it runs and ends on its own.
        struct DoneAction final : Async::Action {
            std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
                return Async::ReportSuccess(handler);
            }
        };
        return std::make_unique<DoneAction>();
    }

    // A running push may still use the owner through plain references, as the parent reading does,
    // so the owner is kept until the push ends. With no push running nobody would release it, and
    // it is not stored. The actions are swapped into locals so that their destructors run outside
    // the lock.
    void Detach(std::shared_ptr<void> keepAlive) override {
        std::map<void*, std::shared_ptr<Async::Action>> cyclic;
        std::vector<std::unique_ptr<Async::Action>> runOnce;
        MutexLock lock(m_state->Lock);
        m_state->Detached = true;
        if (m_state->Pushing)
            m_state->KeepAlive = std::move(keepAlive);
        cyclic.swap(m_cyclic);
        runOnce.swap(m_runOnce);
        lock.Unlock();
    }

private:
    const std::shared_ptr<FullPushState> m_state = std::make_shared<FullPushState>();
    std::map<void*, std::shared_ptr<Async::Action>> m_cyclic;
    std::vector<std::unique_ptr<Async::Action>> m_runOnce;
};

}  // namespace

std::shared_ptr<Async::ActionHive::Hive> CreateFullPushHive() {
    return std::make_shared<FullPushHive>();
}

// ---- extension subscription -------------------------------------------------------------------

bool ExtensionSubscription::KeyLess::operator()(
    const std::shared_ptr<const Por::View::Unit>& a,
    const std::shared_ptr<const Por::View::Unit>& b) const {
    // Null sorts before every unit and two nulls are equivalent. Other keys are compared by
    // content, so a lookup succeeds with a different unit object that holds the same key.
    if (!b)
        return false;
    return !a || Por::Util::CompareUnits(*a, *b) < 0;
}

ExtensionSubscription::ExtensionSubscription(ExtensionRequest request,
                                             Por::Construction::UnitFactory& factory)
    : m_factory(factory), m_request(std::move(request)) {}

ExtensionSubscription::~ExtensionSubscription() {
    // The hive goes first, as its parent reading refers to this object and to the parent
    // subscription.
    m_hive.reset();
    m_removed.clear();
    m_holders.clear();
}

std::unique_ptr<Subscription> ExtensionSubscription::MakeAdaptor() {
    // Needs an instance already owned by a shared_ptr, since shared_from_this throws otherwise.
    return std::make_unique<SubscriptionAdaptor>(shared_from_this());
}

ExtensionSubscription::SubscriptionAdaptor::~SubscriptionAdaptor() {
    std::shared_ptr<Subscription> target = m_target;
    // Shutdown is called explicitly because a read in progress can hold the subscription beyond
    // the adaptor's life, so its destructor may run much later. The cast relies on the adaptor
    // having been given an ExtensionSubscription, as MakeAdaptor does.
    static_cast<ExtensionSubscription&>(*target).Shutdown();
}

void ExtensionSubscription::Start(const std::vector<std::shared_ptr<ChildHolder>>& holders) {
    std::shared_ptr<Async::ActionHive::Hive> hive = CreateFullPushHive();
    {
        MutexLock lock(m_lock);
        // When two holders have equal keys, emplace keeps the first.
        for (const auto& holder : holders)
            m_holders.emplace(holder->GetKey(), holder);
    }
    // Without a parent subscription there is no reading to add and the key stays null, which
    // Shutdown checks for.
    void* reading = nullptr;
    if (m_parentSubscription)
        reading = hive->AddCyclicAction(std::make_unique<Actions::ReadNews>(
            *m_parentSubscription, static_cast<SubscriptionReader&>(*this)));
    // The hive is published only once the parent reading is in it, so a concurrent ReadNews sees
    // either no hive or a complete one.
    MutexLock lock(m_lock);
    m_hive = std::move(hive);
    m_parentReading = reading;
}

// Copies the holders so that callers can work on them without m_lock, while parent news may change
// the map.
std::vector<std::shared_ptr<ChildHolder>> ExtensionSubscription::Snapshot() {
    std::vector<std::shared_ptr<ChildHolder>> holders;
    MutexLock lock(m_lock);
    holders.reserve(m_holders.size());
    for (const auto& [key, holder] : m_holders)
        holders.push_back(holder);
    return holders;
}

std::shared_ptr<ChildHolder> ExtensionSubscription::Find(const Por::View::Unit& key) {
    // An aliasing pointer with no owner: it lets the caller's key be looked up without a copy and
    // is valid only during this call.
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
    // Scheduled before the push, because a push runs only what the hive holds when it starts.
    for (const auto& holder : Snapshot())
        holder->ScheduleBranches(hive);
    // The lambda's copy keeps the subscription alive until delivery. The reader is held as a plain
    // pointer and must outlive the read.
    std::shared_ptr<ExtensionSubscription> self = shared_from_this();
    SubscriptionReader* target = &reader;
    auto deliver = [self, target] { self->DeliverNews(*target); };
    auto delivering =
        std::make_shared<Async::Detail::CustomActionSuccessHandler<decltype(deliver)>>(handler,
                                                                                      deliver);
    // Push takes its handler by reference, so the delivering handler is tied to the returned job
    // to stay alive with it.
    return Async::Detail::BindLifeCycle(hive->Push(*delivering), delivering);
}

void ExtensionSubscription::DeliverNews(SubscriptionReader& reader) {
    // Parked holders first: a parent deleted and created again under one key between two
    // deliveries reads as deleted, then created.
    std::vector<std::shared_ptr<ChildHolder>> removed;
    {
        MutexLock lock(m_lock);
        // Swapping empties the list, so each parked holder delivers once and is then let go.
        removed.swap(m_removed);
    }
    for (const auto& holder : removed)
        holder->DeliverNews(reader);
    for (const auto& holder : Snapshot())
        holder->DeliverNews(reader);
}

// Takes everything out under the lock and calls the holders and the hive after releasing it. A
// second call finds no hive and does nothing with it, and later reads get InvalidResultError.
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
            // Parked as well as stopped, so a push still running can deliver what these holders
            // have left.
            m_removed.push_back(holder);
            stopped.push_back(holder);
        }
        m_holders.clear();
    }
    if (hive && reading)
        hive->RemoveCyclicAction(reading);
    for (const auto& holder : stopped)
        holder->OnParentDeleted();
    // The hive keeps this reference only if a push is running; otherwise it ends with the call.
    if (hive)
        hive->Detach(shared_from_this());
}

void ExtensionSubscription::OnSubjectCreated(const Por::View::Unit& parent) {
    if (!m_request.AcceptsParent(parent))
        return;
    // The holder lives on after this call, so it gets its own copy of the parent.
    std::shared_ptr<Por::Construction::Unit> copy = Por::Util::CopyUnit(parent, m_factory);
    std::shared_ptr<ChildHolder> holder = m_request.CreateChildHolder(copy);
    MutexLock lock(m_lock);
    // If the key already has a live holder, that one stays and the new one is dropped.
    m_holders.emplace(holder->GetKey(), holder);
}

void ExtensionSubscription::OnSubjectChanged(const Por::View::Unit& key,
                                             const Por::View::Unit& diff) {
    // A parent refused by AcceptsParent has no holder, so its changes are ignored here.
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
        // Leaving the map and being parked happen under one lock, which frees the key for a new
        // parent while the old holder still waits to deliver its deletion.
        holder = std::move(found->second);
        m_holders.erase(found);
        m_removed.push_back(holder);
    }
    holder->OnParentDeleted();
}

}  // namespace Dml
