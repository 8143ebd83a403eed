/*
 * Picks the core for a request by building a matcher from its key or view spec, handing it to the
 * core collection and then reporting the choice to a timer on the stack. Both SelectCore overloads
 * take the same three steps, and both CheckTimer overloads end in the one Check template.
 */
#include "dml/dispatch/core_record_selector.h"

#include "common/format.h"
#include "common/logging.h"
#include "dml/dispatch/core_matcher.h"
#include "dml/dispatch/dispatcher_performance.h"

#include <string>

namespace Dml {

// Selector only decides which DescribeSelector overload is called; the template is defined here,
// so a new kind of selector needs its own CheckTimer overload in this file.
template <typename Selector>
void SelectCorePerformanceCounter::Check(const Selector& selector,
                                         const std::shared_ptr<CoreRecord>& record) const {
    // Read before any text is built, so a choice costs no unit printing while the option is off.
    int32_t verbose = 0;
    Logging::GetChannelOption(DispatcherPerfChannel, "verbose", &verbose, 0);
    if (verbose == 0)
        return;
    const Common::String config =
        Detail::DescribeCoreConfig(record ? record->Config : std::shared_ptr<CoreConfig>());
    const Common::String selectorText = Detail::DescribeSelector(selector);
    // Integer division drops the fraction: 1999999 ns is written as 1 ms.
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - Start)
                                .count() /
                            1000000;
    const Common::String line = Common::FormatPlaceholders(
        Common::String(u"; {0}; {1}; CoreID: {2}, Selector: {3}, CoreConfig: {4};"),
        std::to_string(static_cast<unsigned long long>(elapsed)),
        "CoreRecordSelector::SelectCore", std::to_string(record ? record->Id : 0u), selectorText,
        config);
    const std::string text = Common::ToUtf8(line);
    Logging::Print(2, DispatcherPerfChannel, "%s",
                   Logging::SourceLocation(__FILE__, "CheckTimer", __LINE__), text.c_str());
}

void SelectCorePerformanceCounter::CheckTimer(const Por::ConstUnit& selector,
                                              const std::shared_ptr<CoreRecord>& record) const {
    Check(selector, record);
}

void SelectCorePerformanceCounter::CheckTimer(const ViewSpec& selector,
                                              const std::shared_ptr<CoreRecord>& record) const {
    Check(selector, record);
}

std::shared_ptr<CoreRecord> CoreRecordSelector::SelectCore(const Por::ConstUnit& key) {
    const SelectCorePerformanceCounter counter;
    // The matcher may borrow from the key, which the caller's reference keeps alive until GetCore
    // has returned.
    std::shared_ptr<CoreRecord> record = Collection.GetCore(CreateCoreMatcher(key));
    counter.CheckTimer(key, record);
    return record;
}

std::shared_ptr<CoreRecord> CoreRecordSelector::SelectCore(const ViewSpec& spec) {
    const SelectCorePerformanceCounter counter;
    std::shared_ptr<CoreRecord> record = Collection.GetCore(CreateCoreMatcher(spec));
    counter.CheckTimer(spec, record);
    return record;
}

}  // namespace Dml
