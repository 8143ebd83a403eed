#include "common/counters.h"

namespace Core {
namespace Counters {

// The program keeps no metrics: the handles stay null and values are dropped.

int32_t CreateFamily(FamilyHandle*, int32_t, const char*, const char*, const LabelPair*, size_t) {
    return 0;
}

int32_t CreateMetric(MetricHandle*, FamilyHandle, const LabelPair*, size_t) { return 0; }

int32_t AddToMetric(MetricHandle, double) { return 0; }

}  // namespace Counters
}  // namespace Core
