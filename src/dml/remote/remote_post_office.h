#pragma once
// The post offices of a running service: every report is one OpenStaticView call of the service's
// view manager (component 271) through a connected access point, run as a request runner job
// (async_request.h) whose reply objects go to the caller's reader, one after another on the thread
// that completes the call, before the handler is completed.
//
// The options sent are a copy of the caller's (the caller's unit never changes): a request without
// "LimitOptions" asks for at most DefaultReportLimit objects, and "EntryPoint" names the caller's
// file and line. One report is one call: the service answers with the whole snapshot and nothing is
// paged here. A reader that throws Common::Error for one object has it traced as the cause of
// 0xFC0001 and gets the next one; an object the reply left empty (a null unit) is never handed to
// the reader: it is skipped with a level-3 trace naming its position. A reply far longer than
// its limit fails the report (ErrorPageNotAsked).
//
// RemotePostOffice serves a view manager at version 1: a subscription opens a dynamic view
// (OpenDynamicView) and becomes a StandaloneRemoteSubscription of it. ChanneledRemotePostOffice
// serves any other version: a subscription adds an interest (AddInterest) to the one service-side
// subscription of its access point, which a RemoteSubscriptionDispatcher made by the first
// subscription holds (its Subscribe is a synchronous call on the subscribing thread), and becomes
// that dispatcher's RemoteChannel. A subscription's snapshot reaches the reader like a report's;
// then the new subscription replaces what the caller's slot held, before the handler is completed
// with success. A failed subscription leaves the slot alone; one whose dispatcher could not
// subscribe is completed before Subscribe returns, which then returns no job.
//
// The caller keeps the reader and the subscription slot alive until the handler has been completed
// (the command holds plain pointers to them) and holds the returned job until then. Besides the
// channelled post office's dispatcher, post offices keep no state; any number of reports and
// subscriptions may run at once over one access point.
#include "common/mutex.h"
#include "dml/api/client_interfaces.h"
#include "ipc/binding/calls/access_point.h"

#include <cstdint>
#include <map>
#include <memory>

namespace Dml::Client {

class RemoteSubscriptionDispatcher;

inline constexpr uint32_t DefaultReportLimit = 2000;

// A report's reply of more objects than MaxPageItems of its limit (empty items included) does
// not answer what was asked: the call fails with ErrorPageNotAsked, "The peer answered
// ViewManager.OpenStaticView with N objects where at most M were asked for." (", E of its items
// empty" before the full stop where some are) under the record of a call that failed after its
// request was sent (Binding::NameRefusedReply), and its reader gets none of them.
inline constexpr uint32_t ErrorPageNotAsked = 0x00FC0050;
inline constexpr uint64_t MaxPageItems(uint64_t limit) { return 2 * limit + 16; }
// A count whose reply holds an empty object is unknown: the call fails with
// ErrorCountNotAnswered, "The peer answered ViewManager.OpenStaticView with an empty object where
// a count was asked for." under the record of a call that failed after its request was sent,
// rather than count 0.
inline constexpr uint32_t ErrorCountNotAnswered = 0x00FC0051;

class RemotePostOffice : public Dml::PostOffice {
public:
    explicit RemotePostOffice(const std::shared_ptr<Binding::AccessPoint>& accessPoint);
    ~RemotePostOffice() override;

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;
    // Options that are no composite throw the type mismatch and make no job.
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override;

protected:
    // The view spec sent for a request: the caller's pattern (shared) and a copy of its options (an
    // empty composite when it gave none) with "LimitOptions" and "EntryPoint" written.
    ViewSpec PrepareViewSpec(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec);

    const std::shared_ptr<Binding::AccessPoint> AccessPoint;

private:
    const std::unique_ptr<Por::Construction::UnitFactory> Factory;
};

class ChanneledRemotePostOffice final : public RemotePostOffice {
public:
    explicit ChanneledRemotePostOffice(const std::shared_ptr<Binding::AccessPoint>& accessPoint);
    ~ChanneledRemotePostOffice() override;

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;

private:
    // The dispatcher of the post office's access point, made on first use.
    std::shared_ptr<RemoteSubscriptionDispatcher> GetDispatcher();

    // One subscription dispatcher per access point (by the low 32 bits of its id), made by the
    // first channelled subscription and kept while the post office lives; guarded by Lock.
    Mutex Lock;
    std::map<uint32_t, std::shared_ptr<RemoteSubscriptionDispatcher>> Dispatchers;
};

}  // namespace Dml::Client
