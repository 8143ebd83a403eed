#pragma once
// Dml::PostOfficeDispatcher: the read side of a core dispatcher. Every Report and Subscribe goes,
// unchanged and whole, to the post office of the one core that the view spec selects (the
// default core when none claims it); the caller's handler is completed through an office
// performance handler tied to the returned job. Before that it writes a debug line ("dml_core",
// level 1, only when enabled) and warns at level 3 about reads of every object of a type
// without a useful bound (CheckViewSpecPerformance). No lock and no mutable state: requests
// run in parallel on any threads. The core collection (the owning dispatcher) outlives it.
#include "common/counters.h"
#include "dml/api/client_interfaces.h"
#include "dml/dispatch/core_record_selector.h"

#include <cstdint>
#include <memory>

namespace Dml {

class PostOfficeDispatcher : public PostOffice, public CoreRecordSelector {
public:
    PostOfficeDispatcher(CoreRecordCollection& cores,
                         std::shared_ptr<Core::Counters::GaugesHolder> gauges,
                         uint32_t dispatcherId);

    // Errors of the core choice (0x00FC0026, 0x00FC0001) and of the core's office are thrown:
    // the caller's handler is then never called.
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                       const ViewSpec& viewSpec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override;

private:
    const std::shared_ptr<Core::Counters::GaugesHolder> Gauges;
    const uint32_t DispatcherId;
};

// Warns ("dml_core", level 3) when a pattern made of traits alone (no property, no object key)
// is read with no options (W1), with a "LimitOptions" above 2000, or with options that hold
// neither a limit, nor "Counter", nor a "Mask" (W2). Never changes or refuses the request.
void CheckViewSpecPerformance(const ViewSpec& spec, const char* label);

}  // namespace Dml
