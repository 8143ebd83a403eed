// Conversions of the per-class handlers, shown as dumps of the converted objects.
#include "migration/export/class_conversions.h"

#include "common/error.h"
#include "dml/api/options_accessors.h"
#include "por/unit/const_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Dml::Migration;

// The first byte is the lowest of the leading 32-bit field, so 0xAB prints as 000000AB and not as
// AB000000. Giving it a value sets one GUID clearly apart from another in a dump.
Common::Guid ClassObjectsGuid(uint8_t last, uint8_t first = 0) {
    Common::Guid guid{};
    reinterpret_cast<uint8_t*>(&guid)[0] = first;
    reinterpret_cast<uint8_t*>(&guid)[15] = last;
    return guid;
}

// A small builder of objects: Set(path, unit) puts a value at a relative path.
struct ClassObject {
    Por::Unit Object{Por::CompositeUnit};
    // A reference to the default factory, which has to outlive the builder. It also makes the
    // struct impossible to assign, so the tables below build each object in place.
    Por::Construction::UnitFactory& Factory = *Por::GetDefaultUnitFactory();

    // Returns the builder itself so that calls can be chained. Composites missing along the path
    // are created, which lets ".Parameters.Name" be set on an empty object.
    ClassObject& Set(const char16_t* path, Por::Construction::UnitPtr value) {
        Object.ChildByPath(path).PutUnit(value);
        return *this;
    }
    ClassObject& U32(const char16_t* path, uint32_t value) { return Set(path, Factory.CreateUInt32(value)); }
    ClassObject& I64(const char16_t* path, int64_t value) { return Set(path, Factory.CreateInt64(value)); }
    ClassObject& Text(const char16_t* path, const char16_t* value) {
        return Set(path, Factory.CreateString(value));
    }
    ClassObject& Id(const char16_t* path, const Common::Guid& value) { return Set(path, Factory.CreateGuid(value)); }
    // The array is filled through a local wrapper, and a copy of its unit is what goes into the
    // object.
    ClassObject& Texts(const char16_t* path, std::initializer_list<const char16_t*> values) {
        Por::Unit array(Factory.CreateArray());
        for (const char16_t* value : values)
            array.GetArrayValue().PushBack(Factory.CreateString(value));
        return Set(path, array.CopyUnit());
    }
    // Adds a trait and leaves earlier ones of the same name in place. Calling it twice gives an
    // object with two sources, which one of the cases below depends on.
    ClassObject& SourceTrait(const char16_t* text) {
        Por::Util::AddTrait(*Object.ShareUnit(), "Source", Factory.CreateString(text), Factory);
        return *this;
    }
};

// The text values of the unit's traits of the name, joined with "+".
std::string ClassObjectTraitTexts(const Por::ConstUnit& unit, const Por::Title& name) {
    // Joining all values instead of reading the first makes a leftover visible: an old source kept
    // beside the new one would give "elsewhere+000000AB-...".
    std::string out;
    unit.GetTrait(name).ForEachValue([&](const Por::ConstUnit& value) {
        if (!out.empty())
            out += "+";
        out += Common::ToUtf8(Por::Util::GetValue<Common::String>(value));
    });
    return out;
}

// State and BackupState start at 7 and 3, so a conversion that forgets to reset them to 0 cannot
// pass unnoticed.
ClassObject MakeClassInstance() {
    ClassObject instance;
    instance.Id(u".ID", ClassObjectsGuid(1))
        .Id(u".HostID", ClassObjectsGuid(2, 0xAB))
        .U32(u".Type", 4)
        .U32(u".State", 7)
        .U32(u".BackupState", 3)
        .Texts(u".Parameters.Type", {u"mshyperv"})
        .Text(u".Parameters.Name", u"vm1");
    return instance;
}

// Shows the full result of one conversion. The host's GUID becomes the Source trait as text, State
// and BackupState go to 0, SourceTimeStamp is added as 1, and Parameters gains two searchable
// arrays, ResourceType and Vornic11Instance. The ID, host, type, name and existing parameters stay
// as they were. The dump lists children by name, not in the order they were set.
TEST(ClassObjectsTest, InstanceConversionGolden) {
    ClassObject instance = MakeClassInstance();
    // True means that the instance is to be kept; the dump is meaningful only then.
    ASSERT_TRUE(ConvertInstance(instance.Object));
    EXPECT_EQ(instance.Object.ToUtf8Text(), " Root (Composite)\n"
              "   [Source (Common::String) = 000000AB-0000-0000-0000-000000000002]\n"
              "   BackupState (j) = 0\n"
              "   HostID (Common::Guid) = 000000AB-0000-0000-0000-000000000002\n"
              "   ID (Common::Guid) = 00000000-0000-0000-0000-000000000001\n"
              "   Parameters (Composite)\n"
              "     Name (Common::String) = vm1\n"
              "     ResourceType (Array)\n"
              "       [Searchable (NIL)]\n"
              "       0 (Common::String) = 17\n"
              "     Type (Array)\n"
              "       0 (Common::String) = mshyperv\n"
              "     Vornic11Instance (Array)\n"
              "       [Searchable (NIL)]\n"
              "       0 (Common::String) = 1\n"
              "   SourceTimeStamp (x) = 1\n"
              "   State (j) = 0\n"
              "   Type (j) = 4\n");
}

TEST(ClassObjectsTest, InstanceCasesAroundTheConversion) {
    const std::u16string host = u"000000AB-0000-0000-0000-000000000002";
    struct Case {
        const char* Name;
        ClassObject Object;
        bool Kept;
        std::string Source;     // the "Source" traits joined
        int64_t TimeStamp;
        std::string ResourceType;
    };
    // All cases start from the same instance, and the lines after the table change them by index.
    // A new case has to go at the end, or those indexes must be moved along with it.
    Case cases[] = {
        {"source already the host", MakeClassInstance(), true, "", 1, "17"},
        {"other source replaced", MakeClassInstance(), true, "", 1, "17"},
        {"time stamp 0 kept", MakeClassInstance(), true, "", 0, "17"},
        {"replica", MakeClassInstance(), true, "", 1, "57"},
        {"no backup state added", MakeClassInstance(), true, "", 1, "17"},
    };
    // The source is already right and must stay single. Adding it without looking would give the
    // host's GUID twice in the joined text.
    cases[0].Object.SourceTrait(host.c_str());
    // Two foreign sources are put on, and both have to be gone afterwards, so removing only the
    // first would fail.
    cases[1].Object.SourceTrait(u"elsewhere").SourceTrait(u"other");
    // A time stamp that is present is kept even when it is 0; the 1 is only for objects that have
    // none. Testing the value instead of its presence would break this case.
    cases[2].Object.I64(u".SourceTimeStamp", 0);
    // The replica flag is the text "1", and it changes the resource type from 17 to 57.
    cases[3].Object.Text(u".Parameters.IsHypervisorReplica", u"1");
    // BackupState is reset where it exists and is not created where it does not.
    cases[4].Object.Object.Child("BackupState").Remove();
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(ConvertInstance(c.Object.Object));
        EXPECT_EQ(ClassObjectTraitTexts(c.Object.Object, "Source"),
                  "000000AB-0000-0000-0000-000000000002");
        EXPECT_EQ(Por::Util::GetValue<int64_t>(c.Object.Object.Child("SourceTimeStamp")), c.TimeStamp);
        EXPECT_EQ(Common::ToUtf8(Por::Util::GetValue<Common::String>(
                      c.Object.Object.ChildByPath(u".Parameters.ResourceType.0"))),
                  c.ResourceType);
        // Only the case that removed BackupState expects it to be missing, and it is recognised by
        // its name, so that text must match the one in the table.
        EXPECT_EQ(c.Object.Object.Child("BackupState").IsValid(), std::string(c.Name) != "no backup state added");
    }

    // Type 14 is left out by returning false. The dump before and after must be equal: the
    // decision falls before anything in the object is changed.
    ClassObject server = MakeClassInstance();
    server.U32(u".Type", 14);
    const std::string before = server.Object.ToUtf8Text();
    EXPECT_FALSE(ConvertInstance(server.Object));
    EXPECT_EQ(server.Object.ToUtf8Text(), before);

    // HostID and Type are both required, and leaving one out is an error rather than a reason to
    // skip the instance.
    ClassObject noHost = MakeClassInstance();
    noHost.Object.Child("HostID").Remove();
    EXPECT_THROW(ConvertInstance(noHost.Object), Common::Error);
    ClassObject noType = MakeClassInstance();
    noType.Object.Child("Type").Remove();
    EXPECT_THROW(ConvertInstance(noType.Object), Common::Error);
    // A composite directly below Parameters is refused even when it is empty, so it is the kind of
    // the value that counts and not what is inside.
    ClassObject composite = MakeClassInstance();
    composite.Set(u".Parameters.Inner", composite.Factory.CreateComposite());
    EXPECT_THROW(ConvertInstance(composite.Object), Common::Error);
}

// The aspect conversion resets State from 4 to 0 and adds a searchable ResourceType, here 44. It
// creates Parameters for that when the object has none, and HostInfo is kept. Unlike an instance,
// an aspect gets neither a Source trait nor a SourceTimeStamp.
TEST(ClassObjectsTest, AspectConversionGolden) {
    ClassObject aspect;
    aspect.Id(u".Key.ID", ClassObjectsGuid(1)).Id(u".Key.HostID", ClassObjectsGuid(2))
        .U32(u".Type", 1).U32(u".State", 4).U32(u".HostInfo.OS.OSCaps", 1);
    // Nothing is returned, so an aspect cannot be left out: it is converted or the call throws.
    ConvertInstanceAspect(aspect.Object);
    EXPECT_EQ(aspect.Object.ToUtf8Text(), " Root (Composite)\n"
              "   HostInfo (Composite)\n"
              "     OS (Composite)\n"
              "       OSCaps (j) = 1\n"
              "   Key (Composite)\n"
              "     HostID (Common::Guid) = 00000000-0000-0000-0000-000000000002\n"
              "     ID (Common::Guid) = 00000000-0000-0000-0000-000000000001\n"
              "   Parameters (Composite)\n"
              "     ResourceType (Array)\n"
              "       [Searchable (NIL)]\n"
              "       0 (Common::String) = 44\n"
              "   State (j) = 0\n"
              "   Type (j) = 1\n");
    // The ID alone is not enough; without Type the conversion throws.
    ClassObject untyped;
    untyped.Id(u".Key.ID", ClassObjectsGuid(1));
    EXPECT_THROW(ConvertInstanceAspect(untyped.Object), Common::Error);
}

// The addresses b, a, b come out as a, b: sorted, with the duplicate dropped, and marked as a set
// by the IsContainer trait. The other fields of the machine are untouched.
TEST(ClassObjectsTest, MachineAddressesBecomeASortedSet) {
    ClassObject machine;
    machine.Id(u".ID", ClassObjectsGuid(3))
        .Texts(u".Info.ResidentialAddresses", {u"b", u"a", u"b"})
        .Text(u".MachineAddress", u"a")
        .U32(u".Info.Role", 1);
    ConvertMachine(machine.Object);
    EXPECT_EQ(machine.Object.ToUtf8Text(), " Root (Composite)\n"
              "   ID (Common::Guid) = 00000000-0000-0000-0000-000000000003\n"
              "   Info (Composite)\n"
              "     ResidentialAddresses (Array)\n"
              "       [IsContainer (Common::String) = set]\n"
              "       0 (Common::String) = a\n"
              "       1 (Common::String) = b\n"
              "     Role (j) = 1\n"
              "   MachineAddress (Common::String) = a\n");

    // A machine without any addresses is no error and reads as having none.
    ClassObject bare;
    bare.Id(u".ID", ClassObjectsGuid(4));
    ConvertMachine(bare.Object);
    EXPECT_EQ(bare.Object.ChildByPath(u".Info.ResidentialAddresses").GetArraySize(), 0u);

    // Index 0 holds a valid text and index 1 a number, so the error has to come from the second
    // element.
    ClassObject numbered;
    numbered.Texts(u".Info.ResidentialAddresses", {u"a"});
    numbered.Object.ChildByPath(u".Info.ResidentialAddresses").GetArrayValue().PushBack(numbered.Factory.CreateUInt32(5));
    // Caught by hand rather than with EXPECT_THROW, because the code and the message are checked
    // as well. The message must give the full path down to the element, counted from zero, so that
    // ".1" points at the number.
    try {
        ConvertMachine(numbered.Object);
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00FA0018u);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()), "Failed to convert unit at '.Info.ResidentialAddresses.1'");
    }
}

// The text opens with the three bytes of a UTF-8 byte order mark, which the loader has to accept.
// A hexadecimal escape in C++ runs on as long as hexadecimal digits follow, so it matters that "<"
// comes right after \xBF.
constexpr const char* ClassObjectsRemovablePacket =
    "\xEF\xBB\xBF<XML_SERIALIZER><SerializedObject version=\"12\"><Behavior>1</Behavior>"
    "<AssignedDrives><vector><item>E:</item></vector></AssignedDrives>"
    "<MediaPoolID>pool</MediaPoolID><LibraryID>lib</LibraryID></SerializedObject>"
    "</XML_SERIALIZER>";

// Two things change in a location. LocationUri is built from the host and the location ID as
// "arl:/host/location", replaces the old text and is marked as the primary key. The settings blob
// is loaded and replaced by a composite: the packet's class becomes the Is trait, version 12 the
// Version trait, and each element a child of its own kind, such as Behavior as a number.
TEST(ClassObjectsTest, LocationGetsItsUriAndSettingsUnit) {
    ClassObject location;
    // The string gives the blob its exact range, without the zero that ends the literal.
    const std::string packet = ClassObjectsRemovablePacket;
    location.Id(u".LocationID", ClassObjectsGuid(9, 0x1F))
        .Id(u".Host", ClassObjectsGuid(8))
        .Text(u".LocationUri", u"old")
        .Set(u".Location.Settings.RemovableSettings",
             location.Factory.CreateBlob(Por::Blob(packet.begin(), packet.end())));
    ConvertLocation(location.Object);
    EXPECT_EQ(location.Object.ToUtf8Text(), " Root (Composite)\n"
              "   Host (Common::Guid) = 00000000-0000-0000-0000-000000000008\n"
              "   Location (Composite)\n"
              "     Settings (Composite)\n"
              "       RemovableSettings (Composite)\n"
              "         [Is (Common::String) = LocationManagement::RemovableLocationSettings]\n"
              "         [Version (y) = 12]\n"
              "         AssignedDrives (Array)\n"
              "           [IsContainer (Common::String) = vector]\n"
              "           0 (Common::String) = E:\n"
              "         Behavior (j) = 1\n"
              "         LibraryID (Common::String) = lib\n"
              "         MediaPoolID (Common::String) = pool\n"
              "   LocationID (Common::Guid) = 0000001F-0000-0000-0000-000000000009\n"
              "   LocationUri (Common::String) = arl:/00000000-0000-0000-0000-000000000008/0000001F-0000-0000-0000-000000000009\n"
              "     [PrimaryKey (NIL)]\n");

    // All three cases leave the settings as they are, each for a different reason, while UriSet
    // tells whether the URI must still be made.
    struct Case {
        const char* Name;
        ClassObject Object;
        bool UriSet;
    } cases[] = {{"no host", ClassObject(), false},
                 {"empty blob", ClassObject(), true},
                 {"composite settings", ClassObject(), true}};
    // The packet is a valid one, so it stays a blob only because Host is missing. Without a host
    // no URI can be built either.
    cases[0].Object.Id(u".LocationID", ClassObjectsGuid(1)).Set(u".Location.Settings.RemovableSettings", cases[0].Object.Factory.CreateBlob(Por::Blob(packet.begin(), packet.end())));
    // An empty blob is no damaged packet: it is left alone, and the URI is still set.
    cases[1].Object.Id(u".LocationID", ClassObjectsGuid(1)).Id(u".Host", ClassObjectsGuid(2)).Set(u".Location.Settings.RemovableSettings", cases[1].Object.Factory.CreateBlob(Por::Blob()));
    // Settings that are already a composite have nothing to load and are not touched.
    cases[2].Object.Id(u".LocationID", ClassObjectsGuid(1)).Id(u".Host", ClassObjectsGuid(2)).U32(u".Location.Settings.RemovableSettings.Behavior", 2);
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Taken before the conversion and compared after it, so the check covers the kind of the
        // settings as well as their content.
        const std::string settings = c.Object.Object.ChildByPath(u".Location.Settings").ToUtf8Text();
        ConvertLocation(c.Object.Object);
        EXPECT_EQ(c.Object.Object.ChildByPath(u".Location.Settings").ToUtf8Text(), settings);
        EXPECT_EQ(c.Object.Object.Child("LocationUri").IsValid(), c.UriSet);
    }

    TestSupport::ExpectAssertions();  // the packet that does not load is reported
    // One byte is enough to tell damaged from empty: it has to be loaded, the load fails, and the
    // whole conversion throws. Inside a handler this is what makes the location a failed object.
    ClassObject damaged;
    damaged.Id(u".LocationID", ClassObjectsGuid(1)).Id(u".Host", ClassObjectsGuid(2))
        .Set(u".Location.Settings.RemovableSettings", damaged.Factory.CreateBlob(Por::Blob{'x'}));
    EXPECT_THROW(ConvertLocation(damaged.Object), Common::Error);
}

TEST(ClassObjectsTest, ReadSpecsPageByKey) {
    Por::Unit pattern(Por::CompositeUnit);
    pattern.GetTrait("Is").AssignText("GroupManagement::Group");
    // The read asks for keys greater than the last one handled.
    const Dml::ViewSpec groups = MakeGuidKeyReadSpec(pattern, "ID", ClassObjectsGuid(5));
    EXPECT_EQ(Por::ConstUnit(groups.Pattern).ToUtf8Text(), " Root (Composite)\n"
              "   [Is (Common::String) = GroupManagement::Group]\n"
              "   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000\n"
              "     [Greater (Common::Guid) = 00000000-0000-0000-0000-000000000005]\n");
    // Sorting by the same key is what makes this kind of paging work. In any other order, keys
    // below the last one could still be waiting and would be lost.
    EXPECT_EQ(Por::ConstUnit(groups.Options).ToUtf8Text(), " Root (Composite)\n"
              "   SortingOptions (Composite)\n"
              "     ID (Common::Guid) = 00000000-0000-0000-0000-000000000000\n"
              "       [Ascending  (NIL)]\n");
    // The caller's pattern must stay as it was, because it is used again for the next read. A
    // condition written into it would carry over from one read to the next.
    EXPECT_EQ(pattern.ToUtf8Text(), " Root (Composite)\n   [Is (Common::String) = GroupManagement::Group]\n");

    // On a first read neither the given key 5 nor the count 3 may show up in the spec, whatever
    // the caller passes.
    const Dml::ViewSpec first = MakeAspectReadSpec(pattern, true, ClassObjectsGuid(5), 3);
    EXPECT_EQ(Por::ConstUnit(first.Pattern).ToUtf8Text(), " Root (Composite)\n"
              "   [Is (Common::String) = GroupManagement::Group]\n"
              "   Key (Composite)\n"
              "     ID (Common::Guid) = 00000000-0000-0000-0000-000000000000\n"
              "       [Greater (Common::Guid) = 00000000-0000-0000-0000-000000000000]\n");
    // Two sorting keys stand in an array because their order matters: ID first, then HostID. A
    // composite, which is enough for one key, lists its children by name and would not keep it.
    EXPECT_EQ(Por::ConstUnit(first.Options).ToUtf8Text(), " Root (Composite)\n"
              "   SortingOptions (Array)\n"
              "     0 (Composite)\n"
              "       Key (Composite)\n"
              "         ID (Common::Guid) = 00000000-0000-0000-0000-000000000000\n"
              "           [Ascending  (NIL)]\n"
              "     1 (Composite)\n"
              "       Key (Composite)\n"
              "         HostID (Common::Guid) = 00000000-0000-0000-0000-000000000000\n"
              "           [Ascending  (NIL)]\n");
    // A later read includes the last ID again and skips what was handled under it. With ID 5 and a
    // count of 3, the read starts at the first aspect with ID 5 and passes over three.
    const Dml::ViewSpec next = MakeAspectReadSpec(pattern, false, ClassObjectsGuid(5), 3);
    EXPECT_EQ(Por::ConstUnit(next.Pattern).ToUtf8Text(), " Root (Composite)\n"
              "   [Is (Common::String) = GroupManagement::Group]\n"
              "   Key (Composite)\n"
              "     ID (Common::Guid) = 00000000-0000-0000-0000-000000000000\n"
              "       [GreaterEqual (Common::Guid) = 00000000-0000-0000-0000-000000000005]\n");
    // HostID has to remain the second key here: the offset is right only if aspects with the same
    // ID come in the same order on every read.
    EXPECT_EQ(Dml::Query::GetSortingOptions(*next.Options).size(), 2u);
    EXPECT_EQ(Por::Util::GetValue<uint32_t>(Por::ConstUnit(next.Options).Child("OffsetOptions")), 3u);
}

}  // namespace
