/*
 * Builds the record of counter families in one of two shapes. With labels, each field gets its own
 * holder; without, one holder stands in for all of them.
 */
#include "dml/server/gateway/callback_metrics.h"

#include <string>

namespace Dml {

CallbackMetrics MakeCallbackMetrics(uint32_t dispatcherId, uint32_t coreId, bool labelled) {
    const char* name = "dml_callbacks";
    const char* help = "DML callbacks performance metrics (client side)";
    if (!labelled) {
        auto shared = std::make_shared<Core::Counters::CountersHolder>(name, help);
        // Copies of one pointer, so whatever is counted through one field lands in the same family
        // as the others.
        return {shared, shared, shared, shared, shared, shared, shared, shared, shared, shared};
    }
    auto make = [&](const char* action, const char* tag) {
        return std::make_shared<Core::Counters::CountersHolder>(
            name, help,
            Core::Counters::Labels{{"action", action},
                                   {"tag", tag},
                                   {"dispId", std::to_string(dispatcherId)},
                                   {"coreId", std::to_string(coreId)}});
    };
    // Filled by position: the fields share one type, so a swapped pair would still compile and
    // mislabel both counters.
    return {make("report", "count"),         make("report", "objectsCount"),
            make("report", "totalTime"),     make("subscribe", "createCount"),
            make("subscribe", "updateCount"), make("subscribe", "deleteCount"),
            make("subscribe", "createTime"),  make("subscribe", "updateTime"),
            make("subscribe", "deleteTime"),  make("allocation", "count")};
}

}  // namespace Dml
