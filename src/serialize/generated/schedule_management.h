#pragma once
// The trait lists of the 44 schedule-management types (times of day, calendars, alarms,
// conditions, the schedule and its capabilities). Only their names are registered: nothing here
// writes or reads them. Built before main and only read afterwards.
#include "serialize/generated/type_table.h"

namespace ScheduleManagement {

// The schedule-management types in registration order.
const ::Serialization::Generated::TypeTable& ScheduleManagementTypes();

}  // namespace ScheduleManagement
