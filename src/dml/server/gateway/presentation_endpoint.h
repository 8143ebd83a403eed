#pragma once
// The last link between a view and the client: an endpoint consumes the view's messages and
// calls the client's reader for each, counting the callbacks and their time per request entry
// point, shielding the delivery from a client that throws a Common::Error (traced, and the next
// message still arrives) and, while the core tracks object creation, tagging every created
// object with "__linetag" and counting blob sizes. An endpoint serves one delivery at a time and
// holds no lock; the metric families lock their own maps.
#include "async/object_queue.h"
#include "dml/api/client_interfaces.h"
#include "dml/api/entry_point.h"
#include "dml/api/view_spec.h"
#include "dml/server/gateway/callback_metrics.h"
#include "por/unit/unit_factory.h"

#include <memory>

namespace Dml {
namespace Detail {

// What every endpoint of one request is made from; a plain copyable record.
struct EndpointContext {
    EndpointContext(const CallbackMetrics& metrics, const Core::EntryPoint& entryPoint,
                    const ViewSpec& viewSpec, bool trackObjectsCreation,
                    Por::Construction::UnitFactory* factory);

    CallbackMetrics Metrics;
    Core::EntryPoint EntryPoint;
    std::shared_ptr<const Por::View::Unit> Pattern;  // may be empty
    bool TrackObjectsCreation;
    Por::Construction::UnitFactory* Factory;  // not owned
    bool FullObjectNotifications;
};

// A subscription endpoint over the client's reader, which must outlive it. Changes arrive as
// (key, packed diff), or as (unit before, unit after) when the view asked for full objects.
std::unique_ptr<Async::ObjectConsumer<Message>> MakePresentationEndpoint(
    const EndpointContext& context, SubscriptionReader& reader);

// A report endpoint: created objects reach the client's OnSubject, everything else is ignored.
// Counts the report for the entry point.
std::unique_ptr<Async::ObjectConsumer<Message>> MakeReportPresentationEndpoint(
    const EndpointContext& context, const std::shared_ptr<ReportReader>& reader);

// Creates the entry point's metric in the family unless it exists; true when it did.
bool EnsureEntryPointMetric(Core::Counters::CountersHolder& family,
                            const Core::EntryPoint& entryPoint);
void AddToEntryPointMetric(Core::Counters::CountersHolder& family,
                           const Core::EntryPoint& entryPoint, double value);
void AddToEntryPointMetric(Core::Counters::CountersHolder& family,
                           const Core::EntryPoint& entryPoint, uint32_t value);

// What an endpoint traces when a client callback throws: 0xFC0022 over an inner 0xFC0022 that
// shows the entry point, the view's pattern and the message, over the client's error.
Common::Error FormatConsumeError(const Core::EntryPoint& entryPoint,
                                 const std::shared_ptr<const Por::View::Unit>& pattern,
                                 const Message& message, const Common::Error& cause);

// The "__linetag" value naming an entry point: "_0x" and the id in at least eleven upper-case
// hexadecimal digits, then "_".
Common::String MakeEntryPointTag(uint64_t entryPointId);

}  // namespace Detail
}  // namespace Dml
