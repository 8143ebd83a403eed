/*
 * Checks the XML form of InterfaceInfo and VersionInfo in both directions. SchemaPacket writes a
 * list as a request parameter and ReadSchema reads one as a reply parameter, while Entry spells
 * out the expected text of one element independently of the serializer. Packets written by hand
 * then show which values survive when a reply leaves something out. The last tests feed randomly
 * damaged packets to the reader and check the table that registers both types.
 */
#include "ipc/binding/calls/service_management_types.h"

#include "serialize/generated/fields.h"
#include "serialize/generated_test_util.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

namespace {
namespace ServiceManagementTypesTest {

using ::Serialization::MetaInfo;
using ServiceManagement::InterfaceInfo;
using ServiceManagement::VersionInfo;
using namespace GeneratedTest;

using Schema = std::vector<InterfaceInfo>;

// The "schema" parameter as a request writes it, with the serializer's context as it finds it.
std::string SchemaPacket(const Schema& schema, uint64_t* contextAfter) {
    // The context is taken inside the callback after the field is written, so it shows what
    // writing left behind. It is stored as a number so that a test can compare it with 0;
    // contextAfter must not be null.
    return XmlPacketTest::Packet([&](::Serialization::Serializer& s) {
        ::Serialization::Generated::WriteField(s, "schema", schema);
        *contextAfter = reinterpret_cast<uintptr_t>(s.GetContext());
    });
}

// The "schema" parameter as a reply is read: entered positionally; an error while reading it
// back is dropped.
void ReadSchema(const std::string& packet, Schema& schema) {
    // After an error, schema holds whatever had been read up to then. Only Common::Error is
    // caught, so another exception still fails the calling test.
    auto reader = XmlPacketTest::Reader(packet);
    try {
        ::Serialization::Generated::ReadField(
            *reader, MetaInfo("schema", 0, nullptr, nullptr, true), schema);
    } catch (const Common::Error&) {
    }
}

std::string Entry(uint32_t id, uint32_t version, uint32_t minVersion, uint32_t features) {
    return "<item version=\"5\"><ID>" + std::to_string(id) + "</ID><Version>" +
           std::to_string(version) + "</Version><MinVersion>" + std::to_string(minVersion) +
           "</MinVersion><Features>" + std::to_string(features) +
           "</Features><traits><trait name=\"Is\" type=\"StringValue\">"
           "ServiceManagement::InterfaceInfo</trait></traits></item>";
}

TEST(InterfaceInfo, SchemaGoldenPacket) {
    const Schema schema = {{221, 3, 1, 0}, {198, 4, 2, 0}, {271, 7, 7, 9}};
    // Starts at a value other than the expected 0, so the check below cannot pass unless
    // SchemaPacket has stored the context.
    uint64_t context = 99;
    const std::string packet = SchemaPacket(schema, &context);
    EXPECT_EQ(packet, XmlPacketTest::Wrap("<schema><vector>" + Entry(221, 3, 1, 0) +
                                          Entry(198, 4, 2, 0) + Entry(271, 7, 7, 9) +
                                          "</vector></schema>"));
    EXPECT_EQ(context, 0u);
    uint64_t ignored = 0;
    const std::string empty = SchemaPacket({}, &ignored);
    EXPECT_EQ(empty, XmlPacketTest::Wrap("<schema><vector></vector></schema>"));
    EXPECT_EQ(XmlPacketTest::XmllintComplaints({packet, empty}), "");

    // The entry already in the list must disappear: reading three entries over it gives three, not
    // four.
    Schema read = {{1, 1, 1, 1}};
    ReadSchema(packet, read);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[2].ID, 271u);
    EXPECT_EQ(read[2].Version, 7u);
    EXPECT_EQ(read[2].MinVersion, 7u);
    EXPECT_EQ(read[2].Features, 9u);
}

TEST(InterfaceInfo, ReadingKeepsWhatTheReplyLacks) {
    struct Case {
        const char* Name;
        std::string Body;
        // Flattened, four numbers to an entry, so a wrong number of entries shows up as well as a
        // wrong value: two entries make eight numbers.
        std::vector<uint32_t> Fields;  // ID, Version, MinVersion, Features of each entry
    };
    // In the third case reading ends at the element named "other", so neither its ID 3 nor the
    // later item with ID 4 arrives, and the entries with 1 and 2 remain.
    const Case cases[] = {
        {"no features",
         "<item><ID>221</ID><Version>3</Version><MinVersion>1</MinVersion></item>",
         {221, 3, 1, 0}},
        {"no min version",
         "<item><ID>221</ID><Version>3</Version><Features>4</Features></item>",
         {221, 3, 0, 4}},
        {"items stop at another name",
         "<item><ID>1</ID></item><item><ID>2</ID></item><other><ID>3</ID></other>"
         "<item><ID>4</ID></item>",
         {1, 0, 0, 0, 2, 0, 0, 0}},
        {"version 3 changes nothing", "<item version=\"3\"><ID>5</ID></item>", {5, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The nines reveal reuse of old entries. A field missing from an item must come out as 0,
        // as in 221, 3, 1, 0 for the item without Features, and not as 9.
        Schema read = {{9, 9, 9, 9}};
        ReadSchema(XmlPacketTest::Wrap("<schema><vector>" + c.Body + "</vector></schema>"), read);
        std::vector<uint32_t> fields;
        for (const InterfaceInfo& entry : read) {
            fields.insert(fields.end(),
                          {entry.ID, entry.Version, entry.MinVersion, entry.Features});
        }
        EXPECT_EQ(fields, c.Fields);
    }
    // The old list is dropped only if the vector element is present. An empty schema element
    // leaves the caller's single entry in place.
    Schema kept = {{9, 9, 9, 9}};
    ReadSchema(XmlPacketTest::Wrap("<schema></schema>"), kept);
    EXPECT_EQ(kept.size(), 1u);
}

TEST(VersionInfo, GoldenPacketAndMissingRevision) {
    const std::string packet = ValuePacket(VersionInfo{12, 0, 4711, 3});
    EXPECT_EQ(packet, ValueBody("<Major>12</Major><Minor>0</Minor><Build>4711</Build>"
                                "<Revision>3</Revision>"));
    EXPECT_EQ(XmlPacketTest::XmllintComplaints({packet}), "");

    // Here the fields are read straight into the caller's object, so the missing Revision keeps
    // its 77. Items of a list differ: they start from zero.
    VersionInfo read{1, 1, 1, 77};
    ReadPacket(ValueBody("<Major>12</Major><Minor>2</Minor><Build>4711</Build>"), read);
    EXPECT_EQ(read.Major, 12u);
    EXPECT_EQ(read.Minor, 2u);
    EXPECT_EQ(read.Build, 4711u);
    EXPECT_EQ(read.Revision, 77u);
}

TEST(ServiceManagementTypes, DamagedPacketsAreReadSafely) {
    TestSupport::ExpectAssertions();  // packets that no longer load are reported
    uint64_t context = 0;
    const std::string packet = SchemaPacket({{221, 3, 1, 0}, {198, 4, 2, 0}}, &context);
    // A fixed seed repeats the same random sequence in each run, so a failing round can be
    // reproduced.
    std::mt19937 random(116);
    for (int round = 0; round < 2000; ++round) {
        // Nothing is expected of the content, since damage may leave any part readable. A round
        // passes if reading returns, with or without a dropped error. The list is new each time,
        // so no round depends on the one before.
        Schema read;
        ReadSchema(Damage(packet, random), read);
    }
}

TEST(ServiceManagementTypes, Registered) {
    const auto& table = ServiceManagement::ServiceManagementTypes();
    // Stops the test before the indexed reads below if the table is not of the expected size.
    ASSERT_EQ(table.Size(), 2u);
    // Order counts: InterfaceInfo is entry 0 and VersionInfo entry 1. The first trait of each
    // holds the full type name, the same text that Entry expects in a packet.
    EXPECT_EQ(table.Traits(0), InterfaceInfo::GetTraits());
    EXPECT_STREQ(table.Traits(0)->front().Value, "ServiceManagement::InterfaceInfo");
    EXPECT_STREQ(table.Traits(1)->front().Value, "ServiceManagement::VersionInfo");
}

}  // namespace ServiceManagementTypesTest
}  // namespace
