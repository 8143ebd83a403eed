/*
 * Reads unit trees back through the POR deserializer and compares the result with what was
 * written. WriteSample and ReadSample mirror each other over the value types, containers,
 * optionals and pointers, which gives the full round trip. The cursor tests open and close nodes
 * by hand and use Catch to compare error codes, messages and the path named in them. The last part
 * carries whole units through SerializeConstUnit and DeserializeConstUnit, once with stand-alone
 * recording classes that know nothing of units, and once with the POR serializer itself.
 */
#include "serialize/por_deserializer.h"
#include "serialize/por_serializer.h"
#include "serialize/unit_transport.h"

#include "por/unit/in_memory_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_printer.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

namespace {

using ::Serialization::Deserializer;
using ::Serialization::MetaInfo;
using ::Serialization::Serializer;
using namespace Por;
namespace PS = Por::Serialization;

Construction::UnitFactory& ReadFactory() { return Construction::InMemoryUnitFactory::Instance(); }

// What a failed call reported. Code stays 0 and Message reads "no error" when nothing was thrown,
// so a missing failure shows up in the comparison.
struct Caught {
    uint32_t Code = 0;
    std::string Message;
    std::string Unit;
};

// Runs body and turns a Common::Error into plain values to compare; exceptions of other types pass
// through and fail the test.
Caught Catch(const std::function<void()>& body) {
    Caught caught;
    try {
        body();
        caught.Message = "no error";
    } catch (const Common::Error& error) {
        caught.Code = error.GetCode();
        caught.Message = Common::ToUtf8(error.GetMessage());
        const Common::ErrorInfo* info = error.GetInfo();
        // The "Unit" parameter is optional: without error info, or without that parameter, the
        // text stays empty.
        const char16_t* unit = info ? info->Ops->GetText16Parameter(info, "Unit") : nullptr;
        caught.Unit = unit ? Common::ToUtf8(unit) : "";
    }
    return caught;
}

// ---- a program object with every value type and the usual containers ----------------------

struct Shape {
    std::string Kind;
    uint32_t Corners = 0;
    // Lets the round trip compare the objects behind two pointers, which have different addresses,
    // by value.
    bool operator==(const Shape&) const = default;
};

// One field for each value type of the serializer, followed by containers, optionals and pointers.
// A new field needs a line in both WriteSample and ReadSample and a check in the round trip.
struct Sample {
    bool Flag = false;
    uint8_t Small = 0;
    Common::Guid Id{};
    Common::Error Failure;
    Common::String Title;
    uint32_t Count = 0;
    double Ratio = 0;
    uint64_t Big = 0;
    int32_t Offset = 0;
    int64_t Stamp = 0;
    std::string Narrow;
    int16_t Delta = 0;
    uint16_t Port = 0;
    std::vector<uint8_t> Bytes;
    std::vector<Common::String> Names;
    std::set<Common::Guid> Members;
    std::map<std::string, uint32_t> Limits;
    std::optional<int32_t> Maybe;
    // Has three states to keep apart: no outer value, an outer value holding an empty inner one,
    // and a number.
    std::optional<std::optional<uint16_t>> Nested;
    std::shared_ptr<Shape> Figure;
    std::shared_ptr<Shape> Nothing;
};

// Stores a pointer as a named node with a "shared_ptr" node inside; the class name and the object
// follow only when the pointer is set.
void WriteShapePointer(Serializer& s, const char* name, const std::shared_ptr<Shape>& shape) {
    ::Serialization::MetaScope block(s, MetaInfo(name));
    ::Serialization::MetaScope pointer(s, MetaInfo("shared_ptr"));
    // A null pointer leaves the "shared_ptr" node empty, and ReadShapePointer recognises it by the
    // missing class name. The open scopes still close on this return.
    if (!shape)
        return;
    s.Write(::Serialization::ClassIdMeta, std::string("Test::Shape"));
    ::Serialization::MetaScope object(s, ::Serialization::ObjectMeta);
    s.Write(MetaInfo("Kind"), shape->Kind);
    s.Write(MetaInfo("Corners"), shape->Corners);
}

void ReadShapePointer(Deserializer& d, const char* name, std::shared_ptr<Shape>& shape) {
    ::Serialization::ReadMetaScope block(d, MetaInfo(name));
    ::Serialization::ReadMetaScope pointer(d, MetaInfo("shared_ptr"));
    // Reset first, so a pointer the caller had set does not survive a stored null.
    shape.reset();
    // Looks ahead without reading: the next name is "ClassID" only if an object was stored.
    if (d.GetNextMeta().Name != "ClassID")
        return;
    std::string classId;
    d.Read(::Serialization::ClassIdMeta, classId);
    // ASSERT_EQ leaves only this function; the reading in ReadSample goes on after a mismatch.
    ASSERT_EQ(classId, "Test::Shape");
    ::Serialization::ReadMetaScope object(d, ::Serialization::ObjectMeta);
    shape = std::make_shared<Shape>();
    d.Read(MetaInfo("Kind"), shape->Kind);
    d.Read(MetaInfo("Corners"), shape->Corners);
}

// Writes the flag "is_init" and, only if it is true, a "value". A nested optional has no Write
// overload of its own, so it gets a "value" node around a recursive call, which ends at uint16_t.
template <typename T>
void WriteOptional(Serializer& s, const std::optional<T>& value) {
    ::Serialization::MetaScope optional(s, MetaInfo("optional"));
    s.Write(MetaInfo("is_init"), value.has_value());
    if (value) {
        if constexpr (std::is_same_v<T, std::optional<uint16_t>>) {
            ::Serialization::MetaScope inner(s, MetaInfo("value"));
            WriteOptional(s, *value);
        } else {
            s.Write(MetaInfo("value"), *value);
        }
    }
}

// Mirror of WriteOptional, with the type deciding at compile time whether "value" is a node to
// open or a plain value to read.
template <typename T>
void ReadOptional(Deserializer& d, std::optional<T>& value) {
    ::Serialization::ReadMetaScope optional(d, MetaInfo("optional"));
    bool init = false;
    d.Read(MetaInfo("is_init"), init);
    // Cleared before the flag is tested, so a stored empty optional also removes an older value.
    value.reset();
    if (!init)
        return;
    T payload{};
    if constexpr (std::is_same_v<T, std::optional<uint16_t>>) {
        ::Serialization::ReadMetaScope inner(d, MetaInfo("value"));
        ReadOptional(d, payload);
    } else {
        d.Read(MetaInfo("value"), payload);
    }
    // For the nested type this sets the outer optional even if payload came back empty, which
    // keeps "holds nothing" apart from "not there".
    value = payload;
}

void WriteSample(Serializer& s, const Sample& v) {
    // Built once and shared by later calls; the trait names the stored type, and the 2 given to
    // Root is the version ReadSample expects.
    static const auto is = std::make_shared<const std::vector<::Serialization::MetaInfoTrait>>(
        std::vector<::Serialization::MetaInfoTrait>{{"Is", "StringValue", "Test::Sample"}});
    ::Serialization::MetaScope root(s, MetaInfo("Root", 2, is));
    s.Write(MetaInfo("Flag"), v.Flag);
    s.Write(MetaInfo("Small"), v.Small);
    s.Write(MetaInfo("Id"), v.Id);
    s.Write(MetaInfo("Failure"), v.Failure);
    s.Write(MetaInfo("Title"), v.Title);
    s.Write(MetaInfo("Count"), v.Count);
    s.Write(MetaInfo("Ratio"), v.Ratio);
    s.Write(MetaInfo("Big"), v.Big);
    s.Write(MetaInfo("Offset"), v.Offset);
    s.Write(MetaInfo("Stamp"), v.Stamp);
    s.Write(MetaInfo("Narrow"), v.Narrow);
    s.Write(MetaInfo("Delta"), v.Delta);
    s.Write(MetaInfo("Port"), v.Port);
    s.Write(MetaInfo("Bytes"), v.Bytes);
    ::Serialization::WriteContainer(s, MetaInfo("Names"), "vector", v.Names.begin(), v.Names.end(),
                                    [](Serializer& s, const Common::String& name) {
                                        s.Write(::Serialization::ItemMeta(), name);
                                    });
    ::Serialization::WriteContainer(s, MetaInfo("Members"), "set", v.Members.begin(),
                                    v.Members.end(), [](Serializer& s, const Common::Guid& id) {
                                        s.Write(::Serialization::ItemMeta(), id);
                                    });
    ::Serialization::WriteContainer(
        s, MetaInfo("Limits"), "map", v.Limits.begin(), v.Limits.end(),
        [](Serializer& s, const std::pair<const std::string, uint32_t>& entry) {
            ::Serialization::MetaScope item(s, ::Serialization::ItemMeta());
            // A map entry is a node of its own with "first" and "second" inside, unlike the plain
            // items of the two containers above.
            s.Write(MetaInfo("first"), entry.first);
            s.Write(MetaInfo("second"), entry.second);
        });
    {
        ::Serialization::MetaScope block(s, MetaInfo("Maybe"));
        WriteOptional(s, v.Maybe);
    }
    {
        ::Serialization::MetaScope block(s, MetaInfo("Nested"));
        WriteOptional(s, v.Nested);
    }
    WriteShapePointer(s, "Figure", v.Figure);
    WriteShapePointer(s, "Nothing", v.Nothing);
}

// Asks for the names in the order WriteSample wrote them. The containers are only added to, so v
// must come in with Names, Members and Limits empty.
void ReadSample(Deserializer& d, Sample& v) {
    ::Serialization::ReadMetaScope root(d, MetaInfo("Root"));
    // The 2 comes from the unit's own root node; the deserializers of the round trip are created
    // with version 0.
    EXPECT_EQ(d.GetSubjectVersion(), 2u);
    d.Read(MetaInfo("Flag"), v.Flag);
    d.Read(MetaInfo("Small"), v.Small);
    d.Read(MetaInfo("Id"), v.Id);
    d.Read(MetaInfo("Failure"), v.Failure);
    d.Read(MetaInfo("Title"), v.Title);
    d.Read(MetaInfo("Count"), v.Count);
    d.Read(MetaInfo("Ratio"), v.Ratio);
    d.Read(MetaInfo("Big"), v.Big);
    d.Read(MetaInfo("Offset"), v.Offset);
    d.Read(MetaInfo("Stamp"), v.Stamp);
    d.Read(MetaInfo("Narrow"), v.Narrow);
    d.Read(MetaInfo("Delta"), v.Delta);
    d.Read(MetaInfo("Port"), v.Port);
    d.Read(MetaInfo("Bytes"), v.Bytes);
    ::Serialization::ReadContainer(d, MetaInfo("Names"), "vector",
                                   [&](Deserializer& d, const MetaInfo& item) {
                                       Common::String name;
                                       d.Read(item, name);
                                       // Appending keeps both order and duplicates, as the names
                                       // b, a, b in the round trip require.
                                       v.Names.push_back(name);
                                   });
    ::Serialization::ReadContainer(d, MetaInfo("Members"), "set",
                                   [&](Deserializer& d, const MetaInfo& item) {
                                       Common::Guid id{};
                                       d.Read(item, id);
                                       v.Members.insert(id);
                                   });
    ::Serialization::ReadContainer(d, MetaInfo("Limits"), "map",
                                   [&](Deserializer& d, const MetaInfo& item) {
                                       ::Serialization::ReadMetaScope entry(d, item);
                                       // Both halves are read into locals first, because the key
                                       // must be known before the value can be stored.
                                       std::string key;
                                       uint32_t value = 0;
                                       d.Read(MetaInfo("first"), key);
                                       d.Read(MetaInfo("second"), value);
                                       v.Limits[key] = value;
                                   });
    {
        ::Serialization::ReadMetaScope block(d, MetaInfo("Maybe"));
        ReadOptional(d, v.Maybe);
    }
    {
        ::Serialization::ReadMetaScope block(d, MetaInfo("Nested"));
        ReadOptional(d, v.Nested);
    }
    ReadShapePointer(d, "Figure", v.Figure);
    ReadShapePointer(d, "Nothing", v.Nothing);
}

// Fills the bytes with seed, seed + 1 and so on; neighbouring bytes differ, so swapped or shifted
// bytes would be noticed.
Common::Guid MakeGuid(uint8_t seed) {
    Common::Guid id{};
    auto* bytes = reinterpret_cast<uint8_t*>(&id);
    for (size_t i = 0; i < sizeof(id); ++i)
        bytes[i] = static_cast<uint8_t>(seed + i);
    return id;
}

TEST(PorRoundTrip, EveryValueTypeAndContainerComesBackEqual) {
    Sample in;
    in.Flag = true;
    // 200 does not fit a signed byte, and the 4000000000 below does not fit a signed 32-bit
    // number, so a wrong sign on the way would show.
    in.Small = 200;
    in.Id = MakeGuid(1);
    in.Failure = Common::Error(0x00FC0001, u"DML: broken.", COMMON_LINE_TAG);
    in.Title = u"Ti\u00e9tle";
    in.Count = 4000000000u;
    // -0.25 is exact in binary, so the doubles can be compared for equality.
    in.Ratio = -0.25;
    in.Big = 0xFFFFFFFFFFFFFFFFull;
    in.Offset = -7;
    in.Stamp = -1234567890123ll;
    in.Narrow = "na\xc3\xafve";
    in.Delta = -300;
    in.Port = 65535;
    in.Bytes = {0, 1, 255};
    in.Names = {u"b", u"a", u"b"};
    in.Members = {MakeGuid(3), MakeGuid(9)};
    in.Limits = {{"x", 1}, {"y", 2}};
    in.Maybe = 42;
    in.Nested = std::optional<uint16_t>(7);
    in.Figure = std::make_shared<Shape>(Shape{"square", 4});

    // The serializer stores its result in this variable through the reference, so it is tested
    // only after WriteSample has closed the root.
    Construction::UnitPtr unit;
    auto s = PS::CreateSerializer(ReadFactory(), unit);
    WriteSample(*s, in);
    ASSERT_TRUE(unit);

    Sample out;
    auto d = PS::CreateDeserializer(unit.get(), 0, ReadFactory());
    ReadSample(*d, out);
    EXPECT_EQ(out.Flag, in.Flag);
    EXPECT_EQ(out.Small, in.Small);
    EXPECT_EQ(std::memcmp(&out.Id, &in.Id, sizeof(in.Id)), 0);
    // The error is compared by code and message; its line tag is left out.
    EXPECT_EQ(out.Failure.GetCode(), in.Failure.GetCode());
    EXPECT_EQ(out.Failure.GetMessage(), in.Failure.GetMessage());
    EXPECT_EQ(out.Title, in.Title);
    EXPECT_EQ(out.Count, in.Count);
    EXPECT_EQ(out.Ratio, in.Ratio);
    EXPECT_EQ(out.Big, in.Big);
    EXPECT_EQ(out.Offset, in.Offset);
    EXPECT_EQ(out.Stamp, in.Stamp);
    EXPECT_EQ(out.Narrow, in.Narrow);
    EXPECT_EQ(out.Delta, in.Delta);
    EXPECT_EQ(out.Port, in.Port);
    EXPECT_EQ(out.Bytes, in.Bytes);
    EXPECT_EQ(out.Names, in.Names);
    EXPECT_EQ(out.Members, in.Members);
    EXPECT_EQ(out.Limits, in.Limits);
    EXPECT_EQ(out.Maybe, in.Maybe);
    EXPECT_EQ(out.Nested, in.Nested);
    ASSERT_TRUE(out.Figure);
    EXPECT_EQ(*out.Figure, *in.Figure);
    EXPECT_FALSE(out.Nothing);

    // Absent optionals and an empty optional inside an optional come back the same way.
    Sample empty;
    // Sets the outer optional to an empty inner one. Assigning std::nullopt instead would clear
    // the outer one and test another state.
    empty.Nested = std::optional<uint16_t>();
    // The same unit variable is used again and receives the new tree in place of the first.
    auto s2 = PS::CreateSerializer(ReadFactory(), unit);
    WriteSample(*s2, empty);
    Sample back;
    // Preset so that the check below proves that reading cleared it.
    back.Maybe = 1;
    auto d2 = PS::CreateDeserializer(unit.get(), 0, ReadFactory());
    ReadSample(*d2, back);
    EXPECT_FALSE(back.Maybe);
    ASSERT_TRUE(back.Nested);
    EXPECT_FALSE(*back.Nested);
    EXPECT_TRUE(back.Names.empty());
    EXPECT_TRUE(back.Limits.empty());
}

// ---- cursor rules and failures --------------------------------------------------------------

Construction::UnitPtr Build(const std::function<void(PS::PorAwareSerializer&)>& body) {
    // Runs body on a new serializer and returns the finished unit, which remains valid after the
    // serializer is gone.
    Construction::UnitPtr unit;
    auto s = PS::CreateSerializer(ReadFactory(), unit);
    body(*s);
    return unit;
}

TEST(PorDeserializer, RootReadsAndStrictKinds) {
    auto text = ReadFactory().CreateString(u"abc");
    auto d = PS::CreateDeserializer(text.get(), 0, ReadFactory());
    std::string narrow;
    // At the top a read with the name "Root", or with an empty name as below, takes the unit
    // itself and not a property of it. The UTF-16 text converts to a narrow string.
    d->Read(MetaInfo("Root"), narrow);
    EXPECT_EQ(narrow, "abc");
    // The lookup goes by name: its own name yields the object's address, while the serializer's
    // name and a null name yield null.
    EXPECT_EQ(d->DynamicCast(PS::PorAwareDeserializerName), static_cast<void*>(d.get()));
    EXPECT_EQ(d->DynamicCast(PS::PorAwareSerializerName), nullptr);
    EXPECT_EQ(d->DynamicCast(nullptr), nullptr);

    auto number = ReadFactory().CreateUInt32(5);
    auto d2 = PS::CreateDeserializer(number.get(), 9, ReadFactory());
    narrow = "kept";
    // A number is not turned into text. The read throws before it touches the target, so "kept" is
    // still there.
    Caught c = Catch([&] { d2->Read(MetaInfo("Root"), narrow); });
    EXPECT_EQ(c.Code, 0x00FA000Au);
    EXPECT_EQ(narrow, "kept");
    uint16_t word = 3;
    // The stored 5 would fit into 16 bits, yet a UInt32 unit is refused: the kinds must match
    // exactly.
    EXPECT_EQ(Catch([&] { d2->Read(MetaInfo(""), word); }).Code, 0x00FA000Au);
    EXPECT_EQ(word, 3);
    // This unit has no version of its own, so the 9 given at creation is reported.
    EXPECT_EQ(d2->GetSubjectVersion(), 9u);

    // Creating a deserializer without a unit succeeds; the first read is what fails.
    auto none = PS::CreateDeserializer(nullptr, 0, ReadFactory());
    c = Catch([&] { none->Read(MetaInfo("Root"), narrow); });
    EXPECT_EQ(c.Code, 0x00FA001Au);
    EXPECT_EQ(c.Message, "POR: Cannot retrieve the source object.");

    auto blob = ReadFactory().CreateBlob({});
    auto d3 = PS::CreateDeserializer(blob.get(), 0, ReadFactory());
    // An empty blob replaces the old bytes instead of leaving them, and the shared form below ends
    // with no data and size 0 even though Size was preset to 5.
    std::vector<uint8_t> bytes{1, 2};
    d3->Read(MetaInfo(""), bytes);
    EXPECT_TRUE(bytes.empty());
    ::Serialization::SharedData shared;
    shared.Size = 5;
    d3->Read(MetaInfo(""), shared);
    EXPECT_FALSE(shared.Data);
    EXPECT_EQ(shared.Size, 0u);
}

TEST(PorDeserializer, ReadRootString) {
    std::shared_ptr<const View::Unit> text(ReadFactory().CreateString(u"\u00e4 b"));
    EXPECT_EQ(PS::ReadRootString(ConstUnit(text)), "\xC3\xA4 b");

    std::shared_ptr<const View::Unit> number(ReadFactory().CreateUInt32(5));
    EXPECT_EQ(Catch([&] { PS::ReadRootString(ConstUnit(number)); }).Code, 0x00FA000Au);
    // The path step is inside the caught call as well. The missing child gives the same error as a
    // deserializer without a unit.
    const Caught missing = Catch([&] { PS::ReadRootString(ConstUnit(text).Child(".Nope")); });
    EXPECT_EQ(missing.Code, 0x00FA001Au);
    EXPECT_EQ(missing.Message, "POR: Cannot retrieve the source object.");
}

TEST(PorDeserializer, ContainersAndPaths) {
    // The tree read below is Address with City = 1, next to List with the elements 10 and 11.
    auto unit = Build([](auto& s) {
        s.BeginMeta(MetaInfo("R"));
        s.BeginMeta(MetaInfo("Address"));
        s.Write(MetaInfo("City"), uint32_t(1));
        s.EndMeta(MetaInfo("Address"));
        s.BeginMeta(MetaInfo("List"));
        s.BeginMeta(MetaInfo("vector"));
        s.Write(MetaInfo("item"), uint32_t(10));
        s.Write(MetaInfo("item"), uint32_t(11));
        s.EndMeta(MetaInfo("vector"));
        s.EndMeta(MetaInfo("List"));
        s.EndMeta(MetaInfo("R"));
    });
    ASSERT_TRUE(unit);
    auto d = PS::CreateDeserializer(unit.get(), 0, ReadFactory());
    // The root was written as "R" and is opened as "Root": its name is not compared, but the error
    // paths below use the one given here.
    d->StartReadMetaInfo(MetaInfo("Root"));

    d->StartReadMetaInfo(MetaInfo("Address"));
    // A missing property is reported with its own name and the path of the object that lacks it.
    Caught c = Catch([&] { uint32_t v; d->Read(MetaInfo("Street"), v); });
    EXPECT_EQ(c.Code, 0x00FA001Au);
    EXPECT_EQ(c.Message, "POR: An error occurred while deserializing property 'Street'. Object "
                         "'Root.Address' does not have such property.");
    // The error also carries a printed form of that object, which lists the property it does have.
    EXPECT_NE(c.Unit.find("City"), std::string::npos);
    // City is a plain number, so asking it for a property or a container fails, each time with a
    // message that names the expected kind.
    d->StartReadMetaInfo(MetaInfo("City"));
    c = Catch([&] { uint32_t v; d->Read(MetaInfo("Zip"), v); });
    EXPECT_EQ(c.Message, "POR: An error occurred while deserializing the composite value. Object "
                         "'Root.Address.City' is not of type 'Composite'.");
    c = Catch([&] { d->StartReadMetaInfo(MetaInfo("list")); });
    EXPECT_EQ(c.Message, "POR: An error occurred while deserializing the container value. Object "
                         "'Root.Address.City' is not of type 'Container'.");
    // The failed calls above opened nothing, so two closes lead from City over Address back to
    // Root. The name passed to the close is not compared.
    d->FinishReadMetaInfo(MetaInfo());
    d->FinishReadMetaInfo(MetaInfo());

    d->StartReadMetaInfo(MetaInfo("List"));
    d->StartReadMetaInfo(MetaInfo("set"));  // kinds are not compared
    // While elements remain, the next name is "item". After the last one it is the name the
    // container was opened with, here "set", which is how a reading loop finds the end.
    EXPECT_EQ(d->GetNextMeta().Name, "item");
    uint32_t v = 0;
    d->Read(MetaInfo("item"), v);
    EXPECT_EQ(v, 10u);
    d->Read(MetaInfo("item"), v);
    EXPECT_EQ(v, 11u);
    EXPECT_EQ(d->GetNextMeta().Name, "set");
    // Reading past the end has an error code of its own, different from that of a missing
    // property.
    c = Catch([&] { d->Read(MetaInfo("item"), v); });
    EXPECT_EQ(c.Code, 0x00FA000Fu);
    EXPECT_EQ(c.Message, "POR: Out of range.");
    // The cursor still stands on List, so the wrong requests that follow are all reported for
    // 'Root.List'.
    c = Catch([&] { d->StartReadMetaInfo(MetaInfo("optional")); });
    EXPECT_EQ(c.Message, "POR: An error occurred while deserializing the optional value. Object "
                         "'Root.List' is not of type 'Optional'.");
    c = Catch([&] { d->StartReadMetaInfo(MetaInfo("shared_ptr")); });
    EXPECT_EQ(c.Message, "POR: An error occurred while deserializing the pointer value. Object "
                         "'Root.List' is not of type 'Pointer'.");
    // Asking for the class name of something that is not a polymorphic pointer is reported through
    // the missing trait "IsPolymorph".
    c = Catch([&] { d->StartReadMetaInfo(MetaInfo("ClassID")); });
    EXPECT_EQ(c.Message, "POR: An error occurred while deserializing trait 'IsPolymorph'. Object "
                         "'Root.List' does not have such trait.");
    EXPECT_FALSE(c.Unit.empty());
}

TEST(PorDeserializer, OptionalsRecursionAndVersions) {
    auto unit = Build([](auto& s) {
        s.BeginMeta(MetaInfo("R", 5));
        s.BeginMeta(MetaInfo("optional_type"));
        s.Write(MetaInfo("is_null"), false);
        s.Write(MetaInfo("value"), uint32_t(3));
        s.EndMeta(MetaInfo("optional_type"));
        s.EndMeta(MetaInfo("R"));
    });
    // 8 is only the fallback: it is reported until Root is opened, and then the stored 5 takes its
    // place.
    auto d = PS::CreateDeserializer(unit.get(), 8, ReadFactory());
    EXPECT_EQ(d->GetSubjectVersion(), 8u);
    d->StartReadMetaInfo(MetaInfo("Root"));
    EXPECT_EQ(d->GetSubjectVersion(), 5u);
    // "optional" and "optional_type" are different forms. This unit was written as the second, so
    // the first is refused, while the next line succeeds.
    Caught c = Catch([&] { d->StartReadMetaInfo(MetaInfo("optional")); });
    EXPECT_EQ(c.Message, "POR: An error occurred while deserializing the optional value. Object "
                         "'Root' is not of type 'Optional'.");
    d->StartReadMetaInfo(MetaInfo("optional_type"));
    bool isNull = true;
    d->Read(MetaInfo("is_null"), isNull);
    EXPECT_FALSE(isNull);
    uint32_t value = 0;
    d->Read(MetaInfo("value"), value);  // no "IsRecursive": the same unit
    EXPECT_EQ(value, 3u);
    // The flag is looked up as a trait by its exact name, and this form stored "is_null" and not
    // "is_init".
    c = Catch([&] { d->Read(MetaInfo("is_init"), isNull); });
    EXPECT_EQ(c.Message, "POR: An error occurred while deserializing trait 'is_init'. Object "
                         "'Root' does not have such trait.");

    // A "Version" of another kind than QWord counts as none.
    auto dword = ReadFactory().CreateBool(true);
    Util::AddTrait(*dword, Title("Version"), ReadFactory().CreateUInt32(4), ReadFactory());
    auto d2 = PS::CreateDeserializer(dword.get(), 6, ReadFactory());
    // A stored version is taken when the root is opened, so it has to be opened before the
    // fallback 6 proves anything.
    d2->StartReadMetaInfo(MetaInfo(""));
    EXPECT_EQ(d2->GetSubjectVersion(), 6u);
}

TEST(PorDeserializer, ReadUnitCopiesOrEmpties) {
    auto unit = ReadFactory().CreateComposite();
    Util::AddProperty(*unit, Title("Nested"), ReadFactory().CreateInt64(-1), ReadFactory());
    // A trait without a value, added so that the comparison also shows whether traits are copied.
    Util::AddNilTrait(*unit, Title("Mark"), ReadFactory());
    auto d = PS::CreateDeserializer(unit.get(), 0, ReadFactory());
    // DynamicCast returns a void pointer, so the cast must name exactly the type that belongs to
    // the name asked for.
    auto* aware = static_cast<PS::PorAwareDeserializer*>(d->DynamicCast(PS::PorAwareDeserializerName));
    ASSERT_NE(aware, nullptr);
    EXPECT_EQ(&aware->GetUnitFactory(), &ReadFactory());
    Construction::UnitPtr copy;
    aware->ReadUnit(MetaInfo(""), copy);
    ASSERT_TRUE(copy);
    // The copy is a separate unit with the same content, so it does not depend on the source
    // staying alive.
    EXPECT_NE(copy.get(), unit.get());
    EXPECT_TRUE(Util::UnitsEqual(*copy, *unit));

    // A nil unit with the trait "IsEmpty" stands for no unit at all. copy still holds the earlier
    // result, so the check shows that it is reset.
    auto empty = ReadFactory().CreateNil();
    Util::AddNilTrait(*empty, Title("IsEmpty"), ReadFactory());
    auto d2 = PS::CreateDeserializer(empty.get(), 0, ReadFactory());
    d2->ReadUnit(MetaInfo(""), copy);
    EXPECT_FALSE(copy);
}

// An array unit that reports three elements and hands out none, as a lazy array of another
// store might; the deserializer then names the missing element itself.
class HollowArray final : public View::Unit, View::ArrayValue, View::Traits {
public:
    // The class has several bases, so the cast picks the one whose Visit overload tells the reader
    // that this is an array.
    void Accept(View::UnitReader& reader) const override { reader.Visit(static_cast<const View::ArrayValue&>(*this)); }
    const View::Traits& GetTraits() const override { return *this; }
    bool IsEmpty() const override { return false; }
    uint64_t Size() const override { return 3; }
    void Front(ItemProcessor<const View::Unit>&) const override {}
    void Back(ItemProcessor<const View::Unit>&) const override {}
    // Elements are delivered by calling the processor. Returning without a call means that nothing
    // was found, although Size promised three.
    void At(uint64_t, ItemProcessor<const View::Unit>&) const override {}
    void ForEach(ItemProcessor<const View::Unit>&) const override {}
    void ForEach(ItemProcessor<const View::Trait>&) const override {}
    void Find(const Title&, ItemProcessor<const View::Trait>&) const override {}
};

TEST(PorDeserializer, MissingElementIsNamedWithItsIndex) {
    HollowArray array;
    auto d = PS::CreateDeserializer(&array, 0, ReadFactory());
    d->StartReadMetaInfo(MetaInfo("Root"));
    d->StartReadMetaInfo(MetaInfo("vector"));
    uint32_t v = 0;
    // The size lets the read begin, and the failure comes only when At delivers nothing; the
    // message then gives the index as 'Root[0]'.
    Caught c = Catch([&] { d->Read(MetaInfo("item"), v); });
    EXPECT_EQ(c.Code, 0x00FA001Au);
    EXPECT_EQ(c.Message, "POR: An error occurred while deserializing the container element. No "
                         "data found at 'Root[0]'.");
    // The position moves on even when a read fails, so the second attempt names element 1.
    c = Catch([&] { d->Read(MetaInfo("item"), v); });
    EXPECT_EQ(c.Message, "POR: An error occurred while deserializing the container element. No "
                         "data found at 'Root[1]'.");
    EXPECT_EQ(d->GetNextMeta().Name, "item");  // the failed reads used up two of three
    c = Catch([&] { d->Read(MetaInfo("item"), v); });
    // With the third attempt all the promised elements are used up and the end of the container is
    // reported.
    EXPECT_EQ(d->GetNextMeta().Name, "vector");
}

// ---- unit transport -------------------------------------------------------------------------

// A serializer and deserializer without a byte form that record the named values they see.
class RecordingSerializer final : public Serializer {
public:
    // Holds the names in the order written. Only the flag is recorded with its value, and the byte
    // vector is marked as a blob with its content kept in Blob, ready for ReplayDeserializer.
    std::vector<std::string> Events;
    std::vector<uint8_t> Blob;
    void Write(const MetaInfo& m, bool v) override { Events.push_back(m.Name + "=" + (v ? "true" : "false")); }
    void Write(const MetaInfo& m, uint8_t) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, const Common::Guid&) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, const Common::Error&) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, const Common::String&) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, uint32_t) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, double) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, uint64_t) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, int32_t) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, int64_t) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, const std::string&) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, int16_t) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, uint16_t) override { Events.push_back(m.Name); }
    void Write(const MetaInfo& m, const std::vector<uint8_t>& v) override {
        Events.push_back(m.Name + "=blob");
        Blob = v;
    }
    void Write(const MetaInfo& m, const ::Serialization::SharedData&) override { Events.push_back(m.Name); }
    void GetData(std::vector<uint8_t>&) override {}
    ::Serialization::SharedData GetSharedData() override { return {}; }
    MetaInfo GetCurrentMeta() override { return {}; }
    // Nodes leave no trace, so Events lists only the values that were written.
    void BeginMeta(const MetaInfo&) override {}
    void EndMeta(const MetaInfo&) override {}
    void SetContext(void*) override {}
    void* GetContext() override { return nullptr; }
};

class ReplayDeserializer final : public Deserializer {
public:
    // Left unset, the bool read does not touch the caller's variable, which exposes the value
    // preset there.
    std::optional<bool> IsEmpty;
    std::vector<uint8_t> Blob;
    void Read(const MetaInfo&, bool& v) override {
        if (IsEmpty)
            v = *IsEmpty;
    }
    void Read(const MetaInfo&, uint8_t&) override {}
    void Read(const MetaInfo&, Common::Guid&) override {}
    void Read(const MetaInfo&, Common::Error&) override {}
    void Read(const MetaInfo&, Common::String&) override {}
    void Read(const MetaInfo&, uint32_t&) override {}
    void Read(const MetaInfo&, double&) override {}
    void Read(const MetaInfo&, uint64_t&) override {}
    void Read(const MetaInfo&, int32_t&) override {}
    void Read(const MetaInfo&, int64_t&) override {}
    void Read(const MetaInfo&, std::string&) override {}
    void Read(const MetaInfo&, int16_t&) override {}
    void Read(const MetaInfo&, uint16_t&) override {}
    // Hands out Blob whatever name is asked for; without a blob the caller gets an empty vector.
    void Read(const MetaInfo&, std::vector<uint8_t>& v) override { v = Blob; }
    void Read(const MetaInfo&, ::Serialization::SharedData&) override {}
    MetaInfo GetNextMeta() override { return {}; }
    void StartReadMetaInfo(const MetaInfo&) override {}
    void FinishReadMetaInfo(const MetaInfo&) override {}
    uint64_t GetSubjectVersion() override { return 0; }
};

TEST(UnitTransport, FallbackFormThroughAnySerializer) {
    std::shared_ptr<Construction::Unit> unit = ReadFactory().CreateComposite();
    Util::AddProperty(*unit, Title("A"), ReadFactory().CreateString(u"x"), ReadFactory());
    Util::AddTrait(*unit, Title("Is"), ReadFactory().CreateString(u"T"), ReadFactory());

    RecordingSerializer none;
    // For a null unit only the flag is written and no value follows.
    PS::SerializeConstUnit(none, nullptr);
    EXPECT_EQ(none.Events, std::vector<std::string>{"is_empty=true"});

    RecordingSerializer some;
    PS::SerializeConstUnit(some, unit);
    EXPECT_EQ(some.Events, (std::vector<std::string>{"is_empty=false", "value=blob"}));

    // Feeds the recorded bytes back in, so the unit passes through its byte form and must come
    // back with both property and trait.
    ReplayDeserializer replay;
    replay.IsEmpty = false;
    replay.Blob = some.Blob;
    std::shared_ptr<const View::Unit> back;
    PS::DeserializeConstUnit(replay, back);
    ASSERT_TRUE(back);
    EXPECT_TRUE(Util::UnitsEqual(*back, *unit));

    ReplayDeserializer untouched;  // the bool read leaves the preset true: no unit
    untouched.Blob = some.Blob;
    PS::DeserializeConstUnit(untouched, back);
    EXPECT_FALSE(back);

    // The flag promises a unit but the bytes are empty: this counts as no unit and raises no
    // error. back is set beforehand so that the reset is visible.
    ReplayDeserializer emptyValue;
    emptyValue.IsEmpty = false;
    back = unit;
    PS::DeserializeConstUnit(emptyValue, back);
    EXPECT_FALSE(back);

    ReplayDeserializer damaged;
    damaged.IsEmpty = false;
    // Bytes that do not form a unit make the call throw, and the target keeps the very pointer it
    // had before.
    damaged.Blob = {0x55, 0x07, 0x05};
    back = unit;
    EXPECT_EQ(Catch([&] { PS::DeserializeConstUnit(damaged, back); }).Code, 0x00FA0021u);
    EXPECT_EQ(back, unit);
}

TEST(UnitTransport, NativeThroughPorSerializer) {
    Construction::UnitPtr out;
    auto s = PS::CreateSerializer(ReadFactory(), out);
    s->BeginMeta(MetaInfo("Param"));
    // The POR serializer marks the missing unit with the trait "IsEmpty" on the node, the same
    // mark that ReadUnit turned into an empty result above.
    PS::SerializeConstUnit(*s, nullptr);
    s->EndMeta(MetaInfo("Param"));
    ASSERT_TRUE(out);
    EXPECT_TRUE(Util::HasTrait(*out, Title("IsEmpty")));

    auto d = PS::CreateDeserializer(out.get(), 0, ReadFactory());
    // Preset with a real unit, so a null afterwards can only come from the read.
    std::shared_ptr<const View::Unit> back = ReadFactory().CreateBool(true);
    PS::DeserializeConstUnit(*d, back);
    EXPECT_FALSE(back);

    // A bare value without properties or traits must come back as a unit of the same kind and
    // content.
    std::shared_ptr<const View::Unit> value = ReadFactory().CreateDouble(2.5);
    auto s2 = PS::CreateSerializer(ReadFactory(), out);
    s2->BeginMeta(MetaInfo("Param"));
    PS::SerializeConstUnit(*s2, value);
    s2->EndMeta(MetaInfo("Param"));
    auto d2 = PS::CreateDeserializer(out.get(), 0, ReadFactory());
    PS::DeserializeConstUnit(*d2, back);
    ASSERT_TRUE(back);
    EXPECT_TRUE(Util::UnitsEqual(*back, *value));
}

}  // namespace
