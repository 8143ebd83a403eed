/*
 * Checks the type tables registered at start-up: that the registry lists them by group and that
 * each one holds the expected types. The test walks every registered table beside a row of
 * expected values, then compares one generated type's own traits with its table entry.
 */
#include "serialize/generated/type_table.h"

#include "serialize/generated/location_management.h"
#include "serialize/generated/schedule_management.h"
#include "serialize/generated/time_period.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {
namespace TypeTableTest {

using ::Serialization::Generated::TypeGroup;
using ::Serialization::Generated::TypeTable;

struct Expected {
    // Held by reference so that its address can be compared with the registered pointer.
    const TypeTable& Table;
    TypeGroup Group;
    size_t Size;
    const char* Prefix;  // every full name starts with it
    const char* First;
    const char* Last;
};

// After start-up every table holds its types in order, each with the one "Is" trait naming it,
// and the tables are listed by group whatever order their files were initialised in.
TEST(GeneratedTypeTables, RegisteredAtStartUp) {
    // Rows must stand in the registry's group order, because row i is checked against registered
    // table i.
    const Expected expected[] = {
        {LocationManagement::LocationManagementTypes(), TypeGroup::LocationManagement, 15,
         "LocationManagement::", "LocationManagement::AvailableSubscription",
         "LocationManagement::CreateLocationOutputParameters"},
        {ScheduleManagement::ScheduleManagementTypes(), TypeGroup::ScheduleManagement, 44,
         "ScheduleManagement::", "ScheduleManagement::TimeOfDay",
         "ScheduleManagement::Capabilities"},
        {Common::TimePeriodTypes(), TypeGroup::TimePeriod, 2, "Common::Time",
         "Common::TimePeriod", "Common::TimeInterval"},
    };
    const auto registered = ::Serialization::Generated::RegisteredTypeTables();
    // Fatal, as the loop indexes registered by row.
    ASSERT_EQ(registered.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.Prefix);
        EXPECT_EQ(registered[i], &e.Table);
        EXPECT_EQ(e.Table.Group(), e.Group);
        ASSERT_EQ(e.Table.Size(), e.Size);
        std::set<std::string> names;
        for (size_t t = 0; t < e.Table.Size(); ++t) {
            const auto& traits = e.Table.Traits(t);
            ASSERT_TRUE(traits);
            ASSERT_EQ(traits->size(), 1u);
            EXPECT_STREQ(traits->front().Name, "Is");
            EXPECT_STREQ(traits->front().Type, "StringValue");
            const std::string name = traits->front().Value;
            // Searching backwards from position 0 can match only at the start, so 0 means the name
            // has the prefix. Common::Time covers both TimePeriod and TimeInterval.
            EXPECT_EQ(name.rfind(e.Prefix, 0), 0u) << name;
            names.insert(name);
        }
        EXPECT_EQ(names.size(), e.Size);  // no type twice
        EXPECT_STREQ(e.Table.Traits(0)->front().Value, e.First);
        EXPECT_STREQ(e.Table.Traits(e.Size - 1)->front().Value, e.Last);
    }
    // Compares pointers, so the type must share entry 4 of its table, not hold an equal copy. A
    // type inserted earlier in the table shifts this index.
    EXPECT_EQ(LocationManagement::RemovableLocationSettings::GetTraits(),
              LocationManagement::LocationManagementTypes().Traits(4));
    EXPECT_STREQ(LocationManagement::RemovableLocationSettings::GetTraits()->front().Value,
                 "LocationManagement::RemovableLocationSettings");
}

}  // namespace TypeTableTest
}  // namespace
