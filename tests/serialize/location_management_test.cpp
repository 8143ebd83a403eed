/*
 * Checks that RemovableLocationSettings keeps its fields in two forms: the XML packet, where each
 * field is a node of its own, and the unit tree written from such a packet. ValuePacket and
 * ReadPacket put the generated WriteValue and ReadValue inside a "value" node, while
 * StoredPacketToUnitText reads a "SerializedObject" node and writes the structure again through
 * the unit serializer. Expected texts are compared whole, so node names, field order and container
 * wrapping count. The last two tests turn to packets that lack nodes or were damaged at random.
 */
#include "serialize/generated/location_management.h"

#include "por/unit/in_memory_unit.h"
#include "por/utilities/unit_printer.h"
#include "serialize/por_serializer.h"
#include "generated_test_util.h"

#include <gtest/gtest.h>

namespace {
namespace LocationManagementTest {

using ::Serialization::MetaInfo;
using LocationManagement::RemovableLocationSettings;
using namespace GeneratedTest;

// What the migration tool does with the settings a location object stores: read them from the
// packet's "SerializedObject" node and write them as a unit under "Root".
std::string StoredPacketToUnitText(const std::string& packet) {
    RemovableLocationSettings settings;
    {
        // The node scope is declared after the reader it refers to, so it is destroyed first;
        // settings lives outside the block because the writer needs it afterwards.
        auto reader = XmlPacketTest::Reader(packet);
        ::Serialization::ReadMetaScope node(*reader, MetaInfo("SerializedObject"));
        ReadValue(*reader, settings);
    }
    Por::Construction::UnitPtr unit;
    auto writer = Por::Serialization::CreateSerializer(
        Por::Construction::InMemoryUnitFactory::Instance(), unit);
    {
        ::Serialization::MetaScope root(
            *writer, MetaInfo("Root", RemovableLocationSettings::Version,
                              RemovableLocationSettings::GetTraits()));
        WriteValue(*writer, settings);
    }
    // The writer fills unit through the reference it was given, so the text is taken only after
    // the root scope has closed.
    return unit ? Common::ToUtf8(Por::Util::UnitToString(*unit)) : "<no unit>";
}

// Each field differs from what a default structure holds (0 and empty texts), so a field lost on
// the way shows up in the golden text.
RemovableLocationSettings Sample() {
    RemovableLocationSettings settings;
    settings.Behavior = 3;
    settings.AssignedDrives = {u"E:", u"F:\\"};
    settings.MediaPoolID = u"pool-1";
    settings.LibraryID = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    return settings;
}

TEST(RemovableLocationSettings, GoldenPacket) {
    const std::string packet = ValuePacket(Sample());
    EXPECT_EQ(packet, ValueBody("<Behavior>3</Behavior>"
                                "<AssignedDrives><vector><item>E:</item><item>F:\\</item>"
                                "</vector></AssignedDrives>"
                                "<MediaPoolID>pool-1</MediaPoolID>"
                                "<LibraryID>{6B29FC40-CA47-1067-B31D-00DD010662DA}</LibraryID>"));
    // A default structure still writes its four nodes, and the empty list keeps its inner vector
    // node.
    const std::string none = ValuePacket(RemovableLocationSettings());
    EXPECT_EQ(none, ValueBody("<Behavior>0</Behavior><AssignedDrives><vector></vector>"
                              "</AssignedDrives><MediaPoolID></MediaPoolID><LibraryID></LibraryID>"));
    EXPECT_EQ(XmlPacketTest::XmllintComplaints({packet, none}), "");

    // The preset drive shows that an empty vector node empties the list instead of adding nothing
    // to it.
    RemovableLocationSettings read;
    read.AssignedDrives = {u"old"};
    ReadPacket(none, read);
    EXPECT_TRUE(read.AssignedDrives.empty());
}

TEST(RemovableLocationSettings, StoredPacketBecomesUnit) {
    const std::string stored = XmlPacketTest::Wrap(
        "<SerializedObject version=\"12\"><Behavior>2</Behavior><AssignedDrives><vector>"
        "<item>E:</item><item>G:</item></vector></AssignedDrives><MediaPoolID>pool</MediaPoolID>"
        "<LibraryID>lib</LibraryID></SerializedObject>");
    // The properties come out in name order, not in the order of the packet. The 12 is the Version
    // constant given to Root; the version attribute of the packet is not passed on to the writer.
    EXPECT_EQ(StoredPacketToUnitText(stored),
              " Root (Composite)\n"
              "   [Is (Common::String) = LocationManagement::RemovableLocationSettings]\n"
              "   [Version (y) = 12]\n"
              "   AssignedDrives (Array)\n"
              "     [IsContainer (Common::String) = vector]\n"
              "     0 (Common::String) = E:\n"
              "     1 (Common::String) = G:\n"
              "   Behavior (j) = 2\n"
              "   LibraryID (Common::String) = lib\n"
              "   MediaPoolID (Common::String) = pool\n");
}

// Tolerant reading of stored packets: each field on its own.
TEST(RemovableLocationSettings, ReadingKeepsWhatThePacketLacks) {
    struct Case {
        const char* Name;
        std::string Body;
        uint32_t Behavior;
        std::vector<Common::String> Drives;
        Common::String MediaPool;
        Common::String Library;
    };
    const std::vector<Common::String> old = {u"old"};
    // Presets of 9 and "old" separate a missing node from an empty one. In the second case the
    // list becomes E: and F:, the item after the foreign node is dropped, and MediaPoolID behind
    // the list is still read.
    const Case cases[] = {
        {"no media pool",
         "<Behavior>1</Behavior><AssignedDrives><vector><item>E:</item></vector>"
         "</AssignedDrives><LibraryID>lib</LibraryID>",
         1, {u"E:"}, u"", u"lib"},
        {"drives stop at the first other node",
         "<AssignedDrives><vector><item>E:</item><item>F:</item><drive>G:</drive><item>H:</item>"
         "</vector></AssignedDrives><MediaPoolID>p</MediaPoolID>",
         9, {u"E:", u"F:"}, u"p", u""},
        {"no vector node keeps the drives", "<AssignedDrives></AssignedDrives><LibraryID>l</LibraryID>",
         9, old, u"", u"l"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RemovableLocationSettings read;
        read.Behavior = 9;
        read.AssignedDrives = old;
        ReadPacket(ValueBody(c.Body), read);
        EXPECT_EQ(read.Behavior, c.Behavior);
        EXPECT_EQ(read.AssignedDrives, c.Drives);
        EXPECT_EQ(read.MediaPoolID, c.MediaPool);
        EXPECT_EQ(read.LibraryID, c.Library);
    }
}

TEST(RemovableLocationSettings, DamagedPacketsAreReadSafely) {
    TestSupport::ExpectAssertions();  // packets that no longer load are reported
    const std::string packet = ValuePacket(Sample());
    // The fixed seed repeats the same 2000 damaged packets in each run, so a failure can be
    // reproduced.
    std::mt19937 random(54);
    for (int round = 0; round < 2000; ++round) {
        RemovableLocationSettings read;
        // Common::Error is the one accepted refusal; an exception of another type fails the test.
        // What was read is not compared, since some damage still leaves a loadable packet.
        try {
            ReadPacket(Damage(packet, random), read);
        } catch (const Common::Error&) {
        }
    }
}

}  // namespace LocationManagementTest
}  // namespace
