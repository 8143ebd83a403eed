#include "serialize/generated/fields.h"

#include "por/unit/in_memory_unit.h"
#include "por/unit/unit_blob.h"
#include "por/utilities/unit_equality.h"
#include "support/assertion_guard.h"
#include "generated_test_util.h"

#include <gtest/gtest.h>

namespace {
namespace GeneratedFieldsTest {

using ::Serialization::Deserializer;
using ::Serialization::MetaInfo;
using ::Serialization::MetaInfoTrait;
using ::Serialization::MetaInfoTraits;
using ::Serialization::Serializer;
using ::Serialization::Generated::FieldReader;
using ::Serialization::Generated::UnitPtr;
using ::Serialization::Generated::WriteField;
using namespace GeneratedTest;
using XmlPacketTest::XmllintComplaints;

MetaInfoTraits IsTraitList(const char* type) {
    return std::make_shared<const std::vector<MetaInfoTrait>>(
        std::vector<MetaInfoTrait>{{"Is", "StringValue", type}});
}

UnitPtr Number(uint32_t value) {
    return UnitPtr(Por::Construction::InMemoryUnitFactory::Instance().CreateUInt32(value));
}

// Structures shaped like the ones the remote interfaces carry: a nested pair of units, and an
// outer structure with every field form a structure may hold.
struct Pair {
    static constexpr uint64_t NestedVersion = 2;
    static const MetaInfoTraits& GetTraits() {
        static const MetaInfoTraits traits = IsTraitList("Test::Pair");
        return traits;
    }
    UnitPtr Left;
    UnitPtr Right;
};

constexpr const char* const PairFields[] = {"Left", "Right"};

void WriteValue(Serializer& s, const Pair& value) {
    WriteField(s, "Left", value.Left);
    WriteField(s, "Right", value.Right);
}
void ReadValue(Deserializer& d, Pair& value) {
    FieldReader fields(d, PairFields);
    fields.Read("Left", value.Left);
    fields.Read("Right", value.Right);
}

struct Outer {
    uint32_t Count = 0;
    Pair Nested;
    std::vector<Pair> Pairs;
    std::vector<UnitPtr> Units;
    std::vector<Common::String> Names;
};

constexpr const char* const OuterFields[] = {"Count", "Nested", "Pairs", "Units", "Names"};

void WriteValue(Serializer& s, const Outer& value) {
    WriteField(s, "Count", value.Count);
    WriteField(s, "Nested", value.Nested);
    WriteField(s, "Pairs", value.Pairs);
    WriteField(s, "Units", value.Units);
    WriteField(s, "Names", value.Names);
}
void ReadValue(Deserializer& d, Outer& value) {
    FieldReader fields(d, OuterFields);
    fields.Read("Count", value.Count);
    fields.Read("Nested", value.Nested);
    fields.Read("Pairs", value.Pairs);
    fields.Read("Units", value.Units);
    fields.Read("Names", value.Names);
}

// The inner text of the packet body: what lies between <XML_SERIALIZER> and its end tag.
std::string Body(const std::string& packet) {
    const std::string start = XmlPacketTest::Bom + "<XML_SERIALIZER>";
    const std::string end = "</XML_SERIALIZER>";
    return packet.substr(start.size(), packet.size() - start.size() - end.size());
}

std::string NumberBody(uint32_t value) {
    return Body(XmlPacketTest::Packet(
        [&](Serializer& s) { Por::Serialization::SerializeConstUnit(s, Number(value)); }));
}

const std::string PairTraits =
    "<traits><trait name=\"Is\" type=\"StringValue\">Test::Pair</trait></traits>";
const std::string NullUnit = "<is_empty>1</is_empty>";

// A nested structure carries its version only where the serializer's context differs, and the
// context is the caller's again afterwards, also around every container item.
TEST(GeneratedFields, NestedVersionFollowsTheContext) {
    Outer value;
    value.Count = 7;
    value.Pairs.resize(2);
    struct Case {
        uint64_t Context;
        std::string Version;  // the attribute every nested node carries
    };
    const Case cases[] = {{0, " version=\"2\""}, {2, ""}, {9, " version=\"2\""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Context);
        uint64_t after = 99;
        const std::string packet = ValuePacket(value, c.Context, &after);
        const std::string pair = "<Left>" + NullUnit + "</Left><Right>" + NullUnit + "</Right>";
        EXPECT_EQ(Body(packet), "<value><Count>7</Count>"
                                "<Nested" + c.Version + ">" + pair + PairTraits + "</Nested>"
                                "<Pairs><vector>"
                                "<item" + c.Version + ">" + pair + PairTraits + "</item>"
                                "<item" + c.Version + ">" + pair + PairTraits + "</item>"
                                "</vector></Pairs>"
                                "<Units><vector></vector></Units>"
                                "<Names><vector></vector></Names></value>");
        EXPECT_EQ(after, c.Context);
        EXPECT_EQ(XmllintComplaints({packet}), "");
    }
}

TEST(GeneratedFields, RoundTripKeepsUnitsAndNulls) {
    Outer value;
    value.Count = 3;
    value.Nested.Left = Number(1);  // Right stays null
    value.Pairs = {Pair{nullptr, Number(2)}};
    value.Units = {Number(4), nullptr, Number(5)};
    value.Names = {u"a b", u""};
    const std::string packet = ValuePacket(value);
    EXPECT_EQ(XmllintComplaints({packet}), "");

    Outer read;
    read.Nested.Right = Number(77);  // a null in the data replaces what was there
    ReadPacket(packet, read);
    EXPECT_EQ(read.Count, 3u);
    ASSERT_TRUE(read.Nested.Left);
    EXPECT_TRUE(Por::Util::UnitsEqual(*read.Nested.Left, *value.Nested.Left));
    EXPECT_FALSE(read.Nested.Right);
    ASSERT_EQ(read.Pairs.size(), 1u);
    EXPECT_FALSE(read.Pairs[0].Left);
    ASSERT_TRUE(read.Pairs[0].Right);
    ASSERT_EQ(read.Units.size(), 3u);
    EXPECT_TRUE(read.Units[0] && !read.Units[1] && read.Units[2]);
    EXPECT_TRUE(Por::Util::UnitsEqual(*read.Units[2], *value.Units[2]));
    EXPECT_EQ(read.Names, value.Names);
}

// Tolerant reading: what the data lacks keeps its value; containers are replaced only when
// their nodes are there; versions in the data change nothing.
TEST(GeneratedFields, ReadingKeepsWhatTheDataLacks) {
    const std::string one = NumberBody(1);
    const std::string two = NumberBody(2);
    struct Case {
        const char* Name;
        std::string Body;
        uint32_t Count;
        size_t Units;
        std::vector<Common::String> Names;
    };
    const std::vector<Common::String> old = {u"old"};
    const Case cases[] = {
        {"items stop at another name",
         "<Count>1</Count><Units><vector><item>" + one + "</item><item>" + two +
             "</item><other>" + one + "</other></vector></Units>",
         1, 2, old},
        {"missing vector keeps the old one", "<Count>4</Count><Names>x</Names>", 4, 1, old},
        {"missing first field, later ones read",
         "<Units><vector></vector></Units><Names><vector><item>n</item></vector></Names>", 9, 0,
         {u"n"}},
        {"version 3 changes nothing",
         "<Count>5</Count><Nested version=\"3\"><Left>" + one +
             "</Left></Nested><Units version=\"3\"><vector><item version=\"3\">" + one +
             "</item></vector></Units>",
         5, 1, old},
        {"a unit item without its blob ends the vector",
         "<Units><vector><item>" + one + "</item><item><is_empty>0</is_empty></item><item>" +
             two + "</item></vector></Units><Names><vector><item>a</item></vector></Names>",
         9, 1, {u"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Outer read;
        read.Count = 9;
        read.Units = {Number(8)};
        read.Names = old;
        ReadPacket(ValueBody(c.Body), read);
        EXPECT_EQ(read.Count, c.Count);
        EXPECT_EQ(read.Units.size(), c.Units);
        for (const UnitPtr& unit : read.Units)
            EXPECT_TRUE(unit);
        EXPECT_EQ(read.Names, c.Names);
    }
}

// A unit item whose blob is damaged is not kept as a null: the items before it stay, reading
// of the vector ends there, and the next field is still read.
TEST(GeneratedFields, DamagedUnitItemIsDropped) {
    std::vector<uint8_t> blob;
    Por::Util::WriteUnitBlob(*Number(6), blob);
    blob.resize(blob.size() - 1);
    const std::string damaged = Body(XmlPacketTest::Packet([&](Serializer& s) {
        s.Write(MetaInfo("is_empty"), false);
        s.Write(MetaInfo("value"), blob);
    }));
    Outer read;
    ReadPacket(ValueBody("<Units><vector><item>" + NumberBody(1) + "</item><item>" + damaged +
                         "</item><item>" + NumberBody(3) +
                         "</item></vector></Units><Names><vector><item>after</item></vector>"
                         "</Names>"),
               read);
    ASSERT_EQ(read.Units.size(), 1u);
    ASSERT_TRUE(read.Units[0]);
    EXPECT_TRUE(Por::Util::UnitsEqual(*read.Units[0], *Number(1)));
    EXPECT_EQ(read.Names, std::vector<Common::String>{u"after"});
}

// An item of a structure from which no field can be read ends the vector with one error: the
// items before it stay, the fields after the vector are read, and the items after it cost
// nothing. Only the first such item's fields are looked for (a field whose node is there but
// out of place is still found), so at most one error per field of one item comes before it.
TEST(GeneratedFields, UnreadableItemEndsTheVectorWithOneError) {
    const std::string good =
        "<item><Left>" + NumberBody(1) + "</Left><Right>" + NumberBody(2) + "</Right></item>";
    struct Case {
        const char* Name;
        std::string Item;
        size_t Errors;  // traced, the vector's own last
    };
    const Case cases[] = {
        {"empty items", "<item/>", 1},
        {"items of other names only", "<item><x/><y/><z/></item>", 3},
        {"items of texts only", "<item>text</item>", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string items;
        for (int i = 0; i < 1000; ++i)
            items += c.Item;
        Outer read;
        read.Count = 9;
        const Common::TraceCapture traces;
        ReadPacket(ValueBody("<Pairs><vector>" + good + items + good +
                             "</vector></Pairs><Names><vector><item>after</item></vector></Names>"),
                   read);
        ASSERT_EQ(read.Pairs.size(), 1u);
        EXPECT_TRUE(read.Pairs[0].Left && read.Pairs[0].Right);
        EXPECT_EQ(read.Names, std::vector<Common::String>{u"after"});
        EXPECT_EQ(read.Count, 9u);
        const auto kept = traces.GetTraces();
        ASSERT_EQ(kept.size(), c.Errors);
        EXPECT_EQ(Common::ToUtf8(kept.back().Text),
                  "The packet holds an item of 'Pairs' from which no field can be read.");
    }
}

// A serializer that takes whole containers: it writes each container as one node named after
// the field and the container kind, and everything else into an XML packet, so that what it was
// handed can be compared as text.
class ContainerTaker final : public Serializer, public ::Serialization::ContainerAwareSerializer {
public:
    ContainerTaker() : Inner(::Serialization::CreateXMLPacketSerializer(2, 0)) {
        RegisterInterface(::Serialization::ContainerAwareSerializerName,
                          static_cast<ContainerAwareSerializer*>(this));
    }
#define CONTAINER_TAKER_FORWARD(T) \
    void Write(const MetaInfo& meta, T value) override { Inner->Write(meta, value); }
    CONTAINER_TAKER_FORWARD(bool)
    CONTAINER_TAKER_FORWARD(uint8_t)
    CONTAINER_TAKER_FORWARD(const Common::Guid&)
    CONTAINER_TAKER_FORWARD(const Common::Error&)
    CONTAINER_TAKER_FORWARD(const Common::String&)
    CONTAINER_TAKER_FORWARD(uint32_t)
    CONTAINER_TAKER_FORWARD(double)
    CONTAINER_TAKER_FORWARD(uint64_t)
    CONTAINER_TAKER_FORWARD(int32_t)
    CONTAINER_TAKER_FORWARD(int64_t)
    CONTAINER_TAKER_FORWARD(const std::string&)
    CONTAINER_TAKER_FORWARD(int16_t)
    CONTAINER_TAKER_FORWARD(uint16_t)
    CONTAINER_TAKER_FORWARD(const std::vector<uint8_t>&)
    CONTAINER_TAKER_FORWARD(const ::Serialization::SharedData&)
#undef CONTAINER_TAKER_FORWARD
    void GetData(std::vector<uint8_t>& out) override { Inner->GetData(out); }
    ::Serialization::SharedData GetSharedData() override { return Inner->GetSharedData(); }
    MetaInfo GetCurrentMeta() override { return Inner->GetCurrentMeta(); }
    void BeginMeta(const MetaInfo& meta) override { Inner->BeginMeta(meta); }
    void EndMeta(const MetaInfo& meta) override { Inner->EndMeta(meta); }
    void SetContext(void* context) override { Inner->SetContext(context); }
    void* GetContext() override { return Inner->GetContext(); }

    void SerializeVector(const MetaInfo& meta, ::Serialization::ContainerIterator& items) override {
        Take(meta, "vector", items);
    }
    void SerializeList(const MetaInfo& meta, ::Serialization::ContainerIterator& items) override {
        Take(meta, "list", items);
    }
    void SerializeSet(const MetaInfo& meta, ::Serialization::ContainerIterator& items) override {
        Take(meta, "set", items);
    }
    void SerializeMap(const MetaInfo& meta, ::Serialization::ContainerIterator& items) override {
        Take(meta, "map", items);
    }

private:
    void Take(const MetaInfo& meta, const char* kind, ::Serialization::ContainerIterator& items) {
        const std::string name = meta.Name + "." + kind;
        ::Serialization::MetaScope node(*this, MetaInfo(name.c_str()));
        for (; items.IsValid(); items.MoveNext())
            items.SerializeCurrent(*this);
    }

    std::unique_ptr<Serializer> Inner;
};

// A serializer that takes whole containers gets every vector and set at once, and structure
// items reach it as plain "item" nodes, without version or traits.
TEST(GeneratedFields, ContainerAwareSerializerTakesContainers) {
    Outer value;
    value.Count = 1;
    value.Pairs = {Pair{}};
    value.Units = {nullptr};
    value.Names = {u"a"};
    ContainerTaker taker;
    taker.BeginMeta(MetaInfo("value"));
    WriteValue(taker, value);
    WriteField(taker, "Set", std::set<std::string>{"b", "a"});
    taker.EndMeta(MetaInfo("value"));
    std::vector<uint8_t> bytes;
    taker.GetData(bytes);
    const std::string packet(bytes.begin(), bytes.end());
    const std::string pair = "<Left>" + NullUnit + "</Left><Right>" + NullUnit + "</Right>";
    EXPECT_EQ(Body(packet), "<value><Count>1</Count>"
                            "<Nested version=\"2\">" + pair + PairTraits + "</Nested>"
                            "<Pairs.vector><item>" + pair + "</item></Pairs.vector>"
                            "<Units.vector><item>" + NullUnit + "</item></Units.vector>"
                            "<Names.vector><item>a</item></Names.vector>"
                            "<Set.set><item>a</item><item>b</item></Set.set></value>");
    EXPECT_EQ(XmllintComplaints({packet}), "");
}

// Damaged packets never crash the reader, and a read vector of units never holds a null that
// the data did not write as null.
TEST(GeneratedFields, DamagedPacketsAreReadSafely) {
    TestSupport::ExpectAssertions();  // packets that no longer load are reported
    Outer value;
    value.Count = 12;
    value.Nested = Pair{Number(1), nullptr};
    value.Pairs = {Pair{Number(2), Number(3)}, Pair{}};
    value.Units = {Number(4), Number(5), Number(6)};
    value.Names = {u"x", u"y"};
    const std::string packet = ValuePacket(value);
    // Only the characters of the blobs change here: every item still says it holds a unit.
    const std::string base64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(20261212);
    for (int round = 0; round < 3000; ++round) {
        Outer read;
        std::string damaged = Damage(packet, random);
        const size_t units = packet.find("<Units>");
        std::string blobDamaged = packet;
        for (size_t at = blobDamaged.find("<value>", units); at != std::string::npos;
             at = blobDamaged.find("<value>", at + 1)) {
            const size_t from = at + 7;
            const size_t to = blobDamaged.find('<', from);
            if (to > from && random() % 2)
                blobDamaged[from + random() % (to - from)] = base64[random() % base64.size()];
        }
        try {
            ReadPacket(damaged, read);
        } catch (const Common::Error&) {
        }
        Outer fromBlobs;
        try {
            ReadPacket(blobDamaged, fromBlobs);
        } catch (const Common::Error&) {
            ADD_FAILURE() << "the value node is intact";
        }
        EXPECT_LE(fromBlobs.Units.size(), 3u);
        for (const UnitPtr& unit : fromBlobs.Units)
            ASSERT_TRUE(unit) << blobDamaged;
    }
}

}  // namespace GeneratedFieldsTest
}  // namespace
