#pragma once
// The client-side callback metrics of one core: the ten counter families of "dml_callbacks"
// that the presentation endpoints feed per request entry point. A plain record of shared
// families, copied into every endpoint; the families lock their own maps, so copies may be used
// from any thread.
#include "common/counters.h"

#include <cstdint>
#include <memory>

namespace Dml {

struct CallbackMetrics {
    using Family = std::shared_ptr<Core::Counters::CountersHolder>;
    Family ReportCount;         // ("report", "count")
    Family ReportObjectsCount;  // ("report", "objectsCount")
    Family ReportTotalTime;     // ("report", "totalTime")
    Family CreateCount;         // ("subscribe", "createCount")
    Family UpdateCount;         // ("subscribe", "updateCount")
    Family DeleteCount;         // ("subscribe", "deleteCount")
    Family CreateTime;          // ("subscribe", "createTime")
    Family UpdateTime;          // ("subscribe", "updateTime")
    Family DeleteTime;          // ("subscribe", "deleteTime")
    Family Allocation;          // ("allocation", "count")
};

// The ten families of a core, labelled with their action and tag and the dispatcher and core
// numbers; unlabelled, all ten are one shared family (cores that are not database-backed).
CallbackMetrics MakeCallbackMetrics(uint32_t dispatcherId, uint32_t coreId, bool labelled);

}  // namespace Dml
