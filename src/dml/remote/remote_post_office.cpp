/*
 * Reads views of a service and opens subscriptions on them, each as a runner job over a prepared
 * view spec. ReportCommandBase checks a reply and feeds it to the reader, SubscriptionCommandBase
 * then fills the caller's slot, and the concrete commands supply the request and the members its
 * reply is written to. The plain post office opens a dynamic view for each subscription, while the
 * channeled one adds interests to a service-side subscription shared through a dispatcher.
 * Checking, delivery and slot filling happen in OnSuccess, so they are over before the caller's
 * handler hears of success.
 */
#include "dml/remote/remote_post_office.h"

#include "common/format.h"
#include "common/trace.h"
#include "dml/api/options_accessors.h"
#include "dml/api/safe_invoke.h"
#include "dml/remote/async_request.h"
#include "dml/remote/remote_subscription.h"
#include "dml/remote/view_manager.h"
#include "ipc/binding/access/job_impl.h"
#include "por/unit/in_memory_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Dml::Client {

namespace {

using UnitPtr = std::shared_ptr<const Por::View::Unit>;

// A read of a view: the request is made over the prepared view spec, and the objects the reply left
// in the command go to the reader when the request succeeded.
class ReportCommandBase : public SmartRequestRunner {
public:
    ReportCommandBase(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                      Async::ActionHandler& handler, ViewSpec spec, ReportReader* reader)
        : SmartRequestRunner(accessPoint, handler), Spec(std::move(spec)), Reader(reader) {}

protected:
    // Makes the request over the spec and over members of the command that receive the reply;
    // GetObjects then tells the base which of those members holds the objects.
    virtual std::unique_ptr<Binding::Request> CreateViewRequest(const ViewSpec& spec) = 0;
    // The reply's objects; emptied by the delivery.
    virtual std::vector<UnitPtr>& GetObjects() = 0;
    // A page of a report is asked for at most its limit of objects.
    virtual bool IsPage() const { return false; }

    // The order of the steps matters. The reply is measured as it came, empty objects are refused
    // where a count was asked for, and only then are the remaining empty ones dropped and the rest
    // delivered. Dropping them first would hide both an overlong page and an unanswered count.
    Common::Error OnSuccess() override {
        // Moves the objects out and leaves the member empty, so the command's references end with
        // this call instead of lasting as long as the caller keeps the job.
        std::vector<UnitPtr> objects = std::exchange(GetObjects(), {});
        // A page far longer than its limit does not answer what was asked: the peer's fault,
        // named with the call, and nothing of it delivered.
        if (IsPage()) {
            // Runs before anything reaches the reader, so a refused page is refused whole.
            const Common::Error notAsked = CheckPageLength(objects);
            if (!notAsked.IsSuccess())
                return Binding::NameRefusedReply("ViewManager.OpenStaticView", notAsked);
        }
        // A count is answered by its counter object: one sent empty leaves the count unknown,
        // the peer's fault, not a count of 0.
        if (Spec.Options && Query::HasCounter(*Spec.Options))
            for (const UnitPtr& object : objects)
                if (!object)
                    return Binding::NameRefusedReply(
                        "ViewManager.OpenStaticView",
                        Common::Error(ErrorCountNotAnswered,
                                      u"The peer answered ViewManager.OpenStaticView with an "
                                      u"empty object where a count was asked for.",
                                      COMMON_LINE_TAG));
        DropEmptyObjects(objects);
        if (Reader != nullptr)
            Dml::Detail::DeliverObjectsSafely(objects, *Reader);
        // A reply with no objects left, or a command without a reader, still counts as a success.
        return Common::Success;
    }

private:
    std::unique_ptr<Binding::Request> CreateRequest() override { return CreateViewRequest(Spec); }

    // Compares the raw reply, empty items included, with MaxPageItems(limit), while the error text
    // quotes the plain limit that was asked for.
    Common::Error CheckPageLength(const std::vector<UnitPtr>& objects) const {
        // The fallback is the same default that PrepareViewSpec writes, so a spec without a limit
        // is judged by the value that would have been sent.
        const uint64_t limit = Spec.Options && Query::HasLimitOptions(*Spec.Options)
                                   ? Query::GetLimitOptions(*Spec.Options)
                                   : DefaultReportLimit;
        if (objects.size() <= MaxPageItems(limit))
            return Common::Success;
        // Counted for the message alone: with three null items the text ends in ", 3 of its items
        // empty", with none that part is left out.
        const size_t empty = size_t(std::count(objects.begin(), objects.end(), nullptr));
        return Common::Error(
            ErrorPageNotAsked,
            Common::FormatPlaceholders(
                u"The peer answered ViewManager.OpenStaticView with {0} objects where at most {1} "
                u"were asked for{2}.",
                std::to_string(objects.size()), std::to_string(limit),
                empty == 0 ? std::string() : ", " + std::to_string(empty) + " of its items empty"),
            COMMON_LINE_TAG);
    }

    // A reply item written as empty reads back as a null unit, which no reader can take.
    static void DropEmptyObjects(std::vector<UnitPtr>& objects) {
        // Closes the gaps in place and keeps the order. For A, null, B: A stays at 0, index 1 is
        // traced, B moves from 2 to 1, kept ends at 2 and the resize cuts the tail. Before the
        // first gap an element is moved onto itself, which std::shared_ptr leaves unchanged.
        size_t kept = 0;
        for (size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]) {
                objects[kept++] = std::move(objects[i]);
                continue;
            }
            // The number is the zero-based position in the reply after the earlier checks, not the
            // position in the list the reader gets.
            Common::TraceMessage(
                3, 0x00FC, 0,
                Common::FormatPlaceholders(
                    u"DML: Object {0} of the reply is empty; it was skipped.", std::to_string(i)));
        }
        objects.resize(kept);
    }

    // Kept beyond the making of the request, because OnSuccess reads the options again to learn
    // the limit and whether a count was asked for.
    const ViewSpec Spec;
    // Borrowed, and may be null: the post office passes reader.get() and holds no share, so the
    // caller keeps the reader alive until its handler has been completed.
    ReportReader* const Reader;
};

class OpenStaticViewCommand final : public ReportCommandBase {
public:
    using ReportCommandBase::ReportCommandBase;

private:
    std::unique_ptr<Binding::Request> CreateViewRequest(const ViewSpec& spec) override {
        return ViewManagement::CreateOpenStaticViewRequest(spec, Snapshot);
    }
    std::vector<UnitPtr>& GetObjects() override { return Snapshot; }
    // Turns on the length check. The subscription commands keep the base's false, so the objects
    // that come with a new subscription are not measured.
    bool IsPage() const override { return true; }

    // The request is given this member by reference when it is made, so the storage has to live in
    // the command and not in a local of CreateViewRequest.
    std::vector<UnitPtr> Snapshot;
};

// A subscription: the objects of the reply go to the reader like a report's, then the new
// subscription replaces what the caller's slot held. A failed request leaves the slot alone.
class SubscriptionCommandBase : public ReportCommandBase {
public:
    SubscriptionCommandBase(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                            Async::ActionHandler& handler, ViewSpec spec, ReportReader* reader,
                            std::unique_ptr<Subscription>& subscriptionSlot)
        : ReportCommandBase(accessPoint, handler, std::move(spec), reader),
          SubscriptionSlot(&subscriptionSlot) {}

protected:
    virtual std::unique_ptr<Subscription> CreateSubscription(
        const std::shared_ptr<Binding::AccessPoint>& accessPoint) = 0;

    // The reader gets the initial objects before the new subscription is created. Assigning the
    // slot destroys the subscription it held, so the old one goes only once the reply has been
    // accepted; a reply refused by the base leaves it in place, just as a failed request does.
    Common::Error OnSuccess() override {
        const Common::Error delivered = ReportCommandBase::OnSuccess();
        if (delivered.IsSuccess())
            *SubscriptionSlot = CreateSubscription(AccessPoint);
        return delivered;
    }

private:
    // The address of the caller's own variable, written when the reply arrives. That variable must
    // neither move nor go out of scope before the handler has been completed.
    std::unique_ptr<Subscription>* const SubscriptionSlot;
};

// A dynamic view of the service, read by AcquireUpdates.
class OpenDynamicViewCommand final : public SubscriptionCommandBase {
public:
    using SubscriptionCommandBase::SubscriptionCommandBase;

private:
    std::unique_ptr<Binding::Request> CreateViewRequest(const ViewSpec& spec) override {
        return ViewManagement::CreateOpenDynamicViewRequest(spec, ViewID, Snapshot);
    }
    std::vector<UnitPtr>& GetObjects() override { return Snapshot; }
    std::unique_ptr<Subscription> CreateSubscription(
        const std::shared_ptr<Binding::AccessPoint>& accessPoint) override {
        return std::make_unique<StandaloneRemoteSubscription>(accessPoint, ViewID);
    }

    // Stays 0 until the request fills it in along with Snapshot; CreateSubscription reads it from
    // OnSuccess, when the reply has already been taken in.
    unsigned int ViewID = 0;
    std::vector<UnitPtr> Snapshot;
};

// An interest added to the dispatcher's service-side subscription; its updates reach the new
// channel through the dispatcher.
class AddChannelCommand final : public SubscriptionCommandBase {
public:
    AddChannelCommand(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                      Async::ActionHandler& handler, ViewSpec spec, ReportReader* reader,
                      std::unique_ptr<Subscription>& subscriptionSlot,
                      std::shared_ptr<RemoteSubscriptionDispatcher> dispatcher)
        : SubscriptionCommandBase(accessPoint, handler, std::move(spec), reader,
                                  subscriptionSlot),
          Dispatcher(std::move(dispatcher)) {}

private:
    std::unique_ptr<Binding::Request> CreateViewRequest(const ViewSpec& spec) override {
        // The interest is filed under the dispatcher's subscriber ID. Subscribe calls
        // EnsureSubscription before it starts this command, so the ID is read only after that call
        // has succeeded.
        return ViewManagement::CreateAddInterestRequest(
            ViewManagement::TopicSpec{Dispatcher->GetSubscriberID(), spec}, Topic);
    }
    std::vector<UnitPtr>& GetObjects() override { return Topic.Content; }
    std::unique_ptr<Subscription> CreateSubscription(
        const std::shared_ptr<Binding::AccessPoint>&) override {
        // The access point argument goes unused: the channel is made by the dispatcher, under the
        // interest number that the reply left in Topic.
        return Dispatcher->CreateChannel(Topic.ID.Interest);
    }

    // A share of its own, so the dispatcher outlives the call even if the post office is destroyed
    // while the request still runs.
    const std::shared_ptr<RemoteSubscriptionDispatcher> Dispatcher;
    ViewManagement::Topic Topic;
};

}  // namespace

RemotePostOffice::RemotePostOffice(const std::shared_ptr<Binding::AccessPoint>& accessPoint)
    : AccessPoint(accessPoint),
      Factory(std::make_unique<Por::Construction::InMemoryUnitFactory>()) {}

RemotePostOffice::~RemotePostOffice() = default;

std::shared_ptr<Async::Job> RemotePostOffice::Subscribe(const Core::EntryPoint& entryPoint,
                                                        const ViewSpec& viewSpec,
                                                        const std::shared_ptr<ReportReader>& reader,
                                                        std::unique_ptr<Subscription>& subscription,
                                                        Async::ActionHandler& handler) {
    // The spec is prepared on the caller's thread before the command is made, so an exception from
    // the preparation leaves this function with no job started and the handler not called.
    return StartRunner<OpenDynamicViewCommand>(AccessPoint, handler,
                                              PrepareViewSpec(entryPoint, viewSpec), reader.get(),
                                              subscription);
}

std::shared_ptr<Async::Job> RemotePostOffice::Report(const Core::EntryPoint& entryPoint,
                                                     const ViewSpec& viewSpec,
                                                     const std::shared_ptr<ReportReader>& reader,
                                                     Async::ActionHandler& handler) {
    return StartRunner<OpenStaticViewCommand>(AccessPoint, handler,
                                             PrepareViewSpec(entryPoint, viewSpec), reader.get());
}

ViewSpec RemotePostOffice::PrepareViewSpec(const Core::EntryPoint& entryPoint,
                                           const ViewSpec& viewSpec) {
    // Works on a copy, so the limit and entry point set below do not show up in the caller's
    // options; when there are none to copy, a new unit is created to hold them.
    Por::Construction::UnitPtr options =
        Por::Util::CopyCompositeOrCreate(viewSpec.Options, *Factory);
    // A limit chosen by the caller stays as it is, so 10 remains 10; only a missing one gets the
    // default. CheckPageLength later reads the same option back to judge the reply.
    if (!Query::HasLimitOptions(*options))
        Query::SetLimitOptions(*options, DefaultReportLimit, *Factory);
    // The service learns the caller's file and line; the call-site tag means nothing there.
    Core::EntryPoint place = entryPoint;
    place.ID = 0;
    Query::SetEntryPoint(*options, place, *Factory);
    ViewSpec prepared;
    // Taken over as it is, since nothing here changes the pattern; only the options needed a copy
    // of their own.
    prepared.Pattern = viewSpec.Pattern;
    // Becomes a shared pointer to a const unit, so copies of the spec, such as the one
    // AddChannelCommand puts into its TopicSpec, share these options and cannot change them.
    prepared.Options = UnitPtr(std::move(options));
    return prepared;
}

ChanneledRemotePostOffice::ChanneledRemotePostOffice(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint)
    : RemotePostOffice(accessPoint) {}

ChanneledRemotePostOffice::~ChanneledRemotePostOffice() = default;

std::shared_ptr<Async::Job> ChanneledRemotePostOffice::Subscribe(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
    std::shared_ptr<RemoteSubscriptionDispatcher> dispatcher = GetDispatcher();
    // The first subscription subscribes to the service, waiting for its answer.
    if (Common::Error started = dispatcher->EnsureSubscription(); !started.IsSuccess()) {
        // The handler learns of the error here because no command was made to report it. The null
        // return means there is no job to cancel or wait for, and the caller's slot keeps what it
        // held. The next Subscribe calls EnsureSubscription again on the same dispatcher.
        Async::ReportCompletion(started, handler);
        return nullptr;
    }
    return StartRunner<AddChannelCommand>(AccessPoint, handler,
                                         PrepareViewSpec(entryPoint, viewSpec), reader.get(),
                                         subscription, std::move(dispatcher));
}

// Finds the dispatcher for this access point's ID or makes it on first use, so later subscriptions
// through this post office share it.
std::shared_ptr<RemoteSubscriptionDispatcher> ChanneledRemotePostOffice::GetDispatcher() {
    // Held over both the lookup and the creation, so two first subscribers cannot each make a
    // dispatcher. The wait for the service happens in Subscribe, after this lock has been
    // released, and so does not hold up other callers here.
    MutexLock held(Lock);
    // The reference names the map's own entry, which is empty for an ID not seen before, so the
    // assignment below also stores the new dispatcher for later calls.
    std::shared_ptr<RemoteSubscriptionDispatcher>& dispatcher =
        Dispatchers[static_cast<uint32_t>(AccessPoint->GetID())];
    if (!dispatcher)
        dispatcher = std::make_shared<RemoteSubscriptionDispatcher>(AccessPoint);
    return dispatcher;
}

}  // namespace Dml::Client
