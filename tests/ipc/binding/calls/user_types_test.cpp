/*
 * Checks how Core::User and Core::AccessControlList are written to packets and read back, and how
 * the list answers its allow questions. The sample functions build a value, ValuePacket writes it,
 * and ValueBody wraps hand-written field text in the same envelope, so that the two can be
 * compared or a partial body can be read. ReadPacket fills an object that already exists; several
 * tests therefore set fields beforehand and tell a kept value from a read one. The remaining tests
 * read through the POR backend, read damaged packets and look at the registration table.
 */
#include "ipc/binding/calls/user_types.h"

#include "por/unit/in_memory_unit.h"
#include "serialize/por_deserializer.h"
#include "serialize/por_serializer.h"
#include "serialize/generated_test_util.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

namespace {
namespace UserTypesTest {

using ::Serialization::MetaInfo;
using namespace GeneratedTest;

// A text that does not parse is reported with EXPECT, as ASSERT needs a function returning void.
// The test then goes on with the GUID, which starts zeroed.
Common::Guid MakeGuid(const char* text) {
    Common::Guid guid{};
    EXPECT_TRUE(Common::TextToGuid(guid, text)) << text;
    return guid;
}

// HasAdminPrivileges stays unset here, which the first golden packet shows as is_null 1. Tests
// that need a value assign it afterwards.
Core::User SampleUser() {
    Core::User user;
    user.Name = u"svc admin";
    user.UID = u"S-1-5-21-1";
    user.ProfileID = MakeGuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    return user;
}

TEST(CoreUser, GoldenPackets) {
    Core::User user = SampleUser();
    const std::string nullFlag = ValuePacket(user);
    EXPECT_EQ(nullFlag, ValueBody("<Name>svc admin</Name><UID>S-1-5-21-1</UID>"
                                  "<HasAdminPrivileges><optional_type><is_null>1</is_null>"
                                  "</optional_type></HasAdminPrivileges>"
                                  "<ProfileID>0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9</ProfileID>"));
    // Only the flag changes between the two packets. An optional that holds something is written
    // with is_null 0 and a value node, true being 1; the unset one above has no value node at all.
    user.HasAdminPrivileges = Common::Optional<bool>(true);
    const std::string admin = ValuePacket(user);
    EXPECT_EQ(admin, ValueBody("<Name>svc admin</Name><UID>S-1-5-21-1</UID>"
                               "<HasAdminPrivileges><optional_type><is_null>0</is_null>"
                               "<value>1</value></optional_type></HasAdminPrivileges>"
                               "<ProfileID>0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9</ProfileID>"));
    EXPECT_EQ(XmlPacketTest::XmllintComplaints({nullFlag, admin}), "");

    // The second packet is the one read, since user has held true since the assignment above and
    // the first packet would no longer match it.
    Core::User read;
    ReadPacket(admin, read);
    EXPECT_EQ(read.Name, user.Name);
    EXPECT_EQ(read.UID, user.UID);
    EXPECT_EQ(read.HasAdminPrivileges, user.HasAdminPrivileges);
    EXPECT_EQ(read.ProfileID, user.ProfileID);
}

TEST(CoreUser, ReadingKeepsWhatTheReplyLacks) {
    const Common::Guid profile = MakeGuid("11111111-2222-3333-4444-555555555555");
    const std::string guid = "<ProfileID>11111111-2222-3333-4444-555555555555</ProfileID>";
    struct Case {
        const char* Name;
        std::string Body;
        Common::String UID;
        // Three outcomes are told apart: true was read from the body, an empty optional comes from
        // a flag marked not null that lacks its value, and false is the preset left alone.
        Common::Optional<bool> Flag;
        // False only for the body without a ProfileID node, where the field must not equal the
        // GUID used in the other bodies.
        bool ProfileRead;
    };
    // The preset is false and not empty, so that a kept flag differs from one that was reset to
    // empty.
    const Common::Optional<bool> wasFalse(false);
    const Case cases[] = {
        {"no uid", "<Name>n</Name><HasAdminPrivileges><optional_type><is_null>0</is_null>"
                   "<value>1</value></optional_type></HasAdminPrivileges>" + guid,
         u"old", Common::Optional<bool>(true), true},
        {"not null without value", "<Name>n</Name><UID>u</UID><HasAdminPrivileges>"
                                   "<optional_type><is_null>0</is_null></optional_type>"
                                   "</HasAdminPrivileges>" + guid,
         u"u", Common::Optional<bool>(), true},
        {"flag node without its form", "<Name>n</Name><UID>u</UID><HasAdminPrivileges>"
                                       "</HasAdminPrivileges>" + guid,
         u"u", wasFalse, true},
        {"no flag, no profile", "<Name>n</Name><UID>u</UID>", u"u", wasFalse, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new object for each case keeps one body's values from showing up in the next.
        Core::User read;
        read.UID = u"old";
        read.HasAdminPrivileges = wasFalse;
        ReadPacket(ValueBody(c.Body), read);
        EXPECT_EQ(read.Name, u"n");
        EXPECT_EQ(read.UID, c.UID);
        EXPECT_EQ(read.HasAdminPrivileges, c.Flag);
        EXPECT_EQ(read.ProfileID == profile, c.ProfileRead);
    }
}

// AllowCommands is not set, and the golden packet shows its default as 0. The elements stand in
// another order than the packet's, so the expected text also proves the ordering.
Core::AccessControlList SampleList() {
    Core::AccessControlList acl;
    acl.AllowMethodCalls = true;
    acl.MethodExclusions = {{"ServiceCallsManager", "GetAcl"},
                            {"servicecallsmanager", "A"},
                            {"Service", "Z"},
                            {"ServiceCallsManager", "Get"}};
    // The last two GUIDs first differ at 80 against 7F. Compared as unsigned bytes, 7F comes
    // first; as signed ones, 80 would be -128 and would wrongly lead.
    acl.CommandExclusions = {MakeGuid("00000002-0000-0000-0000-000000000000"),
                             MakeGuid("00000001-FFFF-FFFF-80FF-FFFFFFFFFFFF"),
                             MakeGuid("00000001-FFFF-FFFF-7FFF-FFFFFFFFFFFF")};
    return acl;
}

// Sets are written in byte-wise order: upper case before lower case, a prefix before the longer
// text, GUIDs by their first field, then by each later byte as an unsigned value.
TEST(AccessControlList, GoldenPacket) {
    const std::string packet = ValuePacket(SampleList());
    EXPECT_EQ(packet,
              ValueBody("<AllowMethodCalls>1</AllowMethodCalls><MethodExclusions><set>"
                        "<item><first>Service</first><second>Z</second></item>"
                        "<item><first>ServiceCallsManager</first><second>Get</second></item>"
                        "<item><first>ServiceCallsManager</first><second>GetAcl</second></item>"
                        "<item><first>servicecallsmanager</first><second>A</second></item>"
                        "</set></MethodExclusions><AllowCommands>0</AllowCommands>"
                        "<CommandExclusions><set>"
                        "<item>00000001-FFFF-FFFF-7FFF-FFFFFFFFFFFF</item>"
                        "<item>00000001-FFFF-FFFF-80FF-FFFFFFFFFFFF</item>"
                        "<item>00000002-0000-0000-0000-000000000000</item>"
                        "</set></CommandExclusions>"));
    EXPECT_EQ(XmlPacketTest::XmllintComplaints({packet}), "");

    Core::AccessControlList read;
    ReadPacket(packet, read);
    EXPECT_TRUE(read.AllowMethodCalls);
    EXPECT_FALSE(read.AllowCommands);
    EXPECT_EQ(read.MethodExclusions, SampleList().MethodExclusions);
    EXPECT_EQ(read.CommandExclusions, SampleList().CommandExclusions);
}

TEST(AccessControlList, Lookups) {
    const Common::Guid excluded = MakeGuid("00000001-FFFF-FFFF-7FFF-FFFFFFFFFFFF");
    // Differs from the excluded GUID in the last byte only, FE against FF, so a lookup that
    // compared just a part of it would fail here.
    const Common::Guid other = MakeGuid("00000001-FFFF-FFFF-7FFF-FFFFFFFFFFFE");
    Core::AccessControlList acl;
    // A list as constructed has no exclusions and refuses both methods and commands.
    EXPECT_FALSE(acl.IsMethodAllowed("ServiceCallsManager", "GetAcl"));
    EXPECT_FALSE(acl.IsCommandAllowed(other));

    acl = SampleList();
    struct Case {
        const char* Interface;
        const char* Method;
        // The answer expected while AllowMethodCalls is true. An exclusion reverses the general
        // rule, so with the flag false the opposite is expected: the excluded GetAcl is refused
        // under true and allowed under false.
        bool AllowedWhenCallsAllowed;
    };
    // The allowed rows are near misses: each name in another case, and "GetAc", which is a prefix
    // of the excluded "GetAcl" and longer than the excluded "Get". Names must match exactly.
    const Case cases[] = {
        {"ServiceCallsManager", "GetAcl", false},
        {"servicecallsmanager", "GetAcl", true},
        {"ServiceCallsManager", "getacl", true},
        {"ServiceCallsManager", "GetAc", true},
        {"Service", "Z", false},
    };
    for (const bool allow : {true, false}) {
        acl.AllowMethodCalls = allow;
        for (const Case& c : cases) {
            EXPECT_EQ(acl.IsMethodAllowed(c.Interface, c.Method),
                      allow ? c.AllowedWhenCallsAllowed : !c.AllowedWhenCallsAllowed)
                << c.Interface << "." << c.Method << " allow=" << allow;
        }
    }
    acl.AllowCommands = false;
    EXPECT_TRUE(acl.IsCommandAllowed(excluded));
    EXPECT_FALSE(acl.IsCommandAllowed(other));
    acl.AllowCommands = true;
    EXPECT_FALSE(acl.IsCommandAllowed(excluded));
    EXPECT_TRUE(acl.IsCommandAllowed(other));
}

TEST(AccessControlList, ReadingSets) {
    const std::string a = "<item>00000001-0000-0000-0000-000000000000</item>";
    const std::string b = "<item>00000002-0000-0000-0000-000000000000</item>";
    struct Case {
        const char* Name;
        std::string Body;
        // Expected sizes after reading. The sets start with one method pair and three commands, so
        // 1 and 3 stand for sets that were kept, unless the body gives that set itself.
        size_t Methods;
        size_t Commands;
    };
    // In the first row a, b, a leaves two elements. In the second, the pair without a second node
    // discards the good pair before it too. In the last, reading ends at the guid node, so b
    // behind it is not reached and one element remains.
    const Case cases[] = {
        {"a guid given twice is one element",
         "<CommandExclusions><set>" + a + b + a + "</set></CommandExclusions>", 1, 2},
        {"one unreadable pair empties the set",
         "<MethodExclusions><set><item><first>I</first><second>M</second></item>"
         "<item><first>J</first></item></set></MethodExclusions><CommandExclusions><set>" +
             a + "</set></CommandExclusions>",
         0, 1},
        {"missing nodes keep the sets", "<AllowCommands>1</AllowCommands>", 1, 3},
        {"a set node missing keeps the set", "<MethodExclusions></MethodExclusions>", 1, 3},
        {"items stop at another name",
         "<CommandExclusions><set>" + a + "<guid>00000002-0000-0000-0000-000000000000</guid>" + b +
             "</set></CommandExclusions>",
         1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Core::AccessControlList read;
        read.MethodExclusions = {{"Old", "Method"}};
        read.CommandExclusions = {MakeGuid("00000009-0000-0000-0000-000000000000"),
                                  MakeGuid("0000000A-0000-0000-0000-000000000000"),
                                  MakeGuid("0000000B-0000-0000-0000-000000000000")};
        ReadPacket(ValueBody(c.Body), read);
        EXPECT_EQ(read.MethodExclusions.size(), c.Methods);
        EXPECT_EQ(read.CommandExclusions.size(), c.Commands);
    }
}

// The POR backend reads values by kind, so a command item of another kind cannot be read: the
// whole set reads as empty and the next field is still read.
TEST(AccessControlList, UnreadableCommandEmptiesTheSet) {
    Por::Construction::UnitPtr unit;
    auto& factory = Por::Construction::InMemoryUnitFactory::Instance();
    {
        // The writer and its scopes live in this block. They end in reverse order, set, field,
        // root and then the writer, before the unit is looked at.
        auto writer = Por::Serialization::CreateSerializer(factory, unit);
        ::Serialization::MetaScope root(*writer, MetaInfo("Root"));
        writer->Write(MetaInfo("AllowMethodCalls"), true);
        ::Serialization::MetaScope field(*writer, MetaInfo("CommandExclusions"));
        ::Serialization::MetaScope set(*writer, MetaInfo("set"));
        writer->Write(MetaInfo("item"), MakeGuid("00000001-0000-0000-0000-000000000000"));
        // A string among GUID items is the element of another kind. The good item before it must
        // not survive either.
        writer->Write(MetaInfo("item"), Common::String(u"not a guid"));
    }
    ASSERT_TRUE(unit);
    // The reader gets a plain pointer while unit keeps the ownership. Being declared earlier, unit
    // is destroyed after the reader.
    auto reader = Por::Serialization::CreateDeserializer(unit.get(), 0, factory);
    Core::AccessControlList read;
    // With one element set beforehand, an empty set at the end shows that it was replaced and not
    // merely left alone.
    read.CommandExclusions = {MakeGuid("00000009-0000-0000-0000-000000000000")};
    {
        ::Serialization::ReadMetaScope root(*reader, MetaInfo("Root"));
        ReadValue(*reader, read);
    }
    EXPECT_TRUE(read.AllowMethodCalls);
    EXPECT_TRUE(read.CommandExclusions.empty());
}

TEST(UserTypes, DamagedPacketsAreReadSafely) {
    TestSupport::ExpectAssertions();  // packets that no longer load are reported
    Core::User user = SampleUser();
    user.HasAdminPrivileges = Common::Optional<bool>(true);
    const std::string packets[] = {ValuePacket(user), ValuePacket(SampleList())};
    // The fixed seed starts the generator the same way on every run, so a failing round can be met
    // again.
    std::mt19937 random(114);
    for (int round = 0; round < 2000; ++round) {
        Core::User readUser;
        Core::AccessControlList readList;
        // Odd rounds damage the user packet and even ones the list, 1000 each. A Common::Error is
        // an accepted outcome, as is a read that succeeds; another exception fails the test.
        try {
            if (round % 2)
                ReadPacket(Damage(packets[0], random), readUser);
            else
                ReadPacket(Damage(packets[1], random), readList);
        } catch (const Common::Error&) {
        }
    }
}

TEST(UserTypes, Registered) {
    const auto& table = Core::UserTypes();
    // ASSERT stops the test here on another size, before the entries 0 and 1 are indexed.
    ASSERT_EQ(table.Size(), 2u);
    EXPECT_STREQ(table.Traits(0)->front().Value, "Core::User");
    EXPECT_STREQ(table.Traits(1)->front().Value, "Core::AccessControlList");
}

}  // namespace UserTypesTest
}  // namespace
