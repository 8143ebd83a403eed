/*
 * Pins down how an instance type number, its string parameters and a bootable flag become a
 * resource type number. One test runs a table through GetResourceType, where a combination with no
 * match yields 0. The other calls FormatResourceTypeFromSubtype directly, where a bad type or
 * subtype throws an error whose code and text are both checked. The same input can therefore
 * appear in both: type 4 with an empty subtype gives 0 in the first and an exception in the
 * second.
 */
#include "migration/export/resource_types.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using GroupManagement::FormatResourceTypeFromSubtype;
using GroupManagement::GetResourceType;

struct ResourceTypeCase {
    const char* Name;
    uint32_t Type;
    // A vector of pairs can hold the same key twice, which the repeated "Type" row needs: kvm
    // before xen must give 31, the kvm result.
    std::vector<std::pair<Common::String, Common::String>> Parameters;  // in insertion order
    // Changes the result for type 1 alone among these rows, from 1 to 44; type 4 stays 10 with it
    // set.
    bool Bootable;
    uint32_t Expected;
};

InstanceParametersMap MakeResourceParameters(const ResourceTypeCase& c) {
    InstanceParametersMap map;
    for (const auto& entry : c.Parameters)
        map.emplace(entry.first, entry.second);
    return map;
}

TEST(ResourceTypesTest, TypesParametersAndFlagsGiveTheirResourceTypes) {
    // A missing "Type" differs from an empty one: type 4 gives 10 without it but 0 with u"". Flags
    // match by exact text, so a replica value of "1" turns xen into 57 while "true" leaves it at
    // 30, and "01" does not mark a system database.
    const ResourceTypeCase cases[] = {
        {"machine", 1, {}, false, 1},
        {"bootable machine", 1, {}, true, 44},
        {"bootable flag ignored elsewhere", 4, {}, true, 10},
        {"virtual machine by default subtype", 4, {}, false, 10},
        {"virtual machine by subtype", 4, {{u"Type", u"mshyperv"}}, false, 17},
        {"replica wins over subtype", 4, {{u"Type", u"xen"}, {u"IsHypervisorReplica", u"1"}}, false, 57},
        {"replica flag other text", 4, {{u"Type", u"xen"}, {u"IsHypervisorReplica", u"true"}}, false, 30},
        {"replica flag only for virtual machines", 5, {{u"IsHypervisorReplica", u"1"}}, false, 13},
        {"virtual engine has no default row", 30, {}, false, 0},
        {"virtual engine by subtype", 30, {{u"Type", u"ovirt"}}, false, 99},
        {"nas device default", 31, {}, false, 130},
        {"nas device unknown subtype", 31, {{u"Type", u"qnap"}}, false, 0},
        {"mailbox online", 24, {{u"ExchangeServerVersion", u"Online"}}, false, 43},
        {"mailbox case-sensitive", 24, {{u"ExchangeServerVersion", u"online"}}, false, 42},
        {"mailbox without version", 24, {}, false, 42},
        {"system database", 20, {{u"SqlServerDatabaseIsSystem", u"1"}}, false, 45},
        {"system database other text", 20, {{u"SqlServerDatabaseIsSystem", u"01"}}, false, 36},
        {"database", 20, {}, false, 36},
        {"exchange", 6, {}, false, 39},
        {"mssql server", 14, {}, false, 33},
        {"mssql instance", 19, {}, false, 38},
        {"database folder", 21, {}, false, 37},
        {"exchange database", 22, {}, false, 40},
        {"storage group", 23, {}, false, 41},
        {"aag group", 25, {}, false, 35},
        {"aag database", 26, {}, false, 34},
        {"type 2", 2, {}, false, 0},
        {"type 3", 3, {}, false, 0},
        {"type 18", 18, {}, false, 0},
        {"type 32", 32, {}, false, 0},
        {"type 0", 0, {}, false, 0},
        {"largest type", 0xFFFFFFFF, {}, false, 0},
        {"first of repeated subtypes", 4, {{u"Type", u"kvm"}, {u"Type", u"xen"}}, false, 31},
        {"empty subtype", 4, {{u"Type", u""}}, false, 0},
        {"empty subtype host", 5, {{u"Type", u""}}, false, 0},
        {"subtype with a full stop", 4, {{u"Type", u"vmwesx.x"}}, false, 0},
        {"folder", 16, {}, false, 9},
        {"template with hci", 27, {{u"Type", u"hci"}}, false, 61},
        {"project without subtype", 28, {}, false, 0},
    };
    for (const ResourceTypeCase& c : cases) {
        // All rows share one assertion, so the name is what identifies the failing row.
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(static_cast<uint32_t>(GetResourceType(c.Type, MakeResourceParameters(c), c.Bootable)),
                  c.Expected);
    }
}

TEST(ResourceTypesTest, SubtypeFormattingFailsWithItsMessages) {
    struct Case {
        uint32_t Type;
        Common::String Subtype;
        // Compared in full. The type is printed as a signed number, so 0xFFFFFFFF appears as -1.
        std::string Message;
    } cases[] = {
        {3, u"vmwesx", "Invalid Instance type 3"},
        {0xFFFFFFFF, u"vmwesx", "Invalid Instance type -1"},
        {30, u"vmwesx", "Invalid Resource type name virtual_engine.vmwesx"},
        {4, u"", "Invalid Resource type name virtual_machine."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        try {
            FormatResourceTypeFromSubtype(c.Type, {}, c.Subtype);
            // Reached only when the call returns normally; without it, a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), GroupManagement::ErrorInvalidResourceTypeName);
            EXPECT_EQ(Common::ToUtf8(error.GetMessage()), c.Message);
        }
    }
    // The success path: a known pair returns its number instead of throwing.
    EXPECT_EQ(static_cast<uint32_t>(FormatResourceTypeFromSubtype(12, {}, u"nutanix")), 186u);
}

}  // namespace
