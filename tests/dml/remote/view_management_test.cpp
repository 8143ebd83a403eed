/*
 * Compares the packets written for the view-management structures with hand-built expected text,
 * then reads packets back into structures that often hold old values, so that a value kept and a
 * value read can be told apart. The expected text comes from small helpers: UnitBody runs a unit
 * through the real unit writer and Body strips the envelope, so no blob has to be spelled out,
 * while Traits and NullUnit supply the fixed nodes. The tests run from type registration through
 * exact output and tolerant reading to a trip through units, and end with randomly damaged
 * packets.
 */
#include "dml/remote/view_management.h"

#include "por/unit/in_memory_unit.h"
#include "por/unit/unit_blob.h"
#include "por/utilities/unit_equality.h"
#include "serialize/generated/location_management.h"
#include "serialize/generated/schedule_management.h"
#include "serialize/generated/time_period.h"
#include "serialize/generated_test_util.h"
#include "serialize/por_deserializer.h"
#include "serialize/por_serializer.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

namespace {
namespace ViewManagementTest {

using ::Serialization::MetaInfo;
using ::Serialization::Serializer;
using namespace Dml::ViewManagement;
using namespace GeneratedTest;
using XmlPacketTest::XmllintComplaints;

// Small distinct numbers serve as unit contents, so a swapped field or a lost element shows as a
// wrong number.
UnitPtr Number(uint32_t value) {
    return UnitPtr(Por::Construction::InMemoryUnitFactory::Instance().CreateUInt32(value));
}

// A null unit gives false instead of being dereferenced, so a lost unit fails the check and does
// not crash it. The comparison is by content, since Number makes a new unit for each call.
bool Holds(const UnitPtr& unit, uint32_t value) {
    return unit && Por::Util::UnitsEqual(*unit, *Number(value));
}

// The inner text of a packet: what lies between <XML_SERIALIZER> and its end tag.
std::string Body(const std::string& packet) {
    // The cut goes by length alone and compares nothing: the packet must really begin with the
    // byte order mark and this tag and end with the closing tag, or the wrong characters are cut
    // away.
    const std::string start = XmlPacketTest::Bom + "<XML_SERIALIZER>";
    const std::string end = "</XML_SERIALIZER>";
    return packet.substr(start.size(), packet.size() - start.size() - end.size());
}

// A unit as the unit transport writes it into a node.
std::string UnitBody(const UnitPtr& unit) {
    // The unit is written straight under the root of a packet of its own, so what Body leaves can
    // be set into any node that holds a unit, such as <Key>, <Pattern> or an <item> of a topic's
    // content.
    return Body(XmlPacketTest::Packet(
        [&](Serializer& s) { Por::Serialization::SerializeConstUnit(s, unit); }));
}

// In the expected packets this node stands last inside a nested structure, after its fields. Nodes
// that hold a bare unit, such as <Pattern>, have none.
std::string Traits(const char* type) {
    return std::string("<traits><trait name=\"Is\" type=\"StringValue\">") + type +
           "</trait></traits>";
}

// A null is written as this flag alone, with no value node after it. That differs from a node that
// is absent: reading this text sets a pointer to null, while an absent node leaves the old value.
const std::string NullUnit = "<is_empty>1</is_empty>";

// A unit that says it holds a blob, with the blob cut short.
std::string CorruptUnitBody() {
    // Only the last byte is dropped, and before the blob is encoded into the packet. The XML
    // around it therefore stays well formed, and the failure comes from reading the unit out of
    // its blob.
    std::vector<uint8_t> blob;
    Por::Util::WriteUnitBlob(*Number(6), blob);
    blob.resize(blob.size() - 1);
    // The two nodes are written by hand because the unit writer takes a unit and not a blob. With
    // is_empty false the reader cannot take the item for a written null.
    return Body(XmlPacketTest::Packet([&](Serializer& s) {
        s.Write(MetaInfo("is_empty"), false);
        s.Write(MetaInfo("value"), blob);
    }));
}

// After start-up the view-management table comes first, then the location, schedule and
// time-period tables, each type with the one trait naming it; the trait lists that nodes carry
// are the registered ones.
TEST(ViewManagementTypes, RegisteredFirst) {
    // The position in this list is the index within the table: 0 is the view spec, 1 the update
    // and 5 the topic id, which the checks at the end of the test rely on.
    const char* const viewTypes[] = {
        "Dml::ViewSpec", "Dml::ViewManagement::ViewUpdate",
        "Dml::ViewManagement::SubscriptionSpec", "Dml::ViewManagement::Subscription",
        "Dml::ViewManagement::TopicSpec", "Dml::ViewManagement::TopicID",
        "Dml::ViewManagement::Topic", "Dml::ViewManagement::SubscriptionContent"};
    // The order here is the expected order of registration. Entries are compared by address, so a
    // second table with equal contents would not pass.
    const ::Serialization::Generated::TypeTable* const tables[] = {
        &ViewManagementTypes(), &LocationManagement::LocationManagementTypes(),
        &ScheduleManagement::ScheduleManagementTypes(), &Common::TimePeriodTypes()};
    // Number of types for each table above, in the same order. The first number must match the
    // length of viewTypes, because the inner loop uses it to index that list; a new type needs
    // both changed.
    const size_t sizes[] = {8, 15, 44, 2};
    const auto registered = ::Serialization::Generated::RegisteredTypeTables();
    // At least, not exactly: further tables may be registered behind these four, and only the
    // front of the list is fixed.
    ASSERT_GE(registered.size(), std::size(tables));
    for (size_t i = 0; i < std::size(tables); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(registered[i], tables[i]);
        // This one stops the test, since the loop below would otherwise ask for entries beyond the
        // end of a shorter table.
        ASSERT_EQ(tables[i]->Size(), sizes[i]);
        for (size_t t = 0; t < sizes[i]; ++t) {
            const auto& traits = tables[i]->Traits(t);
            ASSERT_TRUE(traits);
            // Checked before front() is used, which needs an element to be there.
            ASSERT_EQ(traits->size(), 1u);
            EXPECT_STREQ(traits->front().Name, "Is");
            EXPECT_STREQ(traits->front().Type, "StringValue");
            if (i == 0) {
                EXPECT_STREQ(traits->front().Value, viewTypes[t]);
            }
        }
    }
    const auto& view = ViewManagementTypes();
    // These compare the list handles, not the text in them, so a copy with equal entries would
    // fail. The view spec gets its traits through NestedForm, while the other two have a GetTraits
    // of their own.
    EXPECT_EQ(::Serialization::Generated::NestedForm<Dml::ViewSpec>::GetTraits(), view.Traits(0));
    EXPECT_EQ(ViewUpdate::GetTraits(), view.Traits(1));
    EXPECT_EQ(TopicID::GetTraits(), view.Traits(5));
}

// The interest of a topic carries version 2 only where the serializer's context is not 2
// already, and the caller's context is back afterwards.
TEST(TopicSpec, InterestVersionFollowsTheContext) {
    TopicSpec spec;
    spec.Subscription = 7;
    spec.Interest.Pattern = Number(1);  // no options
    struct Case {
        uint64_t Context;
        std::string Version;
    };
    // Context 3 shows that the rule is "differs from 2" and not "is older than 2": the version is
    // written for 0 and for 3 and left out for 2.
    const Case cases[] = {{0, " version=\"2\""}, {2, ""}, {3, " version=\"2\""}};
    std::vector<std::string> packets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Context);
        // No case uses 99 as its context, so the check on it below fails if the value is never
        // filled in.
        uint64_t after = 99;
        packets.push_back(ValuePacket(spec, c.Context, &after));
        // The missing options still get a node holding the null flag, and the traits come after
        // both fields.
        EXPECT_EQ(packets.back(),
                  ValueBody("<Subscription>7</Subscription><Interest" + c.Version + "><Pattern>" +
                            UnitBody(Number(1)) + "</Pattern><Options>" + NullUnit +
                            "</Options>" + Traits("Dml::ViewSpec") + "</Interest>"));
        EXPECT_EQ(after, c.Context);
    }
    // An exact match does not prove good XML when the expected text has the same mistake, so the
    // collected packets also go to xmllint, in one call for all of them.
    EXPECT_EQ(XmllintComplaints(packets), "");
}

TEST(SubscriptionContent, UpdateItemsCarryTheirVersionWhereTheContextDiffers) {
    SubscriptionContent content;
    // One update lacks its packed part and the other has both units, so a null and a filled unit
    // are seen in the same field.
    content.TopicUpdates = {{0, Number(1), nullptr}, {1, Number(2), Number(3)}};
    const std::string first = "<Type>0</Type><Key>" + UnitBody(Number(1)) +
                              "</Key><PackedUpdate>" + NullUnit + "</PackedUpdate>";
    const std::string second = "<Type>1</Type><Key>" + UnitBody(Number(2)) +
                               "</Key><PackedUpdate>" + UnitBody(Number(3)) + "</PackedUpdate>";
    const std::string traits = Traits("Dml::ViewManagement::ViewUpdate");
    std::vector<std::string> packets;
    // In context 0 both items carry the version, not just the first. The context must therefore be
    // put back after each item; were it left at 2, the second item would be written without one.
    for (uint64_t context : {0u, 2u}) {
        SCOPED_TRACE(context);
        const std::string version = context == 2 ? "" : " version=\"2\"";
        uint64_t after = 99;
        packets.push_back(ValuePacket(content, context, &after));
        EXPECT_EQ(packets.back(), ValueBody("<TopicUpdates><vector>"
                                            "<item" + version + ">" + first + traits + "</item>"
                                            "<item" + version + ">" + second + traits + "</item>"
                                            "</vector></TopicUpdates>"));
        EXPECT_EQ(after, context);
    }
    EXPECT_EQ(XmllintComplaints(packets), "");

    SubscriptionContent read;
    // Five old elements stand in the way on purpose: reading two must leave two, neither five as
    // with overwriting in place nor seven as with appending.
    read.TopicUpdates.resize(5);
    // The packet from context 0 is used, so the items read here have version attributes.
    ReadPacket(packets[0], read);
    ASSERT_EQ(read.TopicUpdates.size(), 2u);
    EXPECT_EQ(read.TopicUpdates[0].Type, 0u);
    EXPECT_TRUE(Holds(read.TopicUpdates[0].Key, 1));
    // The first update was written with a null packed part, and it has to come back as null and
    // not as an empty unit.
    EXPECT_FALSE(read.TopicUpdates[0].PackedUpdate);
    EXPECT_EQ(read.TopicUpdates[1].Type, 1u);
    EXPECT_TRUE(Holds(read.TopicUpdates[1].Key, 2));
    EXPECT_TRUE(Holds(read.TopicUpdates[1].PackedUpdate, 3));
}

// The small forms: a structure without fields, a vector without elements, null units, a plain
// integer and a nested topic id.
TEST(ViewManagementStructures, GoldenPackets) {
    // A structure without fields leaves the body empty: no traits are written for the outermost
    // value, as the other packets in this test show too.
    const std::string spec = ValuePacket(SubscriptionSpec());
    EXPECT_EQ(spec, ValueBody(""));
    const std::string noUpdates = ValuePacket(SubscriptionContent());
    EXPECT_EQ(noUpdates, ValueBody("<TopicUpdates><vector></vector></TopicUpdates>"));
    const std::string subscription = ValuePacket(Subscription{41});
    EXPECT_EQ(subscription, ValueBody("<ID>41</ID>"));
    const std::string nullUpdate = ValuePacket(ViewUpdate{2, nullptr, nullptr});
    EXPECT_EQ(nullUpdate, ValueBody("<Type>2</Type><Key>" + NullUnit + "</Key><PackedUpdate>" +
                                    NullUnit + "</PackedUpdate>"));
    // The nested id carries a version and traits, while the unit items of the content carry
    // neither.
    Topic topic;
    topic.ID = {3, 4};
    topic.Content = {Number(5)};
    const std::string topicPacket = ValuePacket(topic);
    EXPECT_EQ(topicPacket, ValueBody("<ID version=\"2\"><Subscriber>3</Subscriber>"
                                     "<Interest>4</Interest>" +
                                     Traits("Dml::ViewManagement::TopicID") +
                                     "</ID><Content><vector><item>" + UnitBody(Number(5)) +
                                     "</item></vector></Content>"));
    // Default values are not left out. An untouched topic still writes an id with two zeros and a
    // vector node without items.
    const std::string emptyTopic = ValuePacket(Topic());
    EXPECT_EQ(emptyTopic, ValueBody("<ID version=\"2\"><Subscriber>0</Subscriber>"
                                    "<Interest>0</Interest>" +
                                    Traits("Dml::ViewManagement::TopicID") +
                                    "</ID><Content><vector></vector></Content>"));
    EXPECT_EQ(XmllintComplaints({spec, noUpdates, subscription, nullUpdate, topicPacket,
                                 emptyTopic}),
              "");

    // All three fields start with other values, so the nulls in the packet must replace units that
    // are there. A reader that skipped written nulls would keep 1 and 2.
    ViewUpdate update{9, Number(1), Number(2)};
    ReadPacket(nullUpdate, update);
    EXPECT_EQ(update.Type, 2u);
    EXPECT_FALSE(update.Key);
    EXPECT_FALSE(update.PackedUpdate);
    Subscription readSubscription;
    ReadPacket(subscription, readSubscription);
    EXPECT_EQ(readSubscription.ID, 41u);
    Topic readTopic;
    // Two old units against one in the packet: the vector must shrink to a single element.
    readTopic.Content = {Number(8), Number(9)};
    ReadPacket(topicPacket, readTopic);
    EXPECT_EQ(readTopic.ID.Subscriber, 3u);
    EXPECT_EQ(readTopic.ID.Interest, 4u);
    ASSERT_EQ(readTopic.Content.size(), 1u);
    EXPECT_TRUE(Holds(readTopic.Content[0], 5));
    SubscriptionContent readContent;
    // An empty vector node clears the old element. This is the counterpart of a missing vector,
    // which the next test expects to leave the content alone.
    readContent.TopicUpdates.resize(1);
    ReadPacket(noUpdates, readContent);
    EXPECT_TRUE(readContent.TopicUpdates.empty());
}

// Tolerant reading of a topic: what the reply lacks keeps its value, the content is replaced
// only when its vector is there, versions in the data change nothing, and a unit that cannot be
// read is not kept as a null.
TEST(Topic, ReadingKeepsWhatTheReplyLacks) {
    const std::string one = UnitBody(Number(1));
    const std::string two = UnitBody(Number(2));
    const std::string three = UnitBody(Number(3));
    const std::string id = "<ID version=\"2\"><Subscriber>3</Subscriber><Interest>4</Interest>" +
                           Traits("Dml::ViewManagement::TopicID") + "</ID>";
    // Body is the packet text; the numbers are what the topic must hold after reading it over the
    // id {7, 7} and the content {8, 9}.
    struct Case {
        const char* Name;
        std::string Body;
        uint32_t Subscriber;
        uint32_t Interest;
        std::vector<uint32_t> Content;
    };
    // An expected 7 or {8, 9} means that the old value survived. In the case without a subscriber
    // the packet gives interest 6 and an empty vector, so the result is 7, 6 and no content. In
    // the corrupt case the 1 read before the bad item stays, and the intact 3 behind it is
    // dropped, because reading ends at the failure instead of skipping one item.
    const Case cases[] = {
        {"items stop at another name",
         id + "<Content><vector><item>" + one + "</item><item>" + two + "</item><other>" + three +
             "</other></vector></Content>",
         3, 4, {1, 2}},
        {"missing content keeps the old vector", id, 3, 4, {8, 9}},
        {"content without its vector keeps the old one", id + "<Content></Content>", 3, 4, {8, 9}},
        {"topic id without subscriber",
         "<ID><Interest>6</Interest></ID><Content><vector></vector></Content>", 7, 6, {}},
        {"missing id, content read", "<Content><vector><item>" + two + "</item></vector></Content>",
         7, 7, {2}},
        {"version 3 changes nothing",
         "<ID version=\"3\"><Subscriber>5</Subscriber><Interest>6</Interest></ID>"
         "<Content version=\"3\"><vector><item version=\"3\">" + one + "</item></vector></Content>",
         5, 6, {1}},
        {"a corrupt blob ends the content",
         id + "<Content><vector><item>" + one + "</item><item>" + CorruptUnitBody() +
             "</item><item>" + three + "</item></vector></Content>",
         3, 4, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Topic read;
        // None of the packets contains 7, 8 or 9, so an old value cannot be mistaken for one that
        // was read.
        read.ID = {7, 7};
        read.Content = {Number(8), Number(9)};
        // The call stands outside a try block: even the corrupt blob must end the content quietly,
        // since an exception would fail the test.
        ReadPacket(ValueBody(c.Body), read);
        EXPECT_EQ(read.ID.Subscriber, c.Subscriber);
        EXPECT_EQ(read.ID.Interest, c.Interest);
        // The sizes must agree before the loop indexes both vectors with one counter.
        ASSERT_EQ(read.Content.size(), c.Content.size());
        for (size_t i = 0; i < c.Content.size(); ++i)
            EXPECT_TRUE(Holds(read.Content[i], c.Content[i])) << i;
    }

    // Here the id is the outermost value and not a node inside a topic, and the field that is
    // absent must keep its 7 all the same.
    TopicID alone{7, 7};
    ReadPacket(ValueBody("<Interest version=\"3\">6</Interest>"), alone);
    EXPECT_EQ(alone.Subscriber, 7u);
    EXPECT_EQ(alone.Interest, 6u);
}

// The same code writes into units: the migration tool's road. Read back from the unit, a
// content of updates and a topic keep their values and nulls.
TEST(ViewManagementStructures, RoundTripThroughUnits) {
    // The same factory makes the units on the way out and on the way back.
    auto& factory = Por::Construction::InMemoryUnitFactory::Instance();
    SubscriptionContent content;
    content.TopicUpdates = {{0, Number(1), nullptr}, {2, Number(2), Number(3)}};
    Topic topic;
    topic.ID = {3, 4};
    topic.Content = {Number(5), Number(6)};
    Por::Construction::UnitPtr unit;
    {
        // The writer gets a reference to unit and fills it. The result is looked at only after
        // this block, when the scopes have closed and then the writer has gone, in the reverse
        // order of their making.
        auto writer = Por::Serialization::CreateSerializer(factory, unit);
        ::Serialization::MetaScope root(*writer, MetaInfo("Root"));
        {
            ::Serialization::MetaScope node(*writer, MetaInfo("Content"));
            // The block around this call closes the Content node before Topic is opened. Without
            // it Topic would end up inside Content and not beside it, and the reading side below
            // would not match.
            WriteValue(*writer, content);
        }
        ::Serialization::MetaScope node(*writer, MetaInfo("Topic"));
        WriteValue(*writer, topic);
    }
    ASSERT_TRUE(unit);
    // The reader gets a bare pointer. The unit was declared earlier in the test and so outlives
    // it.
    auto reader = Por::Serialization::CreateDeserializer(unit.get(), 0, factory);
    SubscriptionContent readContent;
    Topic readTopic;
    {
        ::Serialization::ReadMetaScope root(*reader, MetaInfo("Root"));
        {
            ::Serialization::ReadMetaScope node(*reader, MetaInfo("Content"));
            ReadValue(*reader, readContent);
        }
        ::Serialization::ReadMetaScope node(*reader, MetaInfo("Topic"));
        ReadValue(*reader, readTopic);
    }
    // Checked first, because the lines below index both elements.
    ASSERT_EQ(readContent.TopicUpdates.size(), 2u);
    EXPECT_EQ(readContent.TopicUpdates[1].Type, 2u);
    EXPECT_TRUE(Holds(readContent.TopicUpdates[0].Key, 1));
    EXPECT_FALSE(readContent.TopicUpdates[0].PackedUpdate);
    EXPECT_TRUE(Holds(readContent.TopicUpdates[1].PackedUpdate, 3));
    EXPECT_EQ(readTopic.ID.Subscriber, 3u);
    EXPECT_EQ(readTopic.ID.Interest, 4u);
    ASSERT_EQ(readTopic.Content.size(), 2u);
    EXPECT_TRUE(Holds(readTopic.Content[1], 6));
}

// Damaged replies never crash the readers, and a topic's content never holds a null that the
// reply did not write as null.
TEST(ViewManagementStructures, DamagedPacketsAreReadSafely) {
    TestSupport::ExpectAssertions();  // packets that no longer load are reported
    // Three elements in each structure, and no null among the topic's units. A null found in the
    // topic's content later can therefore only come from the reading.
    Topic topic;
    topic.ID = {3, 4};
    topic.Content = {Number(1), Number(2), Number(3)};
    SubscriptionContent content;
    content.TopicUpdates = {
        {0, Number(1), nullptr}, {1, Number(2), Number(3)}, {2, nullptr, nullptr}};
    const std::string topicPacket = ValuePacket(topic);
    const std::string contentPacket = ValuePacket(content);
    const std::string base64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A fixed seed gives the same damage in each run, so a failing round can be repeated.
    std::mt19937 random(110);
    for (int round = 0; round < 2000; ++round) {
        Topic readTopic;
        SubscriptionContent readContent;
        // Damage of this kind may hit tags as well as values, so a Common::Error is an accepted
        // outcome here. An exception of another type would still fail the test.
        try {
            ReadPacket(Damage(topicPacket, random), readTopic);
        } catch (const Common::Error&) {
        }
        try {
            ReadPacket(Damage(contentPacket, random), readContent);
        } catch (const Common::Error&) {
        }
        // Damage may lose updates, but it must not yield more than the three that were written.
        EXPECT_LE(readContent.TopicUpdates.size(), 3u);

        // Only blob characters change: every item still says it holds a unit.
        std::string blobDamaged = topicPacket;
        // The search starts at the content, which leaves the id in front of it untouched; stepping
        // on by one finds the next value node.
        for (size_t at = blobDamaged.find("<value>", blobDamaged.find("<Content>"));
             at != std::string::npos; at = blobDamaged.find("<value>", at + 1)) {
            // Seven is the length of "<value>", so from is the first blob character and to the "<"
            // of the end tag. With from 100 and to 112, the character changed is one of 100 to
            // 111.
            const size_t from = at + 7;
            const size_t to = blobDamaged.find('<', from);
            // An empty value is skipped, which also keeps the remainder from dividing by zero.
            // About half of the blobs get one new character; it comes from the alphabet above,
            // which has no "<" or "&", so the markup stays intact.
            if (to > from && random() % 2)
                blobDamaged[from + random() % (to - from)] = base64[random() % base64.size()];
        }
        Topic fromBlobs;
        try {
            // Unlike the reads above, this one must not throw: a blob that cannot be read ends the
            // content but is no error of the packet.
            ReadPacket(blobDamaged, fromBlobs);
        } catch (const Common::Error&) {
            ADD_FAILURE() << "the value node is intact";
        }
        EXPECT_EQ(fromBlobs.ID.Subscriber, 3u);
        EXPECT_LE(fromBlobs.Content.size(), 3u);
        // Fewer units than three are fine, since a bad blob cuts the content short, but each one
        // that was kept must be a real unit.
        for (const UnitPtr& unit : fromBlobs.Content)
            ASSERT_TRUE(unit) << blobDamaged;
    }
}

}  // namespace ViewManagementTest
}  // namespace
