/*
 * Checks the conversions that rework objects and stored packets for an export: deriving a resource
 * type, building dictionaries and sets, and turning an XML packet into a unit. Most tests build
 * their input, run one conversion and compare the text dump of the whole result, so names, order,
 * marks and value kinds count as much as the values. Where UpdateResourceType fails, it must throw
 * a Common::Error and leave the object as it was, which is seen by comparing dumps from before and
 * after. Two further tests feed in thousands of damaged packets and odd objects drawn from fixed
 * seeds, so a failing round comes back in the next run.
 */
#include "migration/export/class_conversions.h"

#include "common/error.h"
#include "por/unit/const_unit.h"
#include "por/unit/key_marks.h"
#include "serialize/xml_packet_serializer.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace Dml::Migration;

// The object with a text, number or GUID put at each relative path.
struct ConversionField {
    // Starts with a dot and is relative to the object; a trailing "[]" means one more element for
    // the array of that name.
    const char* Path;
    // Chooses the factory call, and with it the kind of the stored value. The conversions tell
    // kinds apart: a Type of 4 is read as UInt32 but refused as Int64.
    enum Kind { Text, UInt32, Int64, Composite, Blob } Type;
    // Always given as text and parsed according to the kind. A Composite ignores it, and text that
    // is no number makes std::stoul or std::stoll throw in the test itself.
    std::string Value;
};

// Puts the fields in the order of the list, which matters for arrays: their elements keep that
// order. Parents on the way, such as HostInfo and OS, need no fields of their own.
Por::Unit MakeConversionObject(std::initializer_list<ConversionField> fields) {
    Por::Unit object(Por::CompositeUnit);
    Por::Construction::UnitFactory& factory = *object.GetFactory();
    for (const ConversionField& field : fields) {
        Por::Construction::UnitPtr value;
        switch (field.Type) {
        case ConversionField::Text:
            value = factory.CreateString(Common::FromUtf8(field.Value.c_str()));
            break;
        case ConversionField::UInt32:
            value = factory.CreateUInt32(static_cast<uint32_t>(std::stoul(field.Value)));
            break;
        case ConversionField::Int64:
            value = factory.CreateInt64(std::stoll(field.Value));
            break;
        case ConversionField::Composite:
            value = factory.CreateComposite();
            break;
        case ConversionField::Blob:
            value = factory.CreateBlob(Por::Blob(field.Value.begin(), field.Value.end()));
            break;
        }
        const std::string path = field.Path;
        // "name[]" appends the value to the array at name.
        if (path.size() > 2 && path.compare(path.size() - 2, 2, "[]") == 0) {
            // Drops the two brackets: ".Parameters.Type[]" with 18 characters becomes
            // ".Parameters.Type" with 16.
            Por::Unit array = object.ChildByPath(Common::FromUtf8(path.substr(0, path.size() - 2).c_str()));
            // The first element finds nothing at the path and puts an empty array there; later
            // ones find that array and append to it. GetArrayValue below relies on the array being
            // in place.
            if (!array.IsValid()) {
                Por::Construction::UnitPtr empty = factory.CreateArray();
                array.PutUnit(empty);
            }
            array.GetArrayValue().PushBack(std::move(value));
        } else {
            object.ChildByPath(Common::FromUtf8(path.c_str())).PutUnit(value);
        }
    }
    return object;
}

// Answers the single text of the array, or a marker that equals no expected value, so a wrong
// shape shows up in the comparison. An error from the update is passed on to the caller.
std::string ResourceTypeAfterUpdate(Por::Unit object) {
    UpdateResourceType(object);
    const Por::ConstUnit type = object.ChildByPath(u".Parameters.ResourceType");
    if (!type.IsArray() || type.GetArraySize() != 1)
        return "<not a single-element array>";
    return Common::ToUtf8(Por::Util::GetValue<Common::String>(type.Child(".0")));
}

// The rows show which input decides. OSCaps counts by bit 0: 3 is binary 11 and turns machine type
// 1 into 44, while 2 is binary 10 and leaves it at 1. For type 4 the parameters refine the result,
// and of several values the first is used: "mshyperv" before "xen" gives 17. A type without a
// mapping, such as 3, gives "0" and no error. A ResourceType already present is replaced, as an
// appended one would make the array too long for the helper.
TEST(ClassConversionsTest, ResourceTypeComesFromTypeParametersAndBootFlag) {
    using F = ConversionField;
    struct Case {
        const char* Name;
        Por::Unit Object;
        std::string Expected;
    } cases[] = {
        {"machine", MakeConversionObject({{".Type", F::UInt32, "1"}}), "1"},
        {"bootable machine",
         MakeConversionObject({{".Type", F::UInt32, "1"}, {".HostInfo.OS.OSCaps", F::UInt32, "3"}}), "44"},
        {"caps without bit 0",
         MakeConversionObject({{".Type", F::UInt32, "1"}, {".HostInfo.OS.OSCaps", F::UInt32, "2"}}), "1"},
        {"replica as text",
         MakeConversionObject({{".Type", F::UInt32, "4"}, {".Parameters.IsHypervisorReplica", F::Text, "1"}}),
         "57"},
        {"subtype in an array, first element wins",
         MakeConversionObject({{".Type", F::UInt32, "4"},
                               {".Parameters.Type[]", F::Text, "mshyperv"},
                               {".Parameters.Type[]", F::Text, "xen"}}),
         "17"},
        {"unknown type", MakeConversionObject({{".Type", F::UInt32, "3"}}), "0"},
        {"previous resource type replaced",
         MakeConversionObject({{".Type", F::UInt32, "14"}, {".Parameters.ResourceType[]", F::Text, "9"}}),
         "33"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ResourceTypeAfterUpdate(c.Object), c.Expected);
    }
}

// Compares the whole object, to show what the update leaves alone: Name, Zone and the Type array
// come out as they went in. Only the new ResourceType array carries the Searchable mark, and its
// text 31 follows from type 4 with "kvm".
TEST(ClassConversionsTest, ResourceTypeJoinsTheOtherParametersAsGolden) {
    using F = ConversionField;
    Por::Unit object = MakeConversionObject({{".Type", F::UInt32, "4"},
                                             {".Name", F::Text, "vm"},
                                             {".Parameters.Type[]", F::Text, "kvm"},
                                             {".Parameters.Zone", F::Text, "a"}});
    UpdateResourceType(object);
    EXPECT_EQ(object.ToUtf8Text(), " Root (Composite)\n"
              "   Name (Common::String) = vm\n"
              "   Parameters (Composite)\n"
              "     ResourceType (Array)\n"
              "       [Searchable (NIL)]\n"
              "       0 (Common::String) = 31\n"
              "     Type (Array)\n"
              "       0 (Common::String) = kvm\n"
              "     Zone (Common::String) = a\n"
              "   Type (j) = 4\n");
}

// A missing value and one of the wrong kind share the code 0x00FA0018; a composite in place of a
// parameter has its own, 0x00FA000A. The kinds are strict: a Type as Int64 and OSCaps as text are
// refused although their digits could be read.
TEST(ClassConversionsTest, UnreadableInputsFailAndLeaveTheObject) {
    using F = ConversionField;
    struct Case {
        const char* Name;
        Por::Unit Object;
        uint32_t Code;
    } cases[] = {
        {"no type", MakeConversionObject({{".Name", F::Text, "x"}}), 0x00FA0018},
        {"type of another kind", MakeConversionObject({{".Type", F::Int64, "4"}}), 0x00FA0018},
        {"composite parameter",
         MakeConversionObject({{".Type", F::UInt32, "4"}, {".Parameters.Inner", F::Composite, ""}}),
         0x00FA000A},
        {"number in a parameter array",
         MakeConversionObject({{".Type", F::UInt32, "4"}, {".Parameters.Type[]", F::UInt32, "1"}}),
         0x00FA0018},
        {"number parameter",
         MakeConversionObject({{".Type", F::UInt32, "4"}, {".Parameters.Type", F::Int64, "1"}}),
         0x00FA0018},
        {"caps of another kind",
         MakeConversionObject({{".Type", F::UInt32, "1"}, {".HostInfo.OS.OSCaps", F::Text, "1"}}),
         0x00FA0018},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Taken before the call, because the update works on the object in place.
        const std::string before = c.Object.ToUtf8Text();
        try {
            UpdateResourceType(c.Object);
            // Reached only when the update returns without throwing.
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), c.Code) << Common::ToUtf8(error.GetMessage());
        }
        // Stands after the try block, so a change made halfway through a failed update is noticed.
        EXPECT_EQ(c.Object.ToUtf8Text(), before);
    }
}

// The map keeps both values of "b" in the order they were added, so "2" stays ahead of "1";
// sorting the values would swap them. The keys come out in order, with the accented one behind the
// plain letters, and a key with one value still becomes an array.
TEST(ClassConversionsTest, ParametersDictionaryKeepsMapOrder) {
    InstanceParametersMap map;
    map.emplace(u"b", u"2");
    map.emplace(u"a", u"1");
    map.emplace(u"b", u"1");
    map.emplace(u"\u00e9t\u00e9", u"x");
    const Por::Unit dictionary(MakeParametersDictionary(map, *Por::GetDefaultUnitFactory()));
    EXPECT_EQ(dictionary.ToUtf8Text(), " Root (Composite)\n"
              "   a (Array)\n"
              "     [Searchable (NIL)]\n"
              "     0 (Common::String) = 1\n"
              "   b (Array)\n"
              "     [Searchable (NIL)]\n"
              "     0 (Common::String) = 2\n"
              "     1 (Common::String) = 1\n"
              "   \xC3\xA9t\xC3\xA9 (Array)\n"
              "     [Searchable (NIL)]\n"
              "     0 (Common::String) = x\n");
    // An object without parameters is no error; it gives an empty map.
    EXPECT_EQ(ReadInstanceParameters(MakeConversionObject({})).size(), 0u);
}

// A stored packet with the UTF-8 byte order mark in front. It is the input with a known result in
// the next test and the starting point for the random damage further down.
constexpr const char* StoredRemovablePacket =
    "\xEF\xBB\xBF<XML_SERIALIZER><SerializedObject version=\"12\"><Behavior>2</Behavior>"
    "<AssignedDrives><vector><item>E:</item><item>G:</item></vector></AssignedDrives>"
    "<MediaPoolID>pool</MediaPoolID><LibraryID>lib</LibraryID></SerializedObject>"
    "</XML_SERIALIZER>";

TEST(ClassConversionsTest, RemovableSettingsPacketBecomesRootOfVersion12) {
    const std::string packet = StoredRemovablePacket;
    LocationManagement::RemovableLocationSettings settings;
    // The packet is passed as a pointer and a length; size() leaves out the terminating zero.
    ReadRemovableSettings(packet.data(), packet.size(), settings);
    EXPECT_EQ(settings.Behavior, 2u);
    const Por::Unit unit(WriteRemovableSettings(settings, *Por::GetDefaultUnitFactory()));
    // Version 12 of the packet's object returns as a mark on the root, and the vector element as
    // the IsContainer mark of the array.
    EXPECT_EQ(unit.ToUtf8Text(), " Root (Composite)\n"
              "   [Is (Common::String) = LocationManagement::RemovableLocationSettings]\n"
              "   [Version (y) = 12]\n"
              "   AssignedDrives (Array)\n"
              "     [IsContainer (Common::String) = vector]\n"
              "     0 (Common::String) = E:\n"
              "     1 (Common::String) = G:\n"
              "   Behavior (j) = 2\n"
              "   LibraryID (Common::String) = lib\n"
              "   MediaPoolID (Common::String) = pool\n");

    // A packet the XML packet serializer writes reads back to the same record.
    LocationManagement::RemovableLocationSettings written;
    // The values are picked to be awkward in XML: a letter outside ASCII, and "&" and "<", which
    // must be escaped. LibraryID stays unset, to see that an empty text is read back as empty.
    written.Behavior = 7;
    written.AssignedDrives = {u"F:", u"\u00e9"};
    written.MediaPoolID = u"p&<";
    std::vector<uint8_t> bytes;
    {
        auto serializer = ::Serialization::CreateXMLPacketSerializer(2, 0);
        {
            ::Serialization::MetaScope object(*serializer, ::Serialization::MetaInfo("SerializedObject", 12));
            LocationManagement::WriteValue(*serializer, written);
        }
        // The scope of the object has ended by this point, so the bytes are taken from a finished
        // element.
        serializer->GetData(bytes);
    }
    // A fresh record, so that nothing read from the first packet can pass for a value of this one.
    LocationManagement::RemovableLocationSettings read;
    ReadRemovableSettings(bytes.data(), bytes.size(), read);
    EXPECT_EQ(read.Behavior, 7u);
    EXPECT_EQ(read.AssignedDrives, written.AssignedDrives);
    EXPECT_EQ(read.MediaPoolID, written.MediaPoolID);
    EXPECT_EQ(read.LibraryID, u"");

    // A packet without the object fails.
    const std::string other = "\xEF\xBB\xBF<XML_SERIALIZER><Other/></XML_SERIALIZER>";
    EXPECT_THROW(ReadRemovableSettings(other.data(), other.size(), settings), Common::Error);
}

// The second "b" is dropped and the rest is ordered as text, which puts the digits of the address
// before the letters. An empty set still becomes an array with its container mark.
TEST(ClassConversionsTest, AddressSetIsSortedAndUnique) {
    const Por::Unit unit(WriteAddressSet({u"b", u"a", u"b", u"10.0.0.1"}, *Por::GetDefaultUnitFactory()));
    EXPECT_EQ(unit.ToUtf8Text(), " Root (Array)\n"
              "   [IsContainer (Common::String) = set]\n"
              "   0 (Common::String) = 10.0.0.1\n"
              "   1 (Common::String) = a\n"
              "   2 (Common::String) = b\n");
    const Por::Unit empty(WriteAddressSet({}, *Por::GetDefaultUnitFactory()));
    EXPECT_EQ(empty.ToUtf8Text(), " Root (Array)\n"
              "   [IsContainer (Common::String) = set]\n");
}

// Random damage to stored packets: reading either succeeds or throws a Common::Error.
TEST(ClassConversionsTest, RandomRemovableSettingsPacketsOnlyFailWithErrors) {
    TestSupport::ExpectAssertions();  // packets that no longer load are reported
    const std::string packet = StoredRemovablePacket;
    std::mt19937 random(20115);
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = packet;
        const int changes = 1 + static_cast<int>(random() % 4);
        // The check for an empty packet also protects the modulo below, which would otherwise
        // divide by zero.
        for (int i = 0; i < changes && !damaged.empty(); ++i) {
            const size_t at = random() % damaged.size();
            // One of four kinds of damage: overwrite a byte, remove up to 16 bytes, repeat up to
            // 16 bytes in place, or cut off the rest. Lengths that reach past the end are
            // shortened by std::string, and a cut at 0 hands the reader an empty packet.
            switch (random() % 4) {
            case 0: damaged[at] = static_cast<char>(random()); break;
            case 1: damaged.erase(at, 1 + random() % 16); break;
            case 2: damaged.insert(at, damaged.substr(at, 1 + random() % 16)); break;
            default: damaged.resize(at); break;
            }
        }
        LocationManagement::RemovableLocationSettings settings;
        try {
            ReadRemovableSettings(damaged.data(), damaged.size(), settings);
            // Whatever could be read is converted too, so odd but readable settings also pass
            // through the writer. An exception of another type is not caught and fails the test.
            WriteRemovableSettings(settings, *Por::GetDefaultUnitFactory());
        } catch (const Common::Error&) {
        }
    }
}

// Random objects: the update either succeeds with a one-text ResourceType or throws a
// Common::Error and leaves the object unchanged.
TEST(ClassConversionsTest, RandomObjectsOnlyFailWithErrorsAndStayUnchanged) {
    std::mt19937 random(20114);
    const char* const texts[] = {"", "1", "Online", "vmwesx", "hci", "xen", "Type", "\xC3\xA9"};
    const char* const keys[] = {".Parameters.Type", ".Parameters.IsHypervisorReplica",
                                ".Parameters.ExchangeServerVersion",
                                ".Parameters.SqlServerDatabaseIsSystem", ".Parameters.Other"};
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    // Draws one of seven kinds of value, so every place that reads a value also meets kinds it
    // does not expect. Arrays get none, one or two elements, and about a quarter of these are
    // numbers instead of texts.
    auto randomValue = [&]() -> Por::Construction::UnitPtr {
        switch (random() % 7) {
        case 0: return factory.CreateUInt32(random() % 40);
        case 1: return factory.CreateInt64(static_cast<int64_t>(random() % 40));
        case 2: return factory.CreateString(Common::FromUtf8(texts[random() % 8]));
        case 3: return factory.CreateComposite();
        case 4: return factory.CreateNil();
        case 5: return factory.CreateGuid(Common::Guid());
        default: {
            Por::Construction::UnitPtr array = factory.CreateArray();
            Por::Unit handle(std::move(array));
            const int size = static_cast<int>(random() % 3);
            for (int i = 0; i < size; ++i)
                handle.GetArrayValue().PushBack(random() % 4 ? factory.CreateString(Common::FromUtf8(texts[random() % 8]))
                                                             : factory.CreateUInt32(1));
            return handle.CopyUnit();
        }
        }
    };
    int succeeded = 0;
    for (int round = 0; round < 3000; ++round) {
        Por::Unit object(Por::CompositeUnit);
        // About one object in five has no Type. Where there is one, three in four are numbers from
        // 0 to 33, so many rounds get past the first check and reach the parameters.
        if (random() % 5) {
            Por::Construction::UnitPtr type =
                random() % 4 ? factory.CreateUInt32(random() % 34) : randomValue();
            object.Child("Type").PutUnit(type);
        }
        const int parameters = static_cast<int>(random() % 4);
        for (int i = 0; i < parameters; ++i) {
            Por::Construction::UnitPtr value =
                random() % 3 ? factory.CreateString(Common::FromUtf8(texts[random() % 8])) : randomValue();
            object.ChildByPath(Common::FromUtf8(keys[random() % 5])).PutUnit(value);
        }
        // A third of the objects get OSCaps; half of those are numbers from 0 to 3, with bit 0
        // both set and clear.
        if (random() % 3 == 0) {
            Por::Construction::UnitPtr caps = random() % 2 ? factory.CreateUInt32(random() % 4) : randomValue();
            object.ChildByPath(u".HostInfo.OS.OSCaps").PutUnit(caps);
        }
        // Comes last because it puts a random value in the place of Parameters as a whole, so the
        // update also meets a Parameters that is no composite.
        if (random() % 8 == 0) {
            Por::Construction::UnitPtr odd = randomValue();
            object.Child("Parameters").PutUnit(odd);
        }
        const std::string before = object.ToUtf8Text();
        try {
            UpdateResourceType(object);
            // Counted as soon as the update returns. The assertions that follow end the test at
            // the first wrong object and print its dump from before the update.
            ++succeeded;
            const Por::ConstUnit type = object.ChildByPath(u".Parameters.ResourceType");
            ASSERT_TRUE(type.IsArray()) << before;
            ASSERT_EQ(type.GetArraySize(), 1u) << before;
        } catch (const Common::Error&) {
            ASSERT_EQ(object.ToUtf8Text(), before);
        }
    }
    // Keeps the test meaningful: if every update threw, all the checks in the loop would still
    // pass.
    EXPECT_GT(succeeded, 100);
}

}  // namespace
