/*
 * Turns the news of one subscription into actions that an asynchronous reader works through.
 * ReadNews builds a fresh action reader for each call and hands it to a sequence asynchronizer.
 * Its Read passes the object itself to the subscription as both reader and completion handler.
 * Notifications are deep-copied, wrapped in a closure and offered to the consumer, and Completed
 * then reports either the subscription's result or the first failure recorded on the way.
 */
#include "dml/api/async_subscription.h"

#include "async/action_adaptor.h"
#include "async/life_cycle_completion.h"
#include "common/assertion.h"
#include "dml/api/errors.h"
#include "por/utilities/property_trait_utils.h"

namespace Dml {

namespace AsyncSubscriptionImpl {

using SharedUnit = std::shared_ptr<const Por::View::Unit>;

// The subscription's reader for one ReadNews: each notification becomes one action of the
// asynchronizer that owns this object.
class SubscriptionActionReader final : public Async::ActionReader,
                                       public SubscriptionReader,
                                       public Async::ActionHandler {
public:
    SubscriptionActionReader(Subscription& subscription, Por::Construction::UnitFactory& factory,
                             AsyncSubscriptionReader& reader)
        : Source(subscription), Factory(factory), Reader(reader) {}

    // Both pointers must be set before ReadNews is called, because the subscription may deliver
    // notifications and even complete before that call returns.
    std::shared_ptr<Async::Job> Read(Async::ActionConsumer& consumer,
                                     Async::ActionHandler& handler) override {
        EventHandler = &consumer;
        Handler = &handler;
        return Source.ReadNews(*this, *this);
    }

    using SubscriptionReader::OnSubjectChanged;
    using SubscriptionReader::OnSubjectCreated;
    using SubscriptionReader::OnSubjectDeleted;

    void OnSubjectCreated(const Por::View::Unit& object) override {
        SharedUnit copy;
        if (!Copy(object, copy))
            return;
        // The closure captures the borrowed reader and the shared copy, not this object, so
        // running the action touches nothing of the action reader.
        AsyncSubscriptionReader* const reader = &Reader;
        Hand([reader, copy](Async::ActionHandler& handler) {
            return Async::Detail::BindLifeCycle(reader->OnSubjectCreated(copy, handler), copy);
        });
    }

    void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit& after) override {
        SharedUnit beforeCopy;
        SharedUnit afterCopy;
        // A change is handed on with both units or not at all. If the first copy fails, the second
        // is not attempted and the failure is already recorded.
        if (!Copy(before, beforeCopy) || !Copy(after, afterCopy))
            return;
        AsyncSubscriptionReader* const reader = &Reader;
        Hand([reader, beforeCopy, afterCopy](Async::ActionHandler& handler) {
            // BindLifeCycle takes one unit at a time, so the calls nest: the job bound to the
            // first copy is then bound to the second.
            return Async::Detail::BindLifeCycle(
                Async::Detail::BindLifeCycle(
                    reader->OnSubjectChanged(beforeCopy, afterCopy, handler), beforeCopy),
                afterCopy);
        });
    }

    void OnSubjectDeleted(const Por::View::Unit& object) override {
        SharedUnit copy;
        if (!Copy(object, copy))
            return;
        AsyncSubscriptionReader* const reader = &Reader;
        Hand([reader, copy](Async::ActionHandler& handler) {
            return Async::Detail::BindLifeCycle(reader->OnSubjectDeleted(copy, handler), copy);
        });
    }

    void Completed(const Common::Error& result) override {
        if (!COMMON_ASSERT(Handler))
            return;
        // Completing the handler may end the asynchronizer's job and with it this reader:
        // nothing of it is touched afterwards.
        Async::ActionHandler* const handler = Handler;
        // With no failure recorded, the subscription's own result passes through unchanged,
        // whether it is a success or an error.
        if (ConsumerFailure.IsSuccess()) {
            handler->Completed(result);
            return;
        }
        // The subscription's result is dropped here. If the second of three notifications is
        // refused and the subscription still answers success, the handler gets the callback error
        // with that second refusal as its sub-error.
        Common::Error failure = Common::MakeTraceLevelError(
            ErrorCode::Callback,
            Common::LocalizeMessage(u"Async action consumer failed to handle action."), 1,
            COMMON_LINE_TAG);
        failure.SetSubError(ConsumerFailure);
        handler->Completed(failure);
    }

private:
    // The notified unit is valid during the call only. A unit that cannot be copied cannot be
    // handed on; the reading must not end as a success without it, so the copy's failure stands
    // where a refusal would (the first failure recorded is kept).
    bool Copy(const Por::View::Unit& unit, SharedUnit& copy) {
        try {
            // Only a Common::Error becomes a recorded failure; an exception of another type leaves
            // through the notification call into the subscription.
            copy = Por::Util::MakeSharedCopy(unit, Factory);
            return true;
        } catch (const Common::Error& failure) {
            if (ConsumerFailure.IsSuccess())
                ConsumerFailure = failure;
            return false;
        }
    }

    // Every notification passes through here once its copies exist. The template parameter is the
    // closure's own type, so each kind of notification gets its own adaptor.
    template <typename Deliver>
    void Hand(Deliver deliver) {
        std::unique_ptr<Async::Action> action =
            std::make_unique<Async::Detail::ActionAdaptor<Deliver>>(std::move(deliver));
        // This also stops notifications that follow a failed copy, even when their own copies
        // succeeded, so the consumer sees no sequence with a gap in the middle.
        if (!ConsumerFailure.IsSuccess())
            return;  // the action and its copies go with it
        if (!COMMON_ASSERT(EventHandler))
            return;
        // Reached only while the field still holds success, so the assignment can replace success
        // with a refusal but cannot overwrite an earlier failure.
        ConsumerFailure = EventHandler->Consume(action);
    }

    Subscription& Source;
    Por::Construction::UnitFactory& Factory;
    AsyncSubscriptionReader& Reader;
    // Null until Read has run; Hand and Completed assert on these pointers before using them.
    Async::ActionConsumer* EventHandler = nullptr;
    Async::ActionHandler* Handler = nullptr;
    // Success until the first refusal; never cleared afterwards.
    Common::Error ConsumerFailure;
};

}  // namespace AsyncSubscriptionImpl

AsyncSubscription::AsyncSubscription(std::unique_ptr<Subscription>& slot,
                                     Por::Construction::UnitFactory& factory)
    : Owned(std::move(slot)), Factory(factory) {
    slot.reset();
}

AsyncSubscription::~AsyncSubscription() = default;

std::shared_ptr<Async::Job> AsyncSubscription::ReadNews(AsyncSubscriptionReader& reader,
                                                        Async::ActionHandler& handler) {
    if (!Owned)
        return Async::ReportCompletion(MakeNullPointerError(COMMON_LINE_TAG), handler);
    // The new action reader starts without a recorded failure, so a refusal in one reading does
    // not carry over to the next. It refers to the owned subscription, which therefore has to stay
    // alive until the returned job has ended.
    return Async::StartSequenceAsynchronizer(Detail::MakeNewsActionReader(*Owned, Factory, reader),
                                             handler);
}

std::unique_ptr<Async::ActionReader> Detail::MakeNewsActionReader(
    Subscription& subscription, Por::Construction::UnitFactory& factory,
    AsyncSubscriptionReader& reader) {
    return std::make_unique<AsyncSubscriptionImpl::SubscriptionActionReader>(subscription, factory,
                                                                             reader);
}

}  // namespace Dml
