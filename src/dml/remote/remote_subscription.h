#pragma once
// Subscriptions on a live service. A Dml::Client::StandaloneRemoteSubscription stands for one
// dynamic view the service opened: every ReadNews is one AcquireUpdates for it. A
// Dml::Client::RemoteChannel stands for one interest in the one service-side subscription of an
// access point, which its Dml::Client::RemoteSubscriptionDispatcher reads: the dispatcher keeps
// one ReadSubscription outstanding (its production cycle, re-issued at once after each answer;
// the service answers when it has news) and routes each update by the "ChannelID" trait of its
// Key into that channel's Dml::Client::InMemoryUpdateCache, from which the channel's reads take
// them. A failed read and a released subscription give the service's view or interest back
// (CloseView, RemoveInterest; their answers are dropped, and nothing is sent once the access
// point has gone).
//
// Lifetime: the job handle ReadNews returns owns the read's failure handler; the running request
// or the pending check-out shares it, so a handle released before the completion is safe. The
// caller keeps the reader and the handler until the handler has been called. The dispatcher
// outlives its production cycle: its destructor cancels the cycle and waits for the outstanding
// pull, then fails every live channel cache with 0xFC000B and sends Unsubscribe.
// Threads: reads may start on any thread; a channel's reader and handler are called on the
// thread that delivers to its cache (the pull's completion) or inside ReadNews. Caches and the
// dispatcher lock their state; readers and handlers are called with no lock held. EnsureSubscription
// holds the dispatcher's lock across Subscribe, so concurrent callers wait for one subscription,
// and starts the production cycle after releasing it.
#include "async/job.h"
#include "async/job_control.h"
#include "async/waiting_handler.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/non_copyable.h"
#include "dml/api/client_interfaces.h"
#include "dml/remote/async_request.h"
#include "dml/remote/view_management.h"
#include "ipc/binding/calls/access_point.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Dml::Client {

namespace ErrorCode {
// A channel read started while another is pending.
inline constexpr uint32_t AlreadyRunning = 0x00FC000C;
// The dispatcher is being destroyed.
inline constexpr uint32_t ViewClosing = 0x00FC000B;
}  // namespace ErrorCode

// Receives what one stream of pulled updates brings.
class Consumer : public Common::NonCopyable {
public:
    virtual ~Consumer() = default;
    // A batch arrived, in the service's order.
    virtual void OnUpdates(const std::vector<ViewManagement::ViewUpdate>& updates) = 0;
    // The stream failed.
    virtual void OnFailure(const Common::Error& error) = 0;
};

// The updates of one channel that no read has taken yet, and the read waiting for the next ones.
// The latest delivery's status is kept: a failure fails every later read until a batch arrives.
class InMemoryUpdateCache final : public Consumer {
public:
    class CheckoutJob;

    InMemoryUpdateCache();
    ~InMemoryUpdateCache() override;

    void OnUpdates(const std::vector<ViewManagement::ViewUpdate>& updates) override;
    void OnFailure(const Common::Error& error) override;
    void Store(const std::vector<ViewManagement::ViewUpdate>& updates,
               const Common::Error& status);

    // Replays the held updates into the reader and completes the handler with success at once,
    // fails at once (a read pending: 0xFC000C; a recorded failure), or registers the read and
    // returns its job, which the next delivery completes. `keep` (may be empty) lives as long as
    // a registered read. Never throws to the caller.
    std::shared_ptr<Async::Job> CheckOut(SubscriptionReader& reader, Async::ActionHandler& handler,
                                         std::shared_ptr<void> keep = {});

private:
    Mutex Lock;
    std::vector<ViewManagement::ViewUpdate> Updates;
    std::shared_ptr<CheckoutJob> Pending;
    Common::Error Status;
};

// Runs an action again and again until a run fails or is cancelled; the destructor cancels the
// cycle and waits until it has ended.
class ProductionCycle : private Async::WaitingHandler {
public:
    explicit ProductionCycle(std::unique_ptr<Async::Action> action);
    ~ProductionCycle() override;

    void Start();
    void Cancel();

private:
    using Async::WaitingHandler::Completed;

    std::unique_ptr<Async::Action> Action;
    std::unique_ptr<Async::Action> Cyclic;
    Async::JobControl Control;
    bool Started = false;
    std::atomic<bool> CancelRequested{false};
};

// The action that pulls one ReadSubscription answer for a subscriber into a consumer.
std::unique_ptr<Async::Action> CreatePullTransmissionUpdates(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint, Consumer& consumer,
    uint32_t subscriber);

// Sends CloseView or RemoveInterest over the access point if it still exists; drops the answer.
void CloseRemoteView(uint32_t viewID, const std::weak_ptr<Binding::AccessPoint>& accessPoint);
void RemoveRemoteInterest(const ViewManagement::TopicID& topic,
                          const std::weak_ptr<Binding::AccessPoint>& accessPoint);

// The channel of an update: its Key's one "ChannelID" trait read as an unsigned 32-bit number; 0
// when there is none, more than one, or one of another kind. The Key must not be null.
uint32_t GetChannelID(const ViewManagement::ViewUpdate& update);
// The update with a Key that shows no "ChannelID" trait (a view that keeps the original alive).
ViewManagement::ViewUpdate StripChannelID(const ViewManagement::ViewUpdate& update);

class RemoteSubscriptionBase : public Subscription {
public:
    explicit RemoteSubscriptionBase(const std::shared_ptr<Binding::AccessPoint>& accessPoint)
        : AccessPoint(accessPoint) {}

protected:
    std::shared_ptr<Binding::AccessPoint> AccessPoint;
};

class StandaloneRemoteSubscription final : public RemoteSubscriptionBase {
public:
    StandaloneRemoteSubscription(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                                 uint32_t viewID)
        : RemoteSubscriptionBase(accessPoint), ViewID(viewID) {}
    // Closes the view.
    ~StandaloneRemoteSubscription() override;

    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override;

private:
    const uint32_t ViewID;
};

class RemoteChannel final : public RemoteSubscriptionBase {
public:
    RemoteChannel(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                  const ViewManagement::TopicID& topic,
                  std::shared_ptr<InMemoryUpdateCache> cache)
        : RemoteSubscriptionBase(accessPoint), Topic(topic), Cache(std::move(cache)) {}
    // Removes the interest; a pending read is not completed (its caller cancels it).
    ~RemoteChannel() override;

    std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                         Async::ActionHandler& handler) override;

private:
    const ViewManagement::TopicID Topic;
    std::shared_ptr<InMemoryUpdateCache> Cache;
};

class RemoteSubscriptionDispatcher final : private Consumer {
public:
    explicit RemoteSubscriptionDispatcher(const std::shared_ptr<Binding::AccessPoint>& accessPoint);
    ~RemoteSubscriptionDispatcher() override;

    // Subscribes once and starts the production cycle; answers the recorded failure once the
    // stream has failed, and a failed Subscribe unchanged (the next call tries again).
    Common::Error EnsureSubscription();
    uint32_t GetSubscriberID();
    // The channel for the interest number, taking the updates already routed to it.
    std::unique_ptr<RemoteChannel> CreateChannel(uint32_t channel);

private:
    struct ChannelEntry {
        std::shared_ptr<InMemoryUpdateCache> Held;
        std::weak_ptr<InMemoryUpdateCache> Cache;
    };

    void OnUpdates(const std::vector<ViewManagement::ViewUpdate>& updates) override;
    void OnFailure(const Common::Error& error) override;

    ChannelEntry& FindOrCreateEntry(uint32_t channel);
    std::shared_ptr<InMemoryUpdateCache> ClaimCache(uint32_t channel);
    std::shared_ptr<InMemoryUpdateCache> FindConsumer(uint32_t channel);
    void DeliverUpdates(uint32_t channel, const std::vector<ViewManagement::ViewUpdate>& updates);
    void DeliverFailure(uint32_t channel, const Common::Error& error);
    void RemoveChannel(uint32_t channel);

    std::shared_ptr<Binding::AccessPoint> AccessPoint;
    std::shared_ptr<ProductionCycle> Cycle;
    Mutex Lock;
    uint32_t Subscriber = 0;
    std::map<uint32_t, ChannelEntry> Channels;
    Common::Error Status;
};

}  // namespace Dml::Client
