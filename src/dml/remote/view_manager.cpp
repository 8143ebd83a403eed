/*
 * Turns calls on the view manager into requests and runs them over an access point. Each proxy
 * method hands CallProxy a lambda that calls the matching creator; the creator names the method by
 * index, wraps every argument in a holder and passes both to one shared template. Results come
 * back through the caller's own reference arguments, while the returned error tells whether the
 * call worked. A dynamic view is opened first, then polled and closed by its id; topics are
 * likewise added to a subscription that was opened before.
 */
#include "dml/remote/view_manager.h"

#include "ipc/binding/calls/stub_support.h"

namespace Dml::ViewManagement {
namespace {

using Binding::Detail::ParameterHolder;

// The same number is used in remoting.cpp to ask for the component's version; the two have to
// agree, or the version checked there would belong to another component than the one called here.
constexpr uint32_t ViewManagerId = 271;

// The fixed 2 is the interface version the methods are described with; minVersion is the lowest
// version that has the method, 1 for the view calls and 2 for the subscription calls.
Binding::Detail::RequestInfo ViewManagerInfo(uint32_t index, const char* method,
                                             uint64_t minVersion) {
    return Binding::Detail::RequestInfo(ViewManagerId, index, "ViewManager", method, 2,
                                        minVersion);
}

// The request of Signature over the description and the parameters' holders.
template <typename Signature, typename... Holders>
std::unique_ptr<Binding::Request> CreateViewRequest(uint32_t index, const char* method,
                                                    uint64_t minVersion, Holders&&... holders) {
    // Construction happens inside the lambda so that MakeRequest can turn a failure into an empty
    // request. The holders are captured by reference and moved from by the forward, so the lambda
    // can be run only once.
    return Binding::Detail::MakeRequest([&]() -> std::unique_ptr<Binding::Request> {
        // The holders have to come in the order of Signature's parameters and with the same types,
        // as each one stands for the parameter at its position.
        return std::make_unique<Binding::Detail::RequestImpl<Signature>>(
            ViewManagerInfo(index, method, minVersion), std::forward<Holders>(holders)...);
    });
}

// Its constructor runs during static initialization and calls the function below, whose local
// static makes sure the description exists by then.
const Binding::Detail::ComponentRegistrar ViewManagerRegistrar(GetViewManagerComponentInfo());

}  // namespace

const Core::ComponentInfo& GetViewManagerComponentInfo() {
    // The 9 is the number of methods and equals the highest index used by the creators below, so a
    // tenth method has to raise it as well.
    static const Binding::Detail::ComponentInfoImpl<ViewManagerId> info({1, 9, 2, 1, 1},
                                                                       COMMON_LINE_TAG);
    return info;
}

// The non-const references viewID and snapshot are read back from the reply; the const
// specification is only sent. The id stored in viewID is what AcquireUpdates and CloseView take
// later.
std::unique_ptr<Binding::Request> CreateOpenDynamicViewRequest(
    const Dml::ViewSpec& specification, unsigned int& viewID, std::vector<UnitPtr>& snapshot) {
    using Signature = void(const Dml::ViewSpec&, unsigned int&, std::vector<UnitPtr>&);
    return CreateViewRequest<Signature>(
        1, "OpenDynamicView", 1,
        ParameterHolder<const Dml::ViewSpec&>("specification", specification),
        ParameterHolder<unsigned int&>("viewID", viewID),
        ParameterHolder<std::vector<UnitPtr>&>("snapshot", snapshot));
}

// There is no id among the results, so a static view is finished with its snapshot: it has nothing
// to poll for updates or to close.
std::unique_ptr<Binding::Request> CreateOpenStaticViewRequest(const Dml::ViewSpec& specification,
                                                              std::vector<UnitPtr>& snapshot) {
    using Signature = void(const Dml::ViewSpec&, std::vector<UnitPtr>&);
    return CreateViewRequest<Signature>(
        2, "OpenStaticView", 1,
        ParameterHolder<const Dml::ViewSpec&>("specification", specification),
        ParameterHolder<std::vector<UnitPtr>&>("snapshot", snapshot));
}

// Here viewID is passed by value and only sent, unlike in OpenDynamicView, where it is a result.
std::unique_ptr<Binding::Request> CreateAcquireUpdatesRequest(unsigned int viewID,
                                                              std::vector<ViewUpdate>& updates) {
    using Signature = void(unsigned int, std::vector<ViewUpdate>&);
    return CreateViewRequest<Signature>(
        3, "AcquireUpdates", 1, ParameterHolder<unsigned int>("viewID", viewID),
        ParameterHolder<std::vector<ViewUpdate>&>("updates", updates));
}

// Nothing is read back, so the error of the call is the only sign of whether the view was closed.
std::unique_ptr<Binding::Request> CreateCloseViewRequest(unsigned int viewID) {
    return CreateViewRequest<void(unsigned int)>(4, "CloseView", 1,
                                                 ParameterHolder<unsigned int>("viewID", viewID));
}

// From here on the lowest version is 2: a service that offers only version 1 has no subscription
// methods. The spec has no fields but still takes its place as the first parameter.
std::unique_ptr<Binding::Request> CreateSubscribeRequest(const SubscriptionSpec& spec,
                                                         Subscription& subscription) {
    using Signature = void(const SubscriptionSpec&, Subscription&);
    return CreateViewRequest<Signature>(
        5, "Subscribe", 2, ParameterHolder<const SubscriptionSpec&>("spec", spec),
        ParameterHolder<Subscription&>("subscription", subscription));
}

// The spec carries the subscription's number and the view specification of interest. The topic
// read back holds the TopicID that RemoveInterest expects, so the caller has to keep it, together
// with the topic's first content.
std::unique_ptr<Binding::Request> CreateAddInterestRequest(const TopicSpec& spec, Topic& topic) {
    using Signature = void(const TopicSpec&, Topic&);
    return CreateViewRequest<Signature>(6, "AddInterest", 2,
                                        ParameterHolder<const TopicSpec&>("spec", spec),
                                        ParameterHolder<Topic&>("topic", topic));
}

// One call returns updates for the subscription as a whole, not for a single topic.
std::unique_ptr<Binding::Request> CreateReadSubscriptionRequest(unsigned int subscriber,
                                                                SubscriptionContent& updates) {
    using Signature = void(unsigned int, SubscriptionContent&);
    return CreateViewRequest<Signature>(
        7, "ReadSubscription", 2, ParameterHolder<unsigned int>("subscriber", subscriber),
        ParameterHolder<SubscriptionContent&>("updates", updates));
}

std::unique_ptr<Binding::Request> CreateRemoveInterestRequest(const TopicID& topic) {
    return CreateViewRequest<void(const TopicID&)>(
        8, "RemoveInterest", 2, ParameterHolder<const TopicID&>("topic", topic));
}

std::unique_ptr<Binding::Request> CreateUnsubscribeRequest(unsigned int subscriber) {
    return CreateViewRequest<void(unsigned int)>(
        9, "Unsubscribe", 2, ParameterHolder<unsigned int>("subscriber", subscriber));
}

// The pointer must not be null, since each method dereferences it. Sharing it keeps the access
// point alive as long as the proxy.
ViewManager_Proxy::ViewManager_Proxy(const std::shared_ptr<Binding::AccessPoint>& accessPoint)
    : AccessPoint(accessPoint) {}

Common::Error ViewManager_Proxy::OpenDynamicView(const Dml::ViewSpec& specification,
                                                 unsigned int& viewID,
                                                 std::vector<UnitPtr>& snapshot) {
    // The lambda captures the caller's arguments by reference, which works because the call is
    // synchronous: the request is finished with them before this method returns.
    return Binding::Detail::CallProxy(*AccessPoint, [&] {
        return CreateOpenDynamicViewRequest(specification, viewID, snapshot);
    });
}

Common::Error ViewManager_Proxy::OpenStaticView(const Dml::ViewSpec& specification,
                                                std::vector<UnitPtr>& snapshot) {
    return Binding::Detail::CallProxy(
        *AccessPoint, [&] { return CreateOpenStaticViewRequest(specification, snapshot); });
}

Common::Error ViewManager_Proxy::AcquireUpdates(unsigned int viewID,
                                                std::vector<ViewUpdate>& updates) {
    return Binding::Detail::CallProxy(
        *AccessPoint, [&] { return CreateAcquireUpdatesRequest(viewID, updates); });
}

Common::Error ViewManager_Proxy::CloseView(unsigned int viewID) {
    return Binding::Detail::CallProxy(*AccessPoint, [&] { return CreateCloseViewRequest(viewID); });
}

Common::Error ViewManager_Proxy::Subscribe(const SubscriptionSpec& spec,
                                           Subscription& subscription) {
    return Binding::Detail::CallProxy(
        *AccessPoint, [&] { return CreateSubscribeRequest(spec, subscription); });
}

Common::Error ViewManager_Proxy::AddInterest(const TopicSpec& spec, Topic& topic) {
    return Binding::Detail::CallProxy(*AccessPoint,
                                      [&] { return CreateAddInterestRequest(spec, topic); });
}

Common::Error ViewManager_Proxy::ReadSubscription(unsigned int subscriber,
                                                  SubscriptionContent& updates) {
    return Binding::Detail::CallProxy(
        *AccessPoint, [&] { return CreateReadSubscriptionRequest(subscriber, updates); });
}

// Takes the two-part TopicID, not just a number, because a topic is named by its subscriber and
// its interest together.
Common::Error ViewManager_Proxy::RemoveInterest(const TopicID& topic) {
    return Binding::Detail::CallProxy(*AccessPoint,
                                      [&] { return CreateRemoveInterestRequest(topic); });
}

Common::Error ViewManager_Proxy::Unsubscribe(unsigned int subscriber) {
    return Binding::Detail::CallProxy(*AccessPoint,
                                      [&] { return CreateUnsubscribeRequest(subscriber); });
}

}  // namespace Dml::ViewManagement
