#pragma once
// Dml::AsyncSubscription owns an open subscription and lets an asynchronous reader take its
// news: every ReadNews reads the subscription once and copies each notification into one action
// of a sequence asynchronizer of its own, so the Dml::AsyncSubscriptionReader handles them one at
// a time, in delivery order, each as a job of its own; no flow control. The reader and unit
// factory are borrowed and, like the adapter, outlive the job ReadNews returns. No locks: the
// subscription calls its reader and handler one at a time, the completion last.
#include "async/asynchronizer.h"
#include "dml/api/client_interfaces.h"
#include "por/unit/unit_factory.h"

#include <memory>

namespace Dml {

class AsyncSubscriptionReader : public Common::NonCopyable {
public:
    virtual ~AsyncSubscriptionReader() = default;
    // Each handles one notification and completes the handler once; answers the job doing the
    // work, or an empty pointer when the handler has already been completed. The units are
    // shared, so they may be kept after returning.
    virtual std::shared_ptr<Async::Job> OnSubjectCreated(
        const std::shared_ptr<const Por::View::Unit>& object, Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> OnSubjectChanged(
        const std::shared_ptr<const Por::View::Unit>& before,
        const std::shared_ptr<const Por::View::Unit>& after, Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> OnSubjectDeleted(
        const std::shared_ptr<const Por::View::Unit>& object, Async::ActionHandler& handler) = 0;
};

class AsyncSubscription {
public:
    // Takes the subscription out of the slot (which is left empty; it may have been empty).
    AsyncSubscription(std::unique_ptr<Subscription>& slot, Por::Construction::UnitFactory& factory);
    AsyncSubscription(const AsyncSubscription&) = delete;
    AsyncSubscription& operator=(const AsyncSubscription&) = delete;
    // Destroys the subscription.
    virtual ~AsyncSubscription();

    // Reads the news once through a new asynchronizer and answers its job. The handler receives
    // the first failure (of the reading or of a notification) or success. Without a subscription
    // the handler is completed at once with 0x00AC0003 "Pointer is null.".
    virtual std::shared_ptr<Async::Job> ReadNews(AsyncSubscriptionReader& reader,
                                                 Async::ActionHandler& handler);

private:
    std::unique_ptr<Subscription> Owned;
    Por::Construction::UnitFactory& Factory;
};

namespace Detail {
// The reading step of one ReadNews, for callers that run it with a consumer of their own. After
// the consumer has refused a notification, later ones are dropped, and the reading completes
// with 0x00FC0001 "Async action consumer failed to handle action." caused by the refusal,
// whatever the subscription answered.
std::unique_ptr<Async::ActionReader> MakeNewsActionReader(Subscription& subscription,
                                                          Por::Construction::UnitFactory& factory,
                                                          AsyncSubscriptionReader& reader);
}  // namespace Detail

}  // namespace Dml
