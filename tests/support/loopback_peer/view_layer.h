#pragma once
// The loopback peer's view layer: the subscription side of the view manager (component 271),
// served in place of the service layer's plain methods. OpenDynamicView opens a view over the
// in-memory store; AcquireUpdates answers the next queued batch of view updates at once;
// CloseView closes it; Subscribe answers subscriber numbers from 200, AddInterest interest
// numbers from 300 with the store's snapshot; ReadSubscription waits, outside the peer's
// one-call-at-a-time lock, until a queued batch, an armed failure, an Unsubscribe, the test's
// ReleaseWaiting or Stop lets it go (never on a timer), then answers the next batch (or nothing);
// RemoveInterest and Unsubscribe are recorded. Knobs: fail the next AcquireUpdates or
// ReadSubscription, queue batches, count requests by method name.
//
// Declare the layer after the peer it serves, so it stops (letting every waiting
// ReadSubscription go) before the peer's threads are ended. The layer's state lives as long as
// the service layer's methods refer to it; all of it is guarded.
#include "common/error.h"
#include "dml/remote/view_management.h"
#include "support/loopback_peer/service_layer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LoopbackPeer {

// An update whose Key is a string unit with a "ChannelID" trait (and, when given, a control
// trait); for a control update carrying an error the Key holds that error instead.
Dml::ViewManagement::ViewUpdate ChannelUpdate(uint32_t channel, const Common::String& text,
                                              uint32_t type = 0);
Dml::ViewManagement::ViewUpdate ControlUpdate(uint32_t channel, const char* trait,
                                              const Common::Error& error = Common::Success);

class ViewLayer {
public:
    explicit ViewLayer(ServiceLayer& service);
    ~ViewLayer();
    ViewLayer(const ViewLayer&) = delete;
    ViewLayer& operator=(const ViewLayer&) = delete;

    using Batch = std::vector<Dml::ViewManagement::ViewUpdate>;

    // Each batch answers one ReadSubscription, in order.
    void QueueSubscriptionBatches(std::vector<Batch> batches);
    // Each batch answers one AcquireUpdates, in order.
    void QueueViewBatches(std::vector<Batch> batches);
    // The number the next Subscribe answers (then counting up).
    void NumberSubscribersFrom(uint32_t first);
    void FailNextAcquireUpdates(const Common::Error& failure);
    void FailNextReadSubscription(const Common::Error& failure);
    // Lets the ReadSubscription calls waiting now answer what is queued (possibly nothing).
    void ReleaseWaiting();
    // Lets every waiting and later ReadSubscription answer at once.
    void Stop();

    // Requests received for the method of component 271 ("ReadSubscription", ...).
    size_t Count(const std::string& method) const;
    // Waits (at most 10 s, a guard against a hang) until Count(method) >= count.
    bool WaitForCount(const std::string& method, size_t count) const;
    // Waits (the same guard) until `count` ReadSubscription calls wait for news.
    bool WaitForWaiting(size_t count) const;
    size_t Waiting() const;
    // Batches queued for ReadSubscription and not yet answered.
    size_t QueuedSubscriptionBatches() const;

    std::vector<uint32_t> ClosedViews() const;
    std::vector<Dml::ViewManagement::TopicID> RemovedInterests() const;
    std::vector<uint32_t> Unsubscribed() const;

    class State;

private:
    std::shared_ptr<State> Shared;
};

}  // namespace LoopbackPeer
