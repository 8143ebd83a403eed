/*
 * Registers the names of the schedule types in one function-local table and hands out a reference
 * to it. The table is constructed by whichever comes first: the namespace-scope reference below,
 * or a call to ScheduleManagementTypes() from another source file's static initialiser. Either way
 * the constructor runs once, so the group enters the process-wide list a single time.
 */
#include "serialize/generated/schedule_management.h"

namespace ScheduleManagement {
namespace {

// A name's position is its index for Traits(): TimeOfDay is 0, Schedule is 42 and Capabilities is
// 43, while 44 is out of range and makes the vector's at() throw. Inserting a name in the middle
// shifts the index of those behind it. The constructor stores the pointers without copying the
// text, which is why the names are literals.
const ::Serialization::Generated::TypeTable& Table() {
    static const ::Serialization::Generated::TypeTable table(
        ::Serialization::Generated::TypeGroup::ScheduleManagement,
        {"ScheduleManagement::TimeOfDay",
         "ScheduleManagement::Date",
         "ScheduleManagement::RepeatDuringDay",
         "ScheduleManagement::DailyCalendar",
         "ScheduleManagement::WeeklyCalendar",
         "ScheduleManagement::MonthlyDate",
         "ScheduleManagement::MonthlyDayOfWeek",
         "ScheduleManagement::MonthlyPeriodicDatePeriodic",
         "ScheduleManagement::MonthlyPeriodicDateMask",
         "ScheduleManagement::MonthlyPeriodicDayOfWeek",
         "ScheduleManagement::MonthlyMaskDatePeriodic",
         "ScheduleManagement::LogonAlarm",
         "ScheduleManagement::LogoffAlarm",
         "ScheduleManagement::TimeDistributionParameters",
         "ScheduleManagement::TimeAlarm",
         "ScheduleManagement::StartupAlarm",
         "ScheduleManagement::ShutdownAlarm",
         "ScheduleManagement::RebootAlarm",
         "ScheduleManagement::PowerOffAlarm",
         "ScheduleManagement::SpaceChangeAlarm",
         "ScheduleManagement::TimeSinceTaskFinishedAlarm",
         "ScheduleManagement::TimeSinceLastPolicyBackupAlarm",
         "ScheduleManagement::OnceAlarm",
         "ScheduleManagement::DeviceChangedAlarm",
         "ScheduleManagement::ApplicationInstallAlarm",
         "ScheduleManagement::EventLogMessageAlarm",
         "ScheduleManagement::CustomAlarm",
         "ScheduleManagement::OnceADayCondition",
         "ScheduleManagement::AllUsersIdleCondition",
         "ScheduleManagement::DestinationAvailableCondition",
         "ScheduleManagement::TimeIntervalCondition",
         "ScheduleManagement::AllLoggedOffCondition",
         "ScheduleManagement::TimeSinceLastPolicyBackupCondition",
         "ScheduleManagement::OnceInLifeCondition",
         "ScheduleManagement::PowerCablePluggedInCondition",
         "ScheduleManagement::NotOnMeteredConnectionCondition",
         "ScheduleManagement::NotOnBannedWiFiCondition",
         "ScheduleManagement::OnAllowedWiFiCondition",
         "ScheduleManagement::BatteryLevelEnoughCondition",
         "ScheduleManagement::DevicePresentCondition",
         "ScheduleManagement::OnlineCondition",
         "ScheduleManagement::IPRangesMatchedCondition",
         "ScheduleManagement::Schedule",
         "ScheduleManagement::Capabilities"});
    return table;
}

// Registered before main, whoever asks first.
const ::Serialization::Generated::TypeTable& ScheduleTypesAtStartUp = Table();

}  // namespace

// Goes through Table() instead of the namespace-scope reference, because a caller in another
// file's initialiser may run before that reference is bound.
const ::Serialization::Generated::TypeTable& ScheduleManagementTypes() { return Table(); }

}  // namespace ScheduleManagement
