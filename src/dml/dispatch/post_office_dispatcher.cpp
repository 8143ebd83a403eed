/*
 * Routes each read to the one core that its view spec selects, and returns the core's job bound to
 * a performance handler around the caller's handler. Before routing, each request is logged and
 * checked for signs that it may fetch too much; the check only writes warnings and never stops or
 * changes a request. An error from the selection reaches the caller as an exception, before a
 * performance handler exists.
 */
#include "dml/dispatch/post_office_dispatcher.h"

#include "async/life_cycle_completion.h"
#include "common/logging.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "dml/dispatch/dispatcher_performance.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_printer.h"

namespace Dml {

namespace {

constexpr const char* PostOfficeDispatchChannel = "dml_core";
constexpr uint32_t PostOfficeDispatchLimitThreshold = 2000;

void LogPostOfficeRequest(uint32_t dispatcherId, const char* operation, const ViewSpec& spec) {
    // Tested first because the text below dumps pattern and options in full.
    if (!Logging::IsEnabled(PostOfficeDispatchChannel, 1))
        return;
    const std::string text = Detail::DescribeViewSpec(spec);
    Logging::Print(1, PostOfficeDispatchChannel, "DML CoreDispatcher(%u): %s with spec %s.",
                   Logging::SourceLocation(__FILE__, operation, __LINE__), dispatcherId,
                   operation, text.c_str());
}

}  // namespace

void CheckViewSpecPerformance(const ViewSpec& spec, const char* label) {
    // Only a pattern with neither properties nor a key is taken as asking for all objects of a
    // type. The null test must stay in front, as the tests after it dereference the pattern.
    if (!spec.Pattern || Por::Util::HasProperties(*spec.Pattern) || HasObjectKey(*spec.Pattern))
        return;
    const std::string type = Common::ToUtf8(Por::Util::UnitToString(*spec.Pattern));
    const Logging::SourceLocation here(__FILE__, "CheckViewSpecPerformance", __LINE__);
    if (!spec.Options) {
        Logging::Print(3, PostOfficeDispatchChannel,
                       "Possible performance issue (%s): trying to get all objects of type '%s' "
                       "without limit and mask!",
                       here, label, type.c_str());
        return;
    }
    bool warn = false;
    // A limit decides alone: 2000 passes, 2001 warns, and a counter or mask beside it is not
    // looked at. Without a limit, either a counter or a mask is enough to stay silent.
    if (Query::HasLimitOptions(*spec.Options))
        warn = Query::GetLimitOptions(*spec.Options) > PostOfficeDispatchLimitThreshold;
    else
        warn = !Query::HasCounter(*spec.Options) && !Query::HasMask(*spec.Options);
    if (!warn)
        return;
    const std::string options = Common::ToUtf8(Por::Util::UnitToString(*spec.Options));
    Logging::Print(3, PostOfficeDispatchChannel,
                   "Possible performance issue (%s): trying to get all objects of type '%s' with "
                   "options '%s'.",
                   here, label, type.c_str(), options.c_str());
}

PostOfficeDispatcher::PostOfficeDispatcher(CoreRecordCollection& cores,
                                           std::shared_ptr<Core::Counters::GaugesHolder> gauges,
                                           uint32_t dispatcherId)
    : CoreRecordSelector(cores), Gauges(std::move(gauges)), DispatcherId(dispatcherId) {}

// The subscription reference goes straight through to the core's post office; nothing here reads
// or sets it.
std::shared_ptr<Async::Job> PostOfficeDispatcher::Subscribe(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
    LogPostOfficeRequest(DispatcherId, "Subscribe", viewSpec);
    CheckViewSpecPerformance(viewSpec, "PostOfficeDispatcher::Subscribe");
    const std::shared_ptr<CoreRecord> record = SelectCore(viewSpec);
    auto performance = std::make_shared<OfficePerformanceHandler>(
        DispatcherId, record->Id, PerformanceAction::Subscribe, viewSpec, handler, Gauges);
    std::shared_ptr<Async::Job> job = record->Core->GetPostOffice().Subscribe(
        entryPoint, viewSpec, reader, subscription, *performance);
    // The core got the handler by reference, so the returned job must own it; the local pointer
    // ends with this method.
    return Async::Detail::BindLifeCycle(job, performance);
}

std::shared_ptr<Async::Job> PostOfficeDispatcher::Report(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, Async::ActionHandler& handler) {
    LogPostOfficeRequest(DispatcherId, "Report", viewSpec);
    CheckViewSpecPerformance(viewSpec, "PostOfficeDispatcher::Report");
    const std::shared_ptr<CoreRecord> record = SelectCore(viewSpec);
    // The record's id is part of the gauge keys, so the core has to be selected first.
    auto performance = std::make_shared<OfficePerformanceHandler>(
        DispatcherId, record->Id, PerformanceAction::Report, viewSpec, handler, Gauges);
    std::shared_ptr<Async::Job> job =
        record->Core->GetPostOffice().Report(entryPoint, viewSpec, reader, *performance);
    return Async::Detail::BindLifeCycle(job, performance);
}

}  // namespace Dml
