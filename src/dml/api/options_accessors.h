#pragma once
// The request options unit: a composite carried by every report and subscription request that
// says how the request is run. These accessors are the one place that knows its vocabulary:
//   "LimitOptions" u32 (absent: 0xFFFFFFFF)   "OffsetOptions" u32 (absent: 0)
//   "ReverseReportOrder" bool                 "SortingOptions" sorting tree (below)
//   "Counter" {"CounterObjectTemplate": object with a key}: a count request
//   "Mask" any unit (a positive mask)        "FullObjectNotifications", "ReentrantNotifications"
//   bool "EntryPoint" {"ID" u64, "File" string, "Line" u32}
// Missing options read like options without the property asked for; unknown properties are
// carried along. Numbers must have exactly their kind: the strict readers raise the POR type
// mismatch on any other (only GetCounterValue falls back to 0). Readers change nothing; writers
// change the options they are given. No shared state.
#include "dml/api/entry_point.h"
#include "dml/api/view_spec.h"
#include "por/unit/mutable_unit.h"
#include "por/utilities/sorting_criterion.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Dml::Query {

namespace OptionNames {
inline const Por::Title LimitOptions("LimitOptions");
inline const Por::Title OffsetOptions("OffsetOptions");
inline const Por::Title ReverseReportOrder("ReverseReportOrder");
inline const Por::Title SortingOptions("SortingOptions");
inline const Por::Title Counter("Counter");
inline const Por::Title CounterObjectTemplate("CounterObjectTemplate");
inline const Por::Title CounterValue("CounterValue");
inline const Por::Title Mask("Mask");
inline const Por::Title FullObjectNotifications("FullObjectNotifications");
inline const Por::Title ReentrantNotifications("ReentrantNotifications");
inline const Por::Title EntryPoint("EntryPoint");
inline const Por::Title Descending("Descending");
// Ten characters: the blank belongs to the name.
inline const Por::Title Ascending("Ascending ");
}  // namespace OptionNames

// ---- readers -----------------------------------------------------------------------------------

// Present of any kind.
bool HasLimitOptions(const Por::View::Unit& options);
uint32_t GetLimitOptions(const Por::View::Unit& options);
bool HasOffsetOptions(const Por::View::Unit& options);
bool GetReverseReportOrder(const Por::View::Unit& options);

bool HasSortingOptions(const Por::View::Unit& options);
// The sort keys of "SortingOptions", which must be present (0xFA0020 otherwise). A composite
// gives the key of its first property only; an array one key per element, each element a
// composite (another element raises 0xFC0023 "DML: In sorting spec within array '{0}', composite
// items are expected." with the array's path); any other unit is a leaf whose position is the
// key's path and whose kind the key's kind. A leaf sorts descending when it carries "Descending"
// and not "Ascending ".
std::vector<SortingCriterion> GetSortingOptions(const Por::View::Unit& options);

bool HasCounter(const Por::View::Unit& options);
// "Counter"."CounterObjectTemplate"; 0xFA0020 naming the missing step.
const Por::View::Unit& GetCounterObjectTemplate(const Por::View::Unit& options);
// The same as a handle, which simply does not resolve when a step is missing.
Por::ConstUnit GetCounterObjectTemplate(const Por::ConstUnit& options);
// "CounterValue" of a counter object; 0 when absent or of another kind.
uint32_t GetCounterValue(const Por::View::Unit& counterObject);

// The options are a composite with "Mask".
bool HasMask(const Por::View::Unit& options);
// A deep copy of "Mask" made by the factory; empty when absent or the options are no composite.
std::shared_ptr<const Por::View::Unit> GetMask(const Por::View::Unit& options,
                                               Por::Construction::UnitFactory& factory);
std::shared_ptr<const Por::View::Unit> GetMask(const ViewSpec& viewSpec,
                                               Por::Construction::UnitFactory& factory);
// The child "Mask" of options resolving to a composite; otherwise an empty handle.
Por::ConstUnit GetMask(const Por::ConstUnit& options);

bool GetFullObjectNotifications(const Por::View::Unit& options);
bool GetReentrantNotifications(const Por::View::Unit& options);

// ---- writers -----------------------------------------------------------------------------------

// Puts a u32 made by the options' own factory at "LimitOptions", replacing a value of any kind.
void SetLimitOptions(const Por::Unit& options, uint32_t limit);
// Writes the limit into "LimitOptions" in place, adding it first when missing; one of another
// kind raises "POR: Object internal structure mismatch.".
void SetLimitOptions(Por::Construction::Unit& options, uint32_t limit,
                     Por::Construction::UnitFactory& factory);
// The same pattern (shared) with a copy of the options (an empty composite when none) whose
// "LimitOptions" is set; options that are no composite raise the type mismatch.
ViewSpec MakeViewSpecWithLimit(const ViewSpec& viewSpec, uint32_t limit,
                               Por::Construction::UnitFactory& factory);

// Makes the request a count request whose counter template is {"ID": a new random GUID with a
// Nil "PrimaryKey"}.
void RequestCount(Por::Construction::Unit& options, Por::Construction::UnitFactory& factory);
// Installs a copy of the template under "Counter"; a template without a key raises 0xFC000A
// before anything changes.
void SetCounterObjectTemplate(Por::Construction::Unit& options,
                              const Por::View::Unit& counterTemplate,
                              Por::Construction::UnitFactory& factory);
// A copy of the template with "CounterValue" = count.
Por::Construction::UnitPtr CreateCounterObject(uint32_t count,
                                               const Por::View::Unit& counterTemplate,
                                               Por::Construction::UnitFactory& factory);
// A copy of the template whose root "CounterValue" is count, replacing a value of any kind.
Por::Unit SetCounterValue(const Por::ConstUnit& counterTemplate, uint32_t count);

// Adds "EntryPoint" {"ID", "File", "Line"} describing the caller.
void SetEntryPoint(Por::Construction::Unit& options, const Core::EntryPoint& entryPoint,
                   Por::Construction::UnitFactory& factory);

// Appends a copy of the key (a composite path to a leaf such as {"DmlTimeStamp": 0}, or a bare
// scalar) whose leaf carries the direction trait to the "SortingOptions" array, creating the
// array on first use. A key whose leaf is an array or a composite adds nothing; "SortingOptions"
// that is not an array raises "POR: Expected that path '{0}' contains an array.".
void AddSorting(const Por::Unit& options, const Por::ConstUnit& key, const Por::Title& direction);
void AddDescendingSorting(const Por::Unit& options, const Por::ConstUnit& key);

}  // namespace Dml::Query
