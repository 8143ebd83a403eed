#pragma once
// Timing and counting of the calls the multi-core dispatcher routes to a core. Each routed call
// runs through a performance handler: made just before the core's job starts, it adds 1 to the
// "pending" gauge of its (dispatcher, core, action) triple; when the job completes it subtracts
// it again, adds the duration, the call and its outcome to the other four gauges, writes a
// failure line (every failure) and a slow-call line (100 ms or more, and at least the option
// "duration") to the log channel "dml_dispatcher_perf" at level 4, and then completes the
// caller's handler with the same result, also when building a line fails. Handlers are held by shared pointer and tied to the
// core's job; Completed runs once on whatever thread completes that job. The describing
// functions build the texts of those lines and of the core-choice timing line.
#include "async/job.h"
#include "common/counters.h"
#include "common/string.h"
#include "dml/api/view_spec.h"
#include "dml/server/core/core_config.h"
#include "por/unit/const_unit.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Dml {

// The action codes of the routed calls.
namespace PerformanceAction {
inline constexpr uint32_t Register = 0;
inline constexpr uint32_t Update = 1;
inline constexpr uint32_t Unregister = 2;
inline constexpr uint32_t Report = 5;
inline constexpr uint32_t Subscribe = 6;
}  // namespace PerformanceAction

// The log channel of the timing lines.
inline constexpr const char* DispatcherPerfChannel = "dml_dispatcher_perf";

class PerformanceHandler : public Async::ActionHandler {
public:
    // Ids above 20 are kept as 20 (they share the gauges of 20).
    PerformanceHandler(uint32_t dispatcherId, uint32_t coreId, uint32_t action,
                       Async::ActionHandler& client,
                       const std::shared_ptr<Core::Counters::GaugesHolder>& holder);

    void Completed(const Common::Error& result) override;
    // The request in words, for the log lines.
    virtual Common::String DescribeRequest() const = 0;

    // The gauge key of k (0 totalTime, 1 calls, 2 fails, 3 success, 4 pending) for the triple.
    static uint64_t GaugeKey(uint32_t dispatcherId, uint32_t coreId, uint32_t action, uint32_t k);

private:
    void RegisterMetrics();
    void Record(const Common::Error& result, uint64_t duration);
    void AddToGauge(uint32_t k, double value);

    const uint32_t DispatcherId;
    const uint32_t CoreId;
    const uint32_t Action;
    Async::ActionHandler& Client;
    const int64_t Start;  // monotonic clock, nanoseconds
    const std::shared_ptr<Core::Counters::GaugesHolder> Holder;
};

// RegisterUnit (action 0, the object) and UnregisterUnit (action 2, a copy of the key):
// "Unit: {0}".
class ObjectRegistryPerformanceHandler : public PerformanceHandler {
public:
    ObjectRegistryPerformanceHandler(uint32_t dispatcherId, uint32_t coreId, uint32_t action,
                                     const Por::Unit& unit, Async::ActionHandler& client,
                                     const std::shared_ptr<Core::Counters::GaugesHolder>& holder);
    Common::String DescribeRequest() const override;

private:
    const Por::Unit Unit;
};

// UpdateUnit (action 1): "ID: {0}, Patch: {1}".
class ObjectUpdatePerformanceHandler : public PerformanceHandler {
public:
    ObjectUpdatePerformanceHandler(uint32_t dispatcherId, uint32_t coreId, const Por::ConstUnit& key,
                                   const Por::Unit& patch, Async::ActionHandler& client,
                                   const std::shared_ptr<Core::Counters::GaugesHolder>& holder);
    Common::String DescribeRequest() const override;

private:
    const Por::ConstUnit Key;
    const Por::Unit Patch;
};

// Report (action 5) and Subscribe (action 6): "Pattern: {0}" with the view-spec text.
class OfficePerformanceHandler : public PerformanceHandler {
public:
    OfficePerformanceHandler(uint32_t dispatcherId, uint32_t coreId, uint32_t action,
                             const ViewSpec& spec, Async::ActionHandler& client,
                             const std::shared_ptr<Core::Counters::GaugesHolder>& holder);
    Common::String DescribeRequest() const override;

private:
    const ViewSpec Spec;
};

namespace Detail {

// The operation name of an action code in the log lines ("Unknown" for the reads).
const char16_t* PerformanceOperationName(uint32_t action);
// The metric label word of an action code.
const char* PerformanceActionLabel(uint32_t action);

// A unit that is a DML operation: its "Is" trait values joined with "+"; any other unit: its
// text dump; a handle that does not resolve (or a null pointer): "Null unit".
Common::String DescribeSelector(const Por::ConstUnit& unit);
Common::String DescribeSelector(const Por::View::Unit* pattern);
Common::String DescribeSelector(const ViewSpec& spec);
// DescribeSelector of the pattern of each of the configuration's identifications, in order,
// joined with " + "; empty when there are none.
Common::String DescribeCoreConfig(const std::shared_ptr<CoreConfig>& config);
// "Null pattern", or "Pattern: <pattern dump>\nOptions: <options dump or 'empty'>" (UTF-8).
std::string DescribeViewSpec(const ViewSpec& spec);

}  // namespace Detail
}  // namespace Dml
