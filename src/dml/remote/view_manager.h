#pragma once
// The client side of the view manager (component 271, "ViewManager"), through which the DML
// client reads from a live service: dynamic and static views over a view specification, the
// updates of a dynamic view, and subscriptions with topics of interest.
//
// Methods (index, parameters, read back, versions):
//   1 OpenDynamicView  specification, viewID, snapshot   viewID, snapshot   1-2
//   2 OpenStaticView   specification, snapshot           snapshot           1-2
//   3 AcquireUpdates   viewID, updates                   updates            1-2
//   4 CloseView        viewID                            -                  1-2
//   5 Subscribe        spec, subscription                subscription       2-2
//   6 AddInterest      spec, topic                       topic              2-2
//   7 ReadSubscription subscriber, updates               updates            2-2
//   8 RemoveInterest   topic                             -                  2-2
//   9 Unsubscribe      subscriber                        -                  2-2
// Reference arguments are sent with the value they had when the request was made and must
// outlive the request.
#include "common/error.h"
#include "common/non_copyable.h"
#include "dml/remote/view_management.h"
#include "ipc/binding/calls/access_point.h"
#include "ipc/binding/calls/routine.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Dml::ViewManagement {

class ViewManager : public Common::NonCopyable {
public:
    virtual ~ViewManager() = default;
    virtual Common::Error OpenDynamicView(const Dml::ViewSpec& specification,
                                          unsigned int& viewID,
                                          std::vector<UnitPtr>& snapshot) = 0;
    virtual Common::Error OpenStaticView(const Dml::ViewSpec& specification,
                                         std::vector<UnitPtr>& snapshot) = 0;
    virtual Common::Error AcquireUpdates(unsigned int viewID,
                                         std::vector<ViewUpdate>& updates) = 0;
    virtual Common::Error CloseView(unsigned int viewID) = 0;
    virtual Common::Error Subscribe(const SubscriptionSpec& spec,
                                    Subscription& subscription) = 0;
    virtual Common::Error AddInterest(const TopicSpec& spec, Topic& topic) = 0;
    virtual Common::Error ReadSubscription(unsigned int subscriber,
                                           SubscriptionContent& updates) = 0;
    virtual Common::Error RemoveInterest(const TopicID& topic) = 0;
    virtual Common::Error Unsubscribe(unsigned int subscriber) = 0;
};

// Runs each method synchronously on the access point it shares.
class ViewManager_Proxy final : public ViewManager {
public:
    explicit ViewManager_Proxy(const std::shared_ptr<Binding::AccessPoint>& accessPoint);
    Common::Error OpenDynamicView(const Dml::ViewSpec& specification, unsigned int& viewID,
                                  std::vector<UnitPtr>& snapshot) override;
    Common::Error OpenStaticView(const Dml::ViewSpec& specification,
                                 std::vector<UnitPtr>& snapshot) override;
    Common::Error AcquireUpdates(unsigned int viewID, std::vector<ViewUpdate>& updates) override;
    Common::Error CloseView(unsigned int viewID) override;
    Common::Error Subscribe(const SubscriptionSpec& spec, Subscription& subscription) override;
    Common::Error AddInterest(const TopicSpec& spec, Topic& topic) override;
    Common::Error ReadSubscription(unsigned int subscriber,
                                   SubscriptionContent& updates) override;
    Common::Error RemoveInterest(const TopicID& topic) override;
    Common::Error Unsubscribe(unsigned int subscriber) override;

private:
    std::shared_ptr<Binding::AccessPoint> AccessPoint;
};

// Request creators; an empty request when building failed.
std::unique_ptr<Binding::Request> CreateOpenDynamicViewRequest(
    const Dml::ViewSpec& specification, unsigned int& viewID, std::vector<UnitPtr>& snapshot);
std::unique_ptr<Binding::Request> CreateOpenStaticViewRequest(const Dml::ViewSpec& specification,
                                                              std::vector<UnitPtr>& snapshot);
std::unique_ptr<Binding::Request> CreateAcquireUpdatesRequest(unsigned int viewID,
                                                              std::vector<ViewUpdate>& updates);
std::unique_ptr<Binding::Request> CreateCloseViewRequest(unsigned int viewID);
std::unique_ptr<Binding::Request> CreateSubscribeRequest(const SubscriptionSpec& spec,
                                                         Subscription& subscription);
std::unique_ptr<Binding::Request> CreateAddInterestRequest(const TopicSpec& spec, Topic& topic);
std::unique_ptr<Binding::Request> CreateReadSubscriptionRequest(unsigned int subscriber,
                                                                SubscriptionContent& updates);
std::unique_ptr<Binding::Request> CreateRemoveInterestRequest(const TopicID& topic);
std::unique_ptr<Binding::Request> CreateUnsubscribeRequest(unsigned int subscriber);

// The description of component 271, registered before main: flags 1, nine methods, version 2,
// lowest version 1, features 1.
const Core::ComponentInfo& GetViewManagerComponentInfo();

}  // namespace Dml::ViewManagement
