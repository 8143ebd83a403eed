/*
 * Carries out reads on live subscriptions and gives the service-side objects behind them back. A
 * standalone read runs one request and replays its answer to the reader, while a channel read
 * checks out of a cache. Those caches are filled by the pull cycle: each pull hands its batch to
 * the dispatcher, which splits it by channel, and a cache either stores its share or completes the
 * read waiting there. Both kinds of read put a failure handler in front of the caller's handler,
 * so the view or interest is released before the caller hears of the failure. EnsureSubscription
 * must have succeeded before CreateChannel, which builds the channel's topic from the subscriber
 * number.
 */
#include "dml/remote/remote_subscription.h"

#include "async/cyclic_runner.h"
#include "async/delegating_handler.h"
#include "async/error.h"
#include "async/life_cycle_completion.h"
#include "common/trace.h"
#include "dml/api/safe_invoke.h"
#include "dml/remote/view_manager.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/view_decorator.h"

#include <new>
#include <utility>

namespace Dml::Client {

using ViewManagement::ViewUpdate;

namespace {

// Converts the whole batch before the reader sees any of it. An empty batch still goes through the
// delivery call, with an empty list.
void ReplayUpdates(const std::vector<ViewUpdate>& updates, SubscriptionReader& reader) {
    std::vector<ChangeNotification> notifications;
    notifications.reserve(updates.size());
    for (const ViewUpdate& update : updates)
        notifications.push_back(ChangeNotification{update.Type, update.Key, update.PackedUpdate});
    Dml::Detail::DeliverNotificationsSafely(notifications, reader);
}

Common::Error AlreadyRunningError() {
    return Common::Error(ErrorCode::AlreadyRunning, u"DML: The operation is already running.",
                         COMMON_LINE_TAG);
}

// The failure handler of one read: on a failure it gives the service-side object back (`release`,
// a synchronous call), then passes the result on unchanged.
template <typename Release>
std::shared_ptr<Async::ActionHandler> MakeFailureHandler(Async::ActionHandler& target,
                                                         Release release) {
    return std::make_shared<Async::Detail::CustomActionFailureHandler<Release>>(
        target, std::move(release));
}

// The handle of a read: the job (possibly none) owning the read's failure handler. When the
// handle cannot be made the read is cancelled and the bare job returned; the running request or
// the pending check-out still owns the handler.
std::shared_ptr<Async::Job> TieToFailureHandler(const std::shared_ptr<Async::Job>& job,
                                                const std::shared_ptr<Async::ActionHandler>& handler) {
    // The read has already been started when this runs, so running out of memory must not escape
    // to the caller. The allocation is tried up to eight times before the read is given up.
    for (int attempt = 0; attempt < 8; ++attempt) {
        try {
            if (Async::Detail::ConsumeLifeCycleAllocationFailure())
                throw std::bad_alloc();
            // The handle points at the job but shares ownership of the completion object built
            // from the handler and the job. With an empty job, as after a check-out answered at
            // once, it compares equal to null.
            return std::shared_ptr<Async::Job>(
                job.get(), Async::Detail::LifeCycleCompletion<Async::Job, Async::ActionHandler>(
                               handler, job));
        } catch (const std::bad_alloc&) {
        }
    }
    // There is no job when the cache has already answered the read, and then nothing is left to
    // cancel.
    if (job)
        job->Cancel();
    return job;
}

// One AcquireUpdates of a standalone subscription: the updates go to the reader, then the
// target (the read's failure handler, owned here as well) hears the result.
class PullViewUpdatesJob final : public SmartRequestRunner {
public:
    PullViewUpdatesJob(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                       const std::shared_ptr<Async::ActionHandler>& target, uint32_t viewID,
                       SubscriptionReader& reader)
        : SmartRequestRunner(accessPoint, *target), Target(target), ViewID(viewID),
          Reader(reader) {}

private:
    // The reply is read into the member Updates, so it is still there when OnSuccess replays it
    // after the call.
    std::unique_ptr<Binding::Request> CreateRequest() override {
        return ViewManagement::CreateAcquireUpdatesRequest(ViewID, Updates);
    }
    Common::Error OnSuccess() override {
        ReplayUpdates(Updates, Reader);
        return Common::Success;
    }

    // The base class is given the handler by reference only; this shared pointer keeps it alive as
    // long as the job.
    const std::shared_ptr<Async::ActionHandler> Target;
    const uint32_t ViewID;
    SubscriptionReader& Reader;
    std::vector<ViewUpdate> Updates;
};

// One ReadSubscription: the answer goes to the consumer, then the handler given to Perform
// hears the result.
class PullTransmissionUpdatesJob final : public RequestRunner, public Async::ActionHandler {
public:
    PullTransmissionUpdatesJob(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                               Consumer& consumer, Async::ActionHandler& handler,
                               uint32_t subscriber)
        : AccessPoint(accessPoint), Target(consumer), Handler(&handler), Subscriber(subscriber) {}

    void Run() override {
        // The job passes itself as the request's handler, so the answer comes back to Completed
        // below. Request must be set before the base class's Run starts it.
        Request = std::make_shared<AsyncRequest>(
            AccessPoint, ViewManagement::CreateReadSubscriptionRequest(Subscriber, Content),
            static_cast<Async::ActionHandler&>(*this));
        RequestRunner::Run();
    }

    // The consumer is served before the handler. Completing the handler lets the cycle issue the
    // next pull or, after a cancel, lets its destructor stop waiting, so the consumer must not be
    // touched after that.
    void Completed(const Common::Error& result) override {
        if (!result.IsSuccess())
            Target.OnFailure(result);
        else
            Target.OnUpdates(Content.TopicUpdates);
        Dml::Detail::SafeComplete(Handler, result);
    }

private:
    const std::shared_ptr<Binding::AccessPoint> AccessPoint;
    Consumer& Target;
    Async::ActionHandler* const Handler;
    const uint32_t Subscriber;
    ViewManagement::SubscriptionContent Content;
};

class PullTransmissionUpdates final : public Async::Action {
public:
    PullTransmissionUpdates(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                            Consumer& consumer, uint32_t subscriber)
        : AccessPoint(accessPoint), Target(consumer), Subscriber(subscriber) {}

    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        // Every run gets a new job with its own Content, so one answer cannot mix with the one
        // before it.
        auto job = std::make_shared<PullTransmissionUpdatesJob>(AccessPoint, Target, handler,
                                                                Subscriber);
        job->Run();
        return job;
    }

private:
    const std::shared_ptr<Binding::AccessPoint> AccessPoint;
    Consumer& Target;
    const uint32_t Subscriber;
};

// A Key seen without its "ChannelID" trait; holds the original Key.
struct StrippedKey {
    // View refers to *Inner, so Inner must be declared, and therefore initialised, before it. The
    // key passed in must not be null.
    explicit StrippedKey(ViewManagement::UnitPtr inner)
        : Inner(std::move(inner)), View(*Inner, "ChannelID") {}
    const ViewManagement::UnitPtr Inner;
    const Por::View::ExcludeTraitUnit View;
};

// The error a control update's Key holds; success when it holds a value of another kind.
Common::Error ReadChannelError(const Por::View::Unit& key) {
    using Fallback = Por::Util::TypeMismatchHandlers::ReturnFailSafeValue<Common::Error>;
    // The getter visits the key's value, and the fallback answers success for a value that is no
    // error instead of throwing. A control key that carries no error therefore reads as success.
    Por::Util::Detail::UnitValueGetter<Common::Error, Fallback> getter{Fallback(Common::Success)};
    key.Accept(getter);
    return getter.Get();
}

}  // namespace

// ---- update cache -----------------------------------------------------------------------------

class InMemoryUpdateCache::CheckoutJob final : public Async::BaseJob {
public:
    CheckoutJob(SubscriptionReader& reader, Async::ActionHandler& handler,
                std::shared_ptr<void> keep)
        : Reader(reader), Handler(&handler), Keep(std::move(keep)) {}

    // The handler, for the one delivery or cancellation that claims it first.
    Async::ActionHandler* Claim() { return Handler.exchange(nullptr); }

    // Does nothing when a delivery has claimed the handler first. The atomic exchange in Claim
    // gives the handler to one side only, so it is completed once even when a cancel and a
    // delivery race.
    void Cancel() override {
        if (Async::ActionHandler* handler = Claim())
            Dml::Detail::SafeComplete(handler, Async::CanceledError::Get());
    }

    SubscriptionReader& Reader;

private:
    std::atomic<Async::ActionHandler*> Handler;
    // Handler is a plain pointer, so the owner of the handler is held here for as long as the read
    // is registered.
    const std::shared_ptr<void> Keep;
};

InMemoryUpdateCache::InMemoryUpdateCache() = default;

InMemoryUpdateCache::~InMemoryUpdateCache() = default;

void InMemoryUpdateCache::OnUpdates(const std::vector<ViewUpdate>& updates) {
    Store(updates, Common::Success);
}

// The empty batch adds nothing and removes nothing: updates already held stay in the cache, and
// CheckOut hands them out before it reports this error.
void InMemoryUpdateCache::OnFailure(const Common::Error& error) { Store({}, error); }

// Records the delivery under the lock, then completes the waiting read, if there is one, outside
// it. Without a waiting read the updates pile up in arrival order until the next check-out.
void InMemoryUpdateCache::Store(const std::vector<ViewUpdate>& updates,
                                const Common::Error& status) {
    std::shared_ptr<CheckoutJob> pending;
    Async::ActionHandler* claimed = nullptr;
    std::vector<ViewUpdate> delivered;
    {
        MutexLock held(Lock);
        Status = status;
        pending = std::move(Pending);
        Updates.insert(Updates.end(), updates.begin(), updates.end());
        // When the waiting read was cancelled first, Claim answers null and the batch stays in
        // Updates for the next read instead of being lost.
        if (pending && (claimed = pending->Claim()) != nullptr)
            delivered.swap(Updates);
    }
    // The lock has been released here because the handler may start the next read at once, and
    // that read enters CheckOut, which takes the same lock.
    if (claimed != nullptr) {
        ReplayUpdates(delivered, pending->Reader);
        Dml::Detail::SafeComplete(claimed, status);
    }
}

std::shared_ptr<Async::Job> InMemoryUpdateCache::CheckOut(SubscriptionReader& reader,
                                                          Async::ActionHandler& handler,
                                                          std::shared_ptr<void> keep) {
    Common::Error failure;
    // Held updates go before a recorded failure. With two updates held and a failed status, the
    // first read gets both updates and success, and the second gets the failure. The status is not
    // cleared by reading it.
    std::vector<ViewUpdate> delivered;
    {
        MutexLock held(Lock);
        if (Pending) {
            failure = AlreadyRunningError();
        } else if (!Updates.empty()) {
            delivered.swap(Updates);
        } else if (!Status.IsSuccess()) {
            failure = Status;
        } else {
            // Nothing is held and nothing has failed, so the read waits. The next Store takes this
            // job out of Pending and completes it.
            Pending = std::make_shared<CheckoutJob>(reader, handler, std::move(keep));
            return Pending;
        }
    }
    // Reached only when the read is answered at once; the reader is served before the handler, and
    // the empty result tells the caller that no job is running.
    if (failure.IsSuccess())
        ReplayUpdates(delivered, reader);
    Dml::Detail::SafeComplete(&handler, failure);
    return {};
}

// ---- production cycle -------------------------------------------------------------------------

ProductionCycle::ProductionCycle(std::unique_ptr<Async::Action> action)
    : Async::WaitingHandler(1), Action(std::move(action)) {}

// The wait is for the one completion announced to the base class. A cycle that was never started
// would not bring it, so both steps are skipped then.
ProductionCycle::~ProductionCycle() {
    if (Started) {
        Cancel();
        Wait(nullptr);
    }
}

void ProductionCycle::Start() {
    // The action is moved into the cyclic one, so a cycle can be started only once.
    Cyclic = Async::CreateCyclicRunAction(std::move(Action));
    // Set before Perform, because Cancel ignores a cycle that is not marked as started.
    Started = true;
    Control.Perform(*Cyclic, this);
}

void ProductionCycle::Cancel() {
    // Once is enough: a second request would stay scheduled for a run that never comes.
    if (Started && !CancelRequested.exchange(true))
        Control.Cancel();
}

std::unique_ptr<Async::Action> CreatePullTransmissionUpdates(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint, Consumer& consumer,
    uint32_t subscriber) {
    return std::make_unique<PullTransmissionUpdates>(accessPoint, consumer, subscriber);
}

// ---- giving service-side objects back ---------------------------------------------------------

void CloseRemoteView(uint32_t viewID, const std::weak_ptr<Binding::AccessPoint>& accessPoint) {
    // The strong pointer taken here keeps the access point alive for the length of the call.
    if (std::shared_ptr<Binding::AccessPoint> held = accessPoint.lock())
        ViewManagement::ViewManager_Proxy(held).CloseView(viewID);
}

void RemoveRemoteInterest(const ViewManagement::TopicID& topic,
                          const std::weak_ptr<Binding::AccessPoint>& accessPoint) {
    if (std::shared_ptr<Binding::AccessPoint> held = accessPoint.lock())
        ViewManagement::ViewManager_Proxy(held).RemoveInterest(topic);
}

// ---- subscriptions ----------------------------------------------------------------------------

StandaloneRemoteSubscription::~StandaloneRemoteSubscription() {
    // The base class's access point still exists here, since base members are destroyed after this
    // body has run.
    CloseRemoteView(ViewID, AccessPoint);
}

std::shared_ptr<Async::Job> StandaloneRemoteSubscription::ReadNews(SubscriptionReader& reader,
                                                                   Async::ActionHandler& handler) {
    std::weak_ptr<Binding::AccessPoint> weak = AccessPoint;
    // Captures the view number and a weak pointer rather than the subscription, so the handler
    // still works after the subscription has been destroyed.
    auto failure = MakeFailureHandler(handler, [view = ViewID, weak] { CloseRemoteView(view, weak); });
    auto job = std::make_shared<PullViewUpdatesJob>(AccessPoint, failure, ViewID, reader);
    job->Run();
    return TieToFailureHandler(job, failure);
}

RemoteChannel::~RemoteChannel() {
    // The interest is given back first. Dropping the cache then lets the dispatcher's weak
    // reference to it expire, unless something else still holds it.
    RemoveRemoteInterest(Topic, AccessPoint);
    Cache.reset();
}

std::shared_ptr<Async::Job> RemoteChannel::ReadNews(SubscriptionReader& reader,
                                                    Async::ActionHandler& handler) {
    std::weak_ptr<Binding::AccessPoint> weak = AccessPoint;
    auto failure =
        MakeFailureHandler(handler, [topic = Topic, weak] { RemoveRemoteInterest(topic, weak); });
    // The failure handler is passed twice: as the handler to call and as the owner that a
    // registered read keeps. An empty job means it has already been called.
    std::shared_ptr<Async::Job> job = Cache->CheckOut(reader, *failure, failure);
    return TieToFailureHandler(job, failure);
}

// ---- routing ----------------------------------------------------------------------------------

uint32_t GetChannelID(const ViewUpdate& update) {
    // A missing, repeated or wrongly typed trait arrives here as an error and becomes channel 0,
    // so one malformed key does not stop the rest of its batch.
    try {
        const Por::View::Unit& trait = Por::Util::GetUniqueTraitByName(*update.Key, "ChannelID");
        Por::Util::Detail::UnitValueGetter<uint32_t, Por::Util::TypeMismatchHandlers::Throw<uint32_t>>
            getter;
        trait.Accept(getter);
        return getter.Get();
    } catch (const Common::Error&) {
        return 0;
    }
}

ViewUpdate StripChannelID(const ViewUpdate& update) {
    ViewUpdate stripped = update;
    // The returned key points at the view inside the StrippedKey but owns the whole object, so the
    // original key lives as long as any copy of the stripped one.
    auto key = std::make_shared<StrippedKey>(update.Key);
    stripped.Key = ViewManagement::UnitPtr(key, &key->View);
    return stripped;
}

RemoteSubscriptionDispatcher::RemoteSubscriptionDispatcher(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint)
    : AccessPoint(accessPoint) {}

RemoteSubscriptionDispatcher::~RemoteSubscriptionDispatcher() {
    // Keyed to the cycle rather than the subscriber number, which the service may answer as 0:
    // a running cycle is stopped before the state its pulls deliver to goes.
    if (!Cycle)
        return;
    // Resetting the cycle waits for the outstanding pull, provided this is the last reference to
    // it. Only then are the channels failed and Unsubscribe sent, so no pull is still delivering
    // or reading for the subscriber.
    Cycle->Cancel();
    Cycle.reset();
    OnFailure(Common::MakeTraceLevelError(
        ErrorCode::ViewClosing,
        Common::LocalizeMessage(
            u"DML: The operation is not permitted because the view is being closed."),
        1, COMMON_LINE_TAG));
    ViewManagement::ViewManager_Proxy(AccessPoint).Unsubscribe(Subscriber);
}

Common::Error RemoteSubscriptionDispatcher::EnsureSubscription() {
    std::shared_ptr<ProductionCycle> cycle;
    {
        MutexLock held(Lock);
        // A stream failure is final for this dispatcher: only OnFailure writes Status, so later
        // calls get the same error and do not subscribe again.
        if (!Status.IsSuccess())
            return Status;
        // A subscription the service numbered 0 counts as made too: subscribing again would
        // replace, and so cancel, the cycle that serves it.
        if (Subscriber != 0 || Cycle)
            return Common::Success;
        ViewManagement::Subscription subscription;
        if (Common::Error subscribed =
                ViewManagement::ViewManager_Proxy(AccessPoint)
                    .Subscribe(ViewManagement::SubscriptionSpec{}, subscription);
            !subscribed.IsSuccess())
            return subscribed;
        Subscriber = subscription.ID;
        cycle = std::make_shared<ProductionCycle>(
            CreatePullTransmissionUpdates(AccessPoint, *this, Subscriber));
        // Published under the lock, so a concurrent caller sees the subscription as made, even if
        // it is numbered 0. That caller may get success shortly before Start has run.
        Cycle = cycle;
    }
    // Started without the lock: a pull's completion takes the remote-call job's lock and then
    // this one, so starting a pull (which takes the job's lock) while holding this lock would
    // invert that order.
    cycle->Start();
    return Common::Success;
}

uint32_t RemoteSubscriptionDispatcher::GetSubscriberID() {
    MutexLock held(Lock);
    return Subscriber;
}

// The two calls take the lock one after the other, never nested. Updates routed to this channel
// before it was created are already in the claimed cache, so its first read finds them.
std::unique_ptr<RemoteChannel> RemoteSubscriptionDispatcher::CreateChannel(uint32_t channel) {
    const uint32_t subscriber = GetSubscriberID();
    return std::make_unique<RemoteChannel>(AccessPoint,
                                           ViewManagement::TopicID{subscriber, channel},
                                           ClaimCache(channel));
}

RemoteSubscriptionDispatcher::ChannelEntry& RemoteSubscriptionDispatcher::FindOrCreateEntry(
    uint32_t channel) {
    // Creates the entry on first use and replaces a cache whose last owner has gone. Held keeps a
    // new cache alive until a channel claims it; without it, updates arriving before the claim
    // would be lost. The caller must hold Lock.
    ChannelEntry& entry = Channels[channel];
    if (entry.Cache.expired()) {
        entry.Held = std::make_shared<InMemoryUpdateCache>();
        entry.Cache = entry.Held;
    }
    return entry;
}

std::shared_ptr<InMemoryUpdateCache> RemoteSubscriptionDispatcher::ClaimCache(uint32_t channel) {
    MutexLock held(Lock);
    // Moves the strong reference out, leaving the entry with the weak one, so the cache's life now
    // depends on the claimer. Held stays empty until that cache has expired and a new one is made.
    return std::move(FindOrCreateEntry(channel).Held);
}

std::shared_ptr<InMemoryUpdateCache> RemoteSubscriptionDispatcher::FindConsumer(uint32_t channel) {
    MutexLock held(Lock);
    // Can still answer null: a channel may release its cache, which needs no lock, between the
    // expiry check and this line. The delivery methods test for that.
    return FindOrCreateEntry(channel).Cache.lock();
}

void RemoteSubscriptionDispatcher::DeliverUpdates(uint32_t channel,
                                                  const std::vector<ViewUpdate>& updates) {
    if (std::shared_ptr<InMemoryUpdateCache> cache = FindConsumer(channel))
        cache->OnUpdates(updates);
}

void RemoteSubscriptionDispatcher::DeliverFailure(uint32_t channel, const Common::Error& error) {
    if (std::shared_ptr<InMemoryUpdateCache> cache = FindConsumer(channel))
        cache->OnFailure(error);
}

void RemoteSubscriptionDispatcher::RemoveChannel(uint32_t channel) {
    MutexLock held(Lock);
    Channels.erase(channel);
}

void RemoteSubscriptionDispatcher::OnUpdates(const std::vector<ViewUpdate>& updates) {
    // Collects consecutive updates of one channel into one delivery, in the service's order. Plain
    // updates for channels 5, 5 and 7 become a batch of two for 5 and, after the loop, a batch of
    // one for 7.
    std::vector<ViewUpdate> collected;
    bool first = true;
    uint32_t previous = 0;
    for (const ViewUpdate& update : updates) {
        if (!update.Key) {
            // Nothing names its channel, and no reader could be handed it.
            Common::TraceMessage(3, 0x00FC, 0,
                                 u"DML: A subscription update without a key was dropped.");
            continue;
        }
        const uint32_t channel = GetChannelID(update);
        // The flag marks the first keyed update, because channel 0 is a possible value and
        // previous could not show by itself that nothing has been seen yet.
        if (first) {
            previous = channel;
            first = false;
        }
        if (channel != previous) {
            DeliverUpdates(previous, collected);
            collected.clear();
        }
        const Por::View::Unit& key = *update.Key;
        const bool removal = Por::Util::HasTrait(key, "ChannelRemoval");
        if (Por::Util::HasTrait(key, "ChannelCreation")) {
            // Announces the channel only: the batch before it has been delivered.
        } else if (removal || Por::Util::HasTrait(key, "ChannelError")) {
            collected.clear();
            if (removal)
                RemoveChannel(channel);
            DeliverFailure(channel, ReadChannelError(key));
        } else {
            collected.push_back(StripChannelID(update));
        }
        previous = channel;
    }
    if (!collected.empty())
        DeliverUpdates(previous, collected);
}

void RemoteSubscriptionDispatcher::OnFailure(const Common::Error& error) {
    std::map<uint32_t, ChannelEntry> channels;
    {
        MutexLock held(Lock);
        Status = error;
        // The map is emptied under the lock and the caches are failed outside it, as their
        // handlers may call back into this object. Caches that no channel has claimed go away with
        // the local map.
        channels.swap(Channels);
    }
    for (auto& [number, entry] : channels)
        if (std::shared_ptr<InMemoryUpdateCache> cache = entry.Cache.lock())
            cache->OnFailure(error);
}

}  // namespace Dml::Client
