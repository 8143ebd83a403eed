/*
 * Replaces eight methods of the service layer's ViewManager with routines over one State that a
 * test scripts with batches, one-time failures and releases. Each request first passes
 * BeforeServe, which counts it and holds a ReadSubscription back until there is something to
 * answer; the routine then takes a batch or a failure. The test's calls and the serving threads
 * meet under State's Lock and signal through Changed. The routine makers and the hook share
 * ownership of State, so it stays valid after the ViewLayer is gone.
 */
#include "support/loopback_peer/view_layer.h"

#include "por/unit/const_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "serialize/generated/fields.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace LoopbackPeer {
namespace {

using Dml::ViewManagement::TopicID;
using Dml::ViewManagement::UnitPtr;
using Dml::ViewManagement::ViewUpdate;

constexpr uint32_t ViewManagerId = 271;
// Method indexes count from 1, so this is the entry at position 6 of ViewMethodNames.
constexpr uint32_t ReadSubscriptionIndex = 7;
constexpr uint32_t ViewLayerFailureCode = 0x00FCFE03;

// The order is the method index less one; BeforeServe uses it to turn an index into the name that
// Count and WaitForCount look up.
const char* const ViewMethodNames[] = {"OpenDynamicView", "OpenStaticView", "AcquireUpdates",
                                       "CloseView",       "Subscribe",      "AddInterest",
                                       "ReadSubscription", "RemoveInterest", "Unsubscribe"};

struct ViewLayerSubscriptionSpec {};
[[maybe_unused]] void WriteValue(Serialization::Serializer&, const ViewLayerSubscriptionSpec&) {}
// Takes nothing from the request, since Subscribe uses no part of its specification.
void ReadValue(Serialization::Deserializer&, ViewLayerSubscriptionSpec&) {}

// Limits the test's own waits, so that an event that never comes yields false instead of a hang.
// Reads held in BeforeServe have no such limit.
constexpr auto GuardTime = std::chrono::seconds(10);

}  // namespace

// The key is the text with the channel number as a trait. Only type 1 also carries a packed
// update: text "a" gives the key "a" and the update "a+".
ViewUpdate ChannelUpdate(uint32_t channel, const Common::String& text, uint32_t type) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Construction::UnitPtr key = factory.CreateString(text);
    Por::Util::AddTrait(*key, "ChannelID", factory.CreateUInt32(channel), factory);
    ViewUpdate update;
    update.Type = type;
    update.Key = UnitPtr(std::move(key));
    if (type == 1)
        update.PackedUpdate = UnitPtr(factory.CreateString(text + u"+"));
    return update;
}

// The named trait has no value; its presence on the key is the message. The key is the error
// itself when one is given, otherwise the text "control". Type keeps its default.
ViewUpdate ControlUpdate(uint32_t channel, const char* trait, const Common::Error& error) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Construction::UnitPtr key =
        error.IsSuccess() ? factory.CreateString(u"control") : factory.CreateError(error);
    Por::Util::AddTrait(*key, "ChannelID", factory.CreateUInt32(channel), factory);
    Por::Util::AddNilTrait(*key, Por::Title(std::string(trait)), factory);
    ViewUpdate update;
    update.Key = UnitPtr(std::move(key));
    return update;
}

// Lock guards every member but Service. Whatever changes a value that a waiter tests must notify
// Changed while holding it.
class ViewLayer::State {
public:
    explicit State(ServiceLayer& service) : Service(service) {}

    // Before serving, outside the peer's serving lock.
    void BeforeServe(const ReceivedRequest& request) {
        // Index 0 is refused because the lookup below subtracts 1; the highest index accepted is
        // 9.
        if (request.ComponentId != ViewManagerId || request.MethodIndex == 0 ||
            request.MethodIndex > std::size(ViewMethodNames))
            return;
        std::unique_lock<std::mutex> held(Lock);
        // Counted on arrival, before the routine runs. A test that saw the count rise cannot yet
        // rely on the method's effect.
        ++Counts[ViewMethodNames[request.MethodIndex - 1]];
        Changed.notify_all();
        if (request.MethodIndex != ReadSubscriptionIndex)
            return;
        // Only a release or an Unsubscribe after this point frees the read: one arriving with
        // Releases at 2 waits for 3. Batches, a failure and Stopped are different, since those
        // already present let the read pass at once.
        const uint64_t release = Releases, unsubscribe = Unsubscribes;
        ++WaitingReads;
        Changed.notify_all();
        // The conditions are not tied to a subscriber, so one Unsubscribe frees every waiting
        // read. Several reads may also wake for a single batch; the first routine to run takes it
        // and the others answer with no updates.
        Changed.wait(held, [&] {
            return Stopped || !SubscriptionBatches.empty() || !ReadFailure.IsSuccess() ||
                   Releases != release || Unsubscribes != unsubscribe;
        });
        --WaitingReads;
    }

    Common::Error OpenDynamicView(const ReceivedViewSpec& spec, unsigned int& viewId,
                                  std::vector<UnitPtr>& snapshot) {
        // Report runs before Lock is taken, so a slow source does not hold up the other methods. A
        // failed report uses up no view id.
        Common::Error result = Service.Report(spec.Spec, snapshot);
        if (result.IsSuccess()) {
            std::lock_guard<std::mutex> held(Lock);
            viewId = NextView++;
            OpenViews.insert(viewId);
        }
        return result;
    }
    Common::Error AcquireUpdates(unsigned int viewId, std::vector<ViewUpdate>& updates) {
        std::lock_guard<std::mutex> held(Lock);
        // Tested before the view id, so a scripted failure is returned even for a view that is not
        // open. The exchange clears it, and the next call works normally.
        if (!AcquireFailure.IsSuccess())
            return std::exchange(AcquireFailure, Common::Error());
        if (!OpenViews.count(viewId))
            return Common::Error(ViewLayerFailureCode, u"No such view.", COMMON_LINE_TAG);
        updates.clear();
        // The batches belong to no particular view: the first open view to ask takes the oldest
        // one. An empty queue is a success without updates.
        if (!ViewBatches.empty()) {
            updates = std::move(ViewBatches.front());
            ViewBatches.pop_front();
        }
        return Common::Success;
    }
    Common::Error CloseView(unsigned int viewId) {
        std::lock_guard<std::mutex> held(Lock);
        // Recorded before the check, so closing view 100 twice lists it twice although the second
        // call fails.
        Closed.push_back(viewId);
        if (OpenViews.erase(viewId) == 0)
            return Common::Error(ViewLayerFailureCode, u"No such view.", COMMON_LINE_TAG);
        return Common::Success;
    }
    Common::Error Subscribe(const ViewLayerSubscriptionSpec&,
                            Dml::ViewManagement::Subscription& subscription) {
        std::lock_guard<std::mutex> held(Lock);
        subscription.ID = NextSubscriber++;
        return Common::Success;
    }
    Common::Error AddInterest(const ReceivedTopicSpec& spec, Dml::ViewManagement::Topic& topic) {
        {
            std::lock_guard<std::mutex> held(Lock);
            // The id is taken even if the report below then fails. The first interest of
            // subscriber 200 becomes {200, 300}, the next {200, 301}.
            topic.ID = {spec.Subscription, NextInterest++};
        }
        return Service.Report(spec.Interest.Spec, topic.Content);
    }
    // Does not wait itself, as BeforeServe has already done so, and therefore has to cope with
    // finding nothing.
    Common::Error ReadSubscription(unsigned int subscriber,
                                   Dml::ViewManagement::SubscriptionContent& content) {
        std::lock_guard<std::mutex> held(Lock);
        content.TopicUpdates.clear();
        // A read its client gave up on, let go by the Unsubscribe, takes nothing.
        if (Gone.count(subscriber))
            return Common::Success;
        if (!ReadFailure.IsSuccess())
            return std::exchange(ReadFailure, Common::Error());
        if (!SubscriptionBatches.empty()) {
            content.TopicUpdates = std::move(SubscriptionBatches.front());
            SubscriptionBatches.pop_front();
        }
        return Common::Success;
    }
    Common::Error RemoveInterest(const TopicID& topic) {
        std::lock_guard<std::mutex> held(Lock);
        Removed.push_back(topic);
        return Common::Success;
    }
    Common::Error Unsubscribe(unsigned int subscriber) {
        std::lock_guard<std::mutex> held(Lock);
        UnsubscribedList.push_back(subscriber);
        // Gone is filled under the same Lock as the wake-up, so a read freed by this call finds
        // its subscriber there. Entries are never removed.
        Gone.insert(subscriber);
        ++Unsubscribes;
        Changed.notify_all();
        return Common::Success;
    }

    // The predicate runs with Lock held and must not take it again. The result is the predicate's
    // last value, so a condition met just at the time limit still counts as true.
    template <typename Predicate>
    bool WaitFor(Predicate predicate) {
        std::unique_lock<std::mutex> held(Lock);
        return Changed.wait_for(held, GuardTime, predicate);
    }

    ServiceLayer& Service;
    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::map<std::string, size_t> Counts;
    std::deque<Batch> SubscriptionBatches;
    std::deque<Batch> ViewBatches;
    Common::Error AcquireFailure;
    Common::Error ReadFailure;
    std::set<uint32_t> OpenViews;
    std::vector<uint32_t> Closed;
    std::vector<TopicID> Removed;
    std::vector<uint32_t> UnsubscribedList;
    std::set<uint32_t> Gone;
    // These two counters only grow, and a waiting read compares them with the values it saw on
    // arrival. A flag would need someone to reset it and could free later reads too.
    uint64_t Releases = 0;
    uint64_t Unsubscribes = 0;
    size_t WaitingReads = 0;
    bool Stopped = false;
    // The different starts keep the first hundred ids of each kind from overlapping.
    uint32_t NextView = 100;
    uint32_t NextSubscriber = 200;
    uint32_t NextInterest = 300;
};

namespace {

// The method's routine over the shared state, which the maker keeps alive.
template <typename Member, size_t N>
RoutineMaker StateMethod(const std::shared_ptr<ViewLayer::State>& state, const char* name,
                         Member member, std::array<const char*, N> names) {
    // Method captures the state by reference only, so the shared pointer beside it is what keeps
    // that reference valid while the service layer holds the maker.
    return [state, make = Method(*state, "ViewManager", name, member, names)](
               const void* data, size_t size, uint64_t version,
               const std::shared_ptr<Core::CompletionHandler>& handler) {
        return make(data, size, version, handler);
    };
}

}  // namespace

ViewLayer::ViewLayer(ServiceLayer& service) : Shared(std::make_shared<State>(service)) {
    using S = State;
    // The names follow the order of the method's parameters. Index 2, OpenStaticView, is not
    // replaced here, though BeforeServe still counts it.
    service.ServeMethod(ViewManagerId, 1,
                        StateMethod(Shared, "OpenDynamicView", &S::OpenDynamicView,
                                    std::array<const char*, 3>{"specification", "viewID",
                                                               "snapshot"}));
    service.ServeMethod(ViewManagerId, 3,
                        StateMethod(Shared, "AcquireUpdates", &S::AcquireUpdates,
                                    std::array<const char*, 2>{"viewID", "updates"}));
    service.ServeMethod(ViewManagerId, 4,
                        StateMethod(Shared, "CloseView", &S::CloseView,
                                    std::array<const char*, 1>{"viewID"}));
    service.ServeMethod(ViewManagerId, 5,
                        StateMethod(Shared, "Subscribe", &S::Subscribe,
                                    std::array<const char*, 2>{"spec", "subscription"}));
    service.ServeMethod(ViewManagerId, 6,
                        StateMethod(Shared, "AddInterest", &S::AddInterest,
                                    std::array<const char*, 2>{"spec", "topic"}));
    service.ServeMethod(ViewManagerId, 7,
                        StateMethod(Shared, "ReadSubscription", &S::ReadSubscription,
                                    std::array<const char*, 2>{"subscriber", "updates"}));
    service.ServeMethod(ViewManagerId, 8,
                        StateMethod(Shared, "RemoveInterest", &S::RemoveInterest,
                                    std::array<const char*, 1>{"topic"}));
    service.ServeMethod(ViewManagerId, 9,
                        StateMethod(Shared, "Unsubscribe", &S::Unsubscribe,
                                    std::array<const char*, 1>{"subscriber"}));
    service.SetBeforeServe(
        [state = Shared](const ReceivedRequest& request) { state->BeforeServe(request); });
}

// A read may still be waiting in the hook with its own hold on State. Stop lets it go, and Stopped
// stays set, so later reads do not wait either.
ViewLayer::~ViewLayer() { Stop(); }

// Each batch answers one read: with two queued, two reads get one each and a third waits.
void ViewLayer::QueueSubscriptionBatches(std::vector<Batch> batches) {
    std::lock_guard<std::mutex> held(Shared->Lock);
    for (Batch& batch : batches)
        Shared->SubscriptionBatches.push_back(std::move(batch));
    Shared->Changed.notify_all();
}

// Needs no notification, since AcquireUpdates never waits for a batch.
void ViewLayer::QueueViewBatches(std::vector<Batch> batches) {
    std::lock_guard<std::mutex> held(Shared->Lock);
    for (Batch& batch : batches)
        Shared->ViewBatches.push_back(std::move(batch));
}

// Should start above the ids already unsubscribed, because a read for an id in Gone gets no
// updates.
void ViewLayer::NumberSubscribersFrom(uint32_t first) {
    std::lock_guard<std::mutex> held(Shared->Lock);
    Shared->NextSubscriber = first;
}

// One failure is held at a time: a second call before the next AcquireUpdates replaces the first,
// and a success value cancels it.
void ViewLayer::FailNextAcquireUpdates(const Common::Error& failure) {
    std::lock_guard<std::mutex> held(Shared->Lock);
    Shared->AcquireFailure = failure;
}

// Wakes every waiting read, but only one gets the failure; the others answer without updates
// unless batches are queued.
void ViewLayer::FailNextReadSubscription(const Common::Error& failure) {
    std::lock_guard<std::mutex> held(Shared->Lock);
    Shared->ReadFailure = failure;
    Shared->Changed.notify_all();
}

// Frees the reads waiting now, which answer without updates if nothing is queued. A read that
// arrives later waits as usual, so call WaitForWaiting first to be sure the read is there.
void ViewLayer::ReleaseWaiting() {
    std::lock_guard<std::mutex> held(Shared->Lock);
    ++Shared->Releases;
    Shared->Changed.notify_all();
}

void ViewLayer::Stop() {
    std::lock_guard<std::mutex> held(Shared->Lock);
    Shared->Stopped = true;
    Shared->Changed.notify_all();
}

size_t ViewLayer::Count(const std::string& method) const {
    std::lock_guard<std::mutex> held(Shared->Lock);
    // A lookup with find adds no entry for a name that was never called, which WaitForCount would
    // otherwise see.
    auto found = Shared->Counts.find(method);
    return found == Shared->Counts.end() ? 0 : found->second;
}

// Waits for at least this many calls. A method has no entry before its first call, so even a count
// of 0 waits for one.
bool ViewLayer::WaitForCount(const std::string& method, size_t count) const {
    return Shared->WaitFor([&] {
        auto found = Shared->Counts.find(method);
        return found != Shared->Counts.end() && found->second >= count;
    });
}

// A read that can be answered at once never shows up here, because BeforeServe raises and lowers
// the number without letting go of Lock.
bool ViewLayer::WaitForWaiting(size_t count) const {
    return Shared->WaitFor([&] { return Shared->WaitingReads >= count; });
}

size_t ViewLayer::Waiting() const {
    std::lock_guard<std::mutex> held(Shared->Lock);
    return Shared->WaitingReads;
}

size_t ViewLayer::QueuedSubscriptionBatches() const {
    std::lock_guard<std::mutex> held(Shared->Lock);
    return Shared->SubscriptionBatches.size();
}

// Returns a copy made under Lock, so the caller can look through it while requests go on being
// served.
std::vector<uint32_t> ViewLayer::ClosedViews() const {
    std::lock_guard<std::mutex> held(Shared->Lock);
    return Shared->Closed;
}

std::vector<TopicID> ViewLayer::RemovedInterests() const {
    std::lock_guard<std::mutex> held(Shared->Lock);
    return Shared->Removed;
}

std::vector<uint32_t> ViewLayer::Unsubscribed() const {
    std::lock_guard<std::mutex> held(Shared->Lock);
    return Shared->UnsubscribedList;
}

}  // namespace LoopbackPeer
