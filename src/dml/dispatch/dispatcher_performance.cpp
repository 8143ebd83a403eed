/*
 * Measures a dispatcher call by standing between it and the client's completion handler.
 * Construction notes the start time, registers five gauges and raises the pending one; Completed
 * works out the duration, records it and then passes the result on to the client. The derived
 * handlers differ only in the action they report and in the request text they supply for log
 * lines. The Detail functions build those texts, and the core selector's timer uses some of them
 * too.
 */
#include "dml/dispatch/dispatcher_performance.h"

#include "common/error_text.h"
#include "common/format.h"
#include "common/logging.h"
#include "dml/store/operation_objects.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_printer.h"

#include <algorithm>
#include <chrono>

namespace Dml {

namespace {

// Ids above 20 share the gauges of id 20, so dispatcher 37 is counted as 20. The limit bounds the
// number of gauges and keeps the core's part of a gauge id, at most 200000, from running into the
// dispatcher's part, which starts at 1000000.
constexpr uint32_t PerfIdClamp = 20;
constexpr uint64_t PerfSlowCallBoundMs = 100;
// The position in this table is the k of GaugeKey and AddToGauge, so reordering it would relabel
// the gauges; the loop in RegisterMetrics relies on there being five.
const char* const PerfGaugeTags[] = {"totalTime", "calls", "fails", "success", "pending"};

// Durations come from the monotonic clock: a wall clock set back during a call would give a
// negative difference, counted as a huge slow call.
int64_t PerfNowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the caller's function and line so that the log names the place that reported. The text is
// passed as an argument to "%s", so a percent sign in a printed unit is not read as a format
// directive.
void PrintPerfLine(int32_t level, const Common::String& line, const char* function, int lineNo) {
    const std::string text = Common::ToUtf8(line);
    Logging::Print(level, DispatcherPerfChannel, "%s",
                   Logging::SourceLocation(__FILE__, function, lineNo), text.c_str());
}

}  // namespace

PerformanceHandler::PerformanceHandler(uint32_t dispatcherId, uint32_t coreId, uint32_t action,
                                       Async::ActionHandler& client,
                                       const std::shared_ptr<Core::Counters::GaugesHolder>& holder)
    : DispatcherId(std::min(dispatcherId, PerfIdClamp)),
      CoreId(std::min(coreId, PerfIdClamp)),
      Action(action),
      Client(client),
      Start(PerfNowNanoseconds()),
      Holder(holder) {
    // Comes first because it stores the gauges with their labels; AddToGauge names a gauge by its
    // id alone.
    RegisterMetrics();
    // Raises "pending"; the matching decrease is in Record, so each handler has to be completed
    // exactly once for the gauge to return to its old value.
    AddToGauge(4, 1);
}

uint64_t PerformanceHandler::GaugeKey(uint32_t dispatcherId, uint32_t coreId, uint32_t action,
                                      uint32_t k) {
    // Example: dispatcher 20, core 3, action 1 and k 4 give 100000000 + 20000000 + 30000 + 100 + 4
    // = 120030104. With clamped ids and the seven labelled actions the result stays below
    // 200000000, where the storage gauges begin.
    const uint32_t base = 100000000u + dispatcherId * 1000000u + coreId * 10000u + action * 100u;
    return static_cast<uint64_t>(base + k);
}

void PerformanceHandler::RegisterMetrics() {
    if (!Holder)
        return;
    for (uint32_t k = 0; k < 5; ++k)
        Holder->StoreMetric(GaugeKey(DispatcherId, CoreId, Action, k),
                            {{"tag", PerfGaugeTags[k]},
                             {"dispId", std::to_string(DispatcherId)},
                             {"coreId", std::to_string(CoreId)},
                             {"action", Detail::PerformanceActionLabel(Action)}});
}

void PerformanceHandler::AddToGauge(uint32_t k, double value) {
    if (!Holder)
        return;
    Core::Counters::MetricKey key;
    key.Id = GaugeKey(DispatcherId, CoreId, Action, k);
    // Makes sure the gauge exists before GetMetric's result is dereferenced.
    Holder->EnsureMetric(key);
    Holder->GetMetric(key.Id)->Add(value);
}

void PerformanceHandler::Completed(const Common::Error& result) {
    // Taken before Record, so the time spent on counting and logging is not part of the duration.
    // The division drops fractions of a millisecond.
    const uint64_t duration = static_cast<uint64_t>((PerfNowNanoseconds() - Start) / 1000000);
    // Counting and logging never keep the client from its completion: a failure while a line is
    // built (out of memory, a unit that cannot be printed) drops that line only.
    try {
        Record(result, duration);
    } catch (const Common::Error&) {
    } catch (const std::exception&) {
    }
    // Outside the try block, so an exception thrown by the client's handler reaches the caller
    // instead of being swallowed with the logging errors. The client gets its own copy of the
    // error.
    Client.Completed(Common::Error(result));
}

void PerformanceHandler::Record(const Common::Error& result, uint64_t duration) {
    // Lowered before any text is built, so a failure further down cannot leave a finished call
    // counted as pending.
    AddToGauge(4, -1);
    AddToGauge(0, static_cast<double>(duration));
    AddToGauge(1, 1);
    const Common::String durationText = Common::FromUtf8(std::to_string(duration));
    // Each call adds to "calls" and to one of "fails" and "success"; a failed call is logged
    // however short it was.
    if (!result.IsSuccess()) {
        AddToGauge(2, 1);
        PrintPerfLine(4,
                      Common::FormatPlaceholders(
                          Common::String(u"; {0}; FAILED; {1}; {2}; REASON: {3};"), durationText,
                          Detail::PerformanceOperationName(Action), DescribeRequest(),
                          Common::ErrorToText16(result)),
                      "Completed", __LINE__);
    } else {
        AddToGauge(3, 1);
    }
    int32_t option = static_cast<int32_t>(PerfSlowCallBoundMs);
    Logging::GetChannelOption(DispatcherPerfChannel, "duration", &option,
                              static_cast<int32_t>(PerfSlowCallBoundMs));
    // Both bounds must be reached, so the "duration" option can raise the limit of 100 ms but not
    // lower it: with 500 a call of 300 ms is not logged, and with 50 a call of 70 ms is not
    // either. A call that failed and was slow gets both lines.
    if (duration >= PerfSlowCallBoundMs && duration >= static_cast<uint32_t>(option))
        PrintPerfLine(4,
                      Common::FormatPlaceholders(Common::String(u"; {0}; {1}; {2};"), durationText,
                                                 Detail::PerformanceOperationName(Action),
                                                 DescribeRequest()),
                      "Completed", __LINE__);
}

ObjectRegistryPerformanceHandler::ObjectRegistryPerformanceHandler(
    uint32_t dispatcherId, uint32_t coreId, uint32_t action, const Por::Unit& unit,
    Async::ActionHandler& client, const std::shared_ptr<Core::Counters::GaugesHolder>& holder)
    : PerformanceHandler(dispatcherId, coreId, action, client, holder), Unit(unit) {}

// Record asks for this text only when it writes a line, so quick successful calls never pay for
// printing the unit.
Common::String ObjectRegistryPerformanceHandler::DescribeRequest() const {
    return Common::FormatPlaceholders(Common::String(u"Unit: {0}"),
                                      Detail::DescribeSelector(Unit));
}

// Takes no action parameter, since the action is fixed to Update, and describes two units, the key
// and the patch.
ObjectUpdatePerformanceHandler::ObjectUpdatePerformanceHandler(
    uint32_t dispatcherId, uint32_t coreId, const Por::ConstUnit& key, const Por::Unit& patch,
    Async::ActionHandler& client, const std::shared_ptr<Core::Counters::GaugesHolder>& holder)
    : PerformanceHandler(dispatcherId, coreId, PerformanceAction::Update, client, holder),
      Key(key),
      Patch(patch) {}

Common::String ObjectUpdatePerformanceHandler::DescribeRequest() const {
    return Common::FormatPlaceholders(Common::String(u"ID: {0}, Patch: {1}"),
                                      Detail::DescribeSelector(Key),
                                      Detail::DescribeSelector(Patch));
}

OfficePerformanceHandler::OfficePerformanceHandler(
    uint32_t dispatcherId, uint32_t coreId, uint32_t action, const ViewSpec& spec,
    Async::ActionHandler& client, const std::shared_ptr<Core::Counters::GaugesHolder>& holder)
    : PerformanceHandler(dispatcherId, coreId, action, client, holder), Spec(spec) {}

Common::String OfficePerformanceHandler::DescribeRequest() const {
    return Common::FormatPlaceholders(Common::String(u"Pattern: {0}"),
                                      Common::FromUtf8(Detail::DescribeViewSpec(Spec)));
}

namespace Detail {

// Only the three registry actions have names; a handler made with another action logs "Unknown".
const char16_t* PerformanceOperationName(uint32_t action) {
    switch (action) {
    case PerformanceAction::Register:
        return u"ObjectRegistryDispatcher::Register";
    case PerformanceAction::Update:
        return u"ObjectRegistryDispatcher::Update";
    case PerformanceAction::Unregister:
        return u"ObjectRegistryDispatcher::Unregister";
    default:
        return u"Unknown";
    }
}

const char* PerformanceActionLabel(uint32_t action) {
    // Indexed by the action number, so the order must follow the numbering: 0 gives "crt", 5 gives
    // "rep", and 7 or more falls back to "unk".
    static const char* const labels[] = {"crt", "upd", "del", "reg", "unreg", "rep", "sub"};
    return action < 7 ? labels[action] : "unk";
}

Common::String DescribeSelector(const Por::ConstUnit& unit) {
    // Must come first, as the later steps look into the unit.
    if (!unit.IsValid())
        return u"Null unit";
    // An operation unit is described by the values of its "Is" traits alone, not printed in full.
    if (Operation::IsOperation(unit))
        return Por::Util::JoinTraitValues(unit.GetUnit(), "Is");
    return Por::Util::ConstUnitToString(unit);
}

Common::String DescribeSelector(const Por::View::Unit* pattern) {
    if (!pattern)
        return u"Null unit";
    return DescribeSelector(Por::ConstUnit(*pattern));
}

Common::String DescribeSelector(const ViewSpec& spec) {
    return DescribeSelector(spec.Pattern.get());
}

Common::String DescribeCoreConfig(const std::shared_ptr<CoreConfig>& config) {
    Common::String text;
    if (!config)
        return text;
    // A flag rather than a test for empty text, so an identification with an empty description
    // still gets its separator. A null entry keeps its place as well: a pattern printed as A
    // followed by a null entry gives "A + Null unit".
    bool first = true;
    for (const auto& identification : config->ClassIds) {
        if (!first)
            text += u" + ";
        first = false;
        text += identification ? DescribeSelector(identification->GetViewSpec().Pattern.get())
                               : Common::String(u"Null unit");
    }
    return text;
}

std::string DescribeViewSpec(const ViewSpec& spec) {
    // Without a pattern the options are not printed, even when there are some; with a pattern,
    // missing options show as "empty".
    if (!spec.Pattern)
        return "Null pattern";
    const std::string options =
        spec.Options ? Common::ToUtf8(Por::Util::UnitToString(*spec.Options)) : "empty";
    return Common::FormatPlaceholdersNarrow(
        "Pattern: {0}\nOptions: {1}",
        {Common::ToUtf8(Por::Util::UnitToString(*spec.Pattern)), options});
}

}  // namespace Detail
}  // namespace Dml
