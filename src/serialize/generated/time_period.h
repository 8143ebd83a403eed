#pragma once
// The trait lists of the two time-period types, "Common::TimePeriod" and "Common::TimeInterval".
// Only their names are registered: nothing here writes or reads them. Built before main and only
// read afterwards.
#include "serialize/generated/type_table.h"

namespace Common {

// The time-period types in registration order.
const ::Serialization::Generated::TypeTable& TimePeriodTypes();

}  // namespace Common
