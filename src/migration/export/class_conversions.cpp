/*
 * Rewrites single objects in place and builds the read requests that fetch them in batches. The
 * conversions read values through child handles, make replacement units with the object's factory
 * and put them back at fixed paths. Instances and aspects both go through UpdateResourceType,
 * which reads the parameters into a map, computes the type and merges it back as a one-entry diff.
 * The read-spec builders put a key condition into a copy of the class pattern and pair it with
 * sorting on the same key, because paging by key works only when results arrive in key order.
 */
#include "migration/export/class_conversions.h"

#include "common/uri/arl_uri.h"
#include "dml/api/options_accessors.h"
#include "migration/copy/value_constraints.h"
#include "por/utilities/dictionary.h"
#include "por/unit/key_marks.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/module_error.h"
#include "por/unit/value_kind.h"
#include "serialize/generated/fields.h"
#include "serialize/por_serializer.h"
#include "serialize/xml_packet_deserializer.h"

#include <string>

namespace Dml::Migration {
namespace {

// The name of a POR property as UTF-16 text.
Common::String ConversionPropertyName(const Por::Title& name) {
    Common::String text;
    Common::Utf8ToUtf16(text, name.GetText());
    return text;
}

// One parameter property into the map: a text, or an array of texts.
void AddConvertedInstanceParameter(const Por::Title& name, const Por::ConstUnit& value,
                          InstanceParametersMap& parameters) {
    const Common::String key = ConversionPropertyName(name);
    const uint32_t kind = value.GetValueType();
    if (kind == Por::KindArray) {
        // Elements are the children ".0", ".1" and so on, all stored under the same key: "A":
        // ["x", "y"] gives the entries (A, x) and (A, y), and an empty array gives none.
        const uint64_t size = value.GetArraySize();
        for (uint64_t index = 0; index < size; ++index)
            parameters.emplace(key, Por::Util::GetValue<Common::String>(
                                        value.Child("." + std::to_string(index))));
        return;
    }
    // A composite is rejected here so that the error names the property; other kinds are left to
    // GetValue.
    if (kind == Por::KindComposite)
        Common::ThrowError(
            Por::Util::Detail::MakePropertyTypeMismatchError(name, Por::KindString, kind));
    parameters.emplace(key, Por::Util::GetValue<Common::String>(value));
}

// Falls back to the default factory when the handle carries none, so callers can always create
// units.
Por::Construction::UnitFactory& ConversionFactory(const Por::ConstUnit& object) {
    return object.GetFactory() ? *object.GetFactory() : *Por::GetDefaultUnitFactory();
}

void PutConversionUInt32(Por::Unit location, uint32_t value) {
    Por::Construction::UnitPtr unit = ConversionFactory(location).CreateUInt32(value);
    location.PutUnit(unit);
}

// Applies {"Parameters": {name: ["<value>"]}} to the object as a diff.
void PutSingleConvertedParameter(Por::Unit& object, const Common::String& name, const Common::String& value) {
    Por::Construction::UnitFactory& factory = ConversionFactory(object);
    InstanceParametersMap entry;
    entry.emplace(name, value);
    Por::Construction::UnitPtr dictionary = MakeParametersDictionary(entry, factory);
    Por::Unit diff(factory.CreateComposite());
    diff.Child("Parameters").PutUnit(dictionary);
    // A diff changes only what it names, so the other parameters stay; putting the dictionary at
    // "Parameters" directly would drop them.
    object.ApplyDiff(diff);
}

Common::String ConversionGuidText(const Common::Guid& guid) {
    return Common::FromUtf8(Common::GuidToText(guid));
}

// State = 0 and BackupState = 0 when present.
void ResetConvertedInstanceStates(Por::Unit& object) {
    // State is written even when the object lacks it, whereas BackupState is never created.
    PutConversionUInt32(object.Child("State"), 0);
    if (object.Child("BackupState").IsValid())
        PutConversionUInt32(object.Child("BackupState"), 0);
}

// The sorting options {"SortingOptions": {key: null GUID with "Ascending "}}.
std::shared_ptr<const Por::View::Unit> MakeGuidKeySorting(Por::Construction::UnitFactory& factory,
                                                          const char* keyName) {
    Por::Unit options(factory.CreateComposite());
    Por::Unit key = options.Child("SortingOptions").Child(keyName);
    // The null GUID only gives the sort key a typed value; the direction is carried by the Nil
    // trait added to it.
    Por::Construction::UnitPtr zero = factory.CreateGuid(Common::Guid());
    key.PutUnit(zero);
    Por::Util::AddNilTrait(key.GetTrait(Dml::Query::OptionNames::Ascending).GetOwnerUnit(),
                           Dml::Query::OptionNames::Ascending, factory);
    return options.ShareUnit();
}

// Appends {path: null GUID} ascending to the options' "SortingOptions" array.
void AddAscendingGuidSorting(const Por::Unit& options, const Common::String& path) {
    // Each call appends one array element, so the order of the calls is the sort priority.
    Por::Construction::UnitFactory& factory = ConversionFactory(options);
    Por::Unit key(factory.CreateComposite());
    Por::Construction::UnitPtr zero = factory.CreateGuid(Common::Guid());
    key.ChildByPath(path).PutUnit(zero);
    Dml::Query::AddSorting(options, key, Dml::Query::OptionNames::Ascending);
}

}  // namespace

void PutGuidCondition(Por::Unit& location, const Por::Title& comparison, const Common::Guid& value) {
    Por::Detail::UnaryConstraint<Common::Guid> condition(comparison, value);
    location.ApplyConstraint(&condition);
}

// The comparison is strict, so the object that supplied lastKey is not read again. A null lastKey
// starts at the beginning of the class.
Dml::ViewSpec MakeGuidKeyReadSpec(const Por::ConstUnit& classPattern, const char* keyName,
                                  const Common::Guid& lastKey) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Unit pattern(classPattern);  // a deep copy: the handler's pattern stays as it is
    Por::Unit key = pattern.Child(keyName);
    PutGuidCondition(key, "Greater", lastKey);
    return Dml::ViewSpec{pattern.ShareUnit(), MakeGuidKeySorting(factory, keyName)};
}

Dml::ViewSpec MakeAspectReadSpec(const Por::ConstUnit& classPattern, bool first,
                                 const Common::Guid& lastKey, uint32_t handledUnderLastKey) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Unit pattern(classPattern);  // a deep copy: the handler's pattern stays as it is
    Por::Unit id = pattern.ChildByPath(u".Key.ID");
    // Several aspects can share one ID, one for each host. A strict comparison on later batches
    // would lose those of lastKey that did not fit into the previous batch, so they ask for
    // lastKey again and skip what was handled.
    if (first)
        PutGuidCondition(id, "Greater", Common::Guid());
    else
        PutGuidCondition(id, "GreaterEqual", lastKey);
    // An array of sort keys keeps their order: ID first, then HostID.
    Por::Unit options(factory.CreateComposite());
    AddAscendingGuidSorting(options, u".Key.ID");
    AddAscendingGuidSorting(options, u".Key.HostID");
    if (!first && handledUnderLastKey > 0) {
        // With 3 aspects of lastKey handled, the read matches IDs from lastKey on and skips 3
        // rows, starting at the fourth aspect of that ID. This holds only because sorting by ID
        // and then HostID puts the handled ones first.
        Por::Construction::UnitPtr offset = factory.CreateUInt32(handledUnderLastKey);
        options.Child("OffsetOptions").PutUnit(offset);
    }
    return Dml::ViewSpec{pattern.ShareUnit(), options.ShareUnit()};
}

bool ConvertInstance(Por::Unit& object) {
    // The type is tested before the first write, which is what leaves a skipped instance
    // unchanged. A missing Type passes this test and fails later in UpdateResourceType.
    const Por::ConstUnit type = object.Child("Type");
    if (type.IsValid() && Por::Util::GetValue<uint32_t>(type) == 14)
        return false;
    ResetConvertedInstanceStates(object);
    const Common::String host =
        ConversionGuidText(Por::Util::GetValue<Common::Guid>(object.Child("HostID")));
    Por::Construction::UnitFactory& factory = ConversionFactory(object);
    {
        // A "Source" trait with another value is removed before the new one is added, so the old
        // host text does not remain beside it. The block releases the shared root before the
        // object is changed further.
        const std::shared_ptr<Por::Construction::Unit> root = object.ShareUnit();
        if (!Por::Util::HasTraitWithValue(*root, "Source", host)) {
            Por::Util::RemoveTrait(*root, "Source");
            Por::Util::AddTrait(*root, "Source", factory.CreateString(host), factory);
        }
    }
    if (!object.Child("SourceTimeStamp").IsValid()) {
        Por::Construction::UnitPtr stamp = factory.CreateInt64(1);
        object.Child("SourceTimeStamp").PutUnit(stamp);
    }
    // The resource type is computed before the marker parameter below is added, so GetResourceType
    // does not see that marker among the parameters. Swapping the two lines would change its
    // input.
    UpdateResourceType(object);
    PutSingleConvertedParameter(object, u"Vornic11Instance", u"1");
    return true;
}

// The object needs a valid Type, as for an instance, since the resource type is derived from it.
void ConvertInstanceAspect(Por::Unit& object) {
    ResetConvertedInstanceStates(object);
    UpdateResourceType(object);
}

void ConvertMachine(Por::Unit& object) {
    // The std::set both sorts and removes duplicates: the list ["b", "a"] with the MachineAddress
    // "a" becomes a, b.
    std::set<Common::String> addresses;
    const Por::ConstUnit list = object.ChildByPath(u".Info.ResidentialAddresses");
    if (list.IsArray()) {
        const uint64_t size = list.GetArraySize();
        for (uint64_t index = 0; index < size; ++index)
            addresses.insert(
                Por::Util::GetValue<Common::String>(list.Child("." + std::to_string(index))));
    }
    const Por::ConstUnit machineAddress = object.Child("MachineAddress");
    if (machineAddress.IsValid())
        addresses.insert(Por::Util::GetValue<Common::String>(machineAddress));
    // The set is complete before the put, which replaces the very list read above. It is written
    // even when no address was found, so the property then holds an empty set.
    Por::Construction::UnitPtr set = WriteAddressSet(addresses, ConversionFactory(object));
    object.ChildByPath(u".Info.ResidentialAddresses").PutUnit(set);
}

void ConvertLocation(Por::Unit& object) {
    // Both parts of the URI are required. The check precedes every write, so an object lacking
    // either one also keeps its removable settings as they are.
    const Por::ConstUnit locationId = object.Child("LocationID");
    const Por::ConstUnit host = object.Child("Host");
    if (!locationId.IsValid() || !host.IsValid())
        return;
    Por::Construction::UnitFactory& factory = ConversionFactory(object);
    const Common::String uri = Core::AppendToArlUri(
        Core::MakeArlUri(ConversionGuidText(Por::Util::GetValue<Common::Guid>(host))),
        ConversionGuidText(Por::Util::GetValue<Common::Guid>(locationId)));
    Por::Construction::UnitPtr uriUnit = factory.CreateString(uri);
    Por::Unit uriHandle = object.Child("LocationUri");
    uriHandle.PutUnit(uriUnit);
    // The mark must follow the put, because putting a unit replaces its traits too.
    Por::MarkPrimaryKey(uriHandle);

    // Only a blob is converted. Settings that are missing or of another kind stay as they are, and
    // the object keeps the URI written above.
    const Por::ConstUnit settings = object.ChildByPath(u".Location.Settings.RemovableSettings");
    if (settings.GetValueType() != Por::KindBlob)
        return;
    const Por::Blob blob = Por::Util::GetValue<Por::Blob>(settings);
    if (blob.empty())
        return;
    // The record starts from its defaults, and these remain for fields the packet lacks.
    LocationManagement::RemovableLocationSettings record;
    ReadRemovableSettings(blob.data(), blob.size(), record);
    Por::Construction::UnitPtr converted = WriteRemovableSettings(record, factory);
    object.ChildByPath(u".Location.Settings.RemovableSettings").PutUnit(converted);
}

// Because an array yields several entries with one key, a caller must not expect keys in the
// result to be unique.
InstanceParametersMap ReadInstanceParameters(const Por::ConstUnit& object) {
    InstanceParametersMap parameters;
    const Por::ConstUnit unit = object.Child("Parameters");
    if (!unit.IsComposite())
        return parameters;
    for (auto items = unit.IterateProperties(); items.IsValid(); items.Next())
        AddConvertedInstanceParameter(items.Get().first, items.Get().second, parameters);
    return parameters;
}

Por::Construction::UnitPtr MakeParametersDictionary(const InstanceParametersMap& parameters,
                                                    Por::Construction::UnitFactory& factory) {
    Por::Dictionary dictionary(factory);
    // Entries with the same key end up in one array: (A, x) and (A, y) become "A": ["x", "y"].
    for (const auto& entry : parameters)
        dictionary.Add(Por::Title(entry.first), factory.CreateString(entry.second));
    return dictionary.CopyData();
}

void UpdateResourceType(Por::Unit& object) {
    // Everything is read and computed before the single write at the end, so a value of the wrong
    // type throws while the object is still untouched.
    const InstanceParametersMap parameters = ReadInstanceParameters(object);
    bool bootable = false;
    const Por::ConstUnit caps = object.ChildByPath(u".HostInfo.OS.OSCaps");
    // Only bit 0 counts: caps of 5 (binary 101) give true, 4 (binary 100) gives false. Without
    // OSCaps the flag stays false.
    if (caps.IsValid())
        bootable = (Por::Util::GetValue<uint32_t>(caps) & 1u) != 0;
    const uint32_t type = Por::Util::GetValue<uint32_t>(object.Child("Type"));
    const uint32_t resourceType =
        static_cast<uint32_t>(GroupManagement::GetResourceType(type, parameters, bootable));

    // Parameters hold texts, so the number is stored in decimal digits.
    PutSingleConvertedParameter(object, u"ResourceType", Common::FromUtf8(std::to_string(resourceType)));
}

void ReadRemovableSettings(const void* bytes, size_t size,
                           LocationManagement::RemovableLocationSettings& settings) {
    // The reader is declared before the scope that refers to it, so the scope is destroyed first.
    std::unique_ptr<::Serialization::Deserializer> reader =
        ::Serialization::CreateXMLPacketDeserializer(bytes, size, 0);
    ::Serialization::ReadMetaScope object(*reader, ::Serialization::MetaInfo("SerializedObject"));
    LocationManagement::ReadValue(*reader, settings);
}

Por::Construction::UnitPtr WriteRemovableSettings(
    const LocationManagement::RemovableLocationSettings& settings,
    Por::Construction::UnitFactory& factory) {
    Por::Construction::UnitPtr unit;
    {
        // Leaving the block destroys the root scope and then the writer, so both are finished with
        // the unit before it is returned. Returning from inside the block would break that order.
        auto writer = Por::Serialization::CreateSerializer(factory, unit);
        ::Serialization::MetaScope root(
            *writer, ::Serialization::MetaInfo(
                         "Root", LocationManagement::RemovableLocationSettings::Version,
                         LocationManagement::RemovableLocationSettings::GetTraits()));
        LocationManagement::WriteValue(*writer, settings);
    }
    return unit;
}

Por::Construction::UnitPtr WriteAddressSet(const std::set<Common::String>& addresses,
                                           Por::Construction::UnitFactory& factory) {
    Por::Construction::UnitPtr unit;
    {
        // The writer is destroyed at the end of the block, before the unit it fills is returned.
        auto writer = Por::Serialization::CreateSerializer(factory, unit);
        ::Serialization::Generated::WriteField(*writer, "Root", addresses);
    }
    return unit;
}

}  // namespace Dml::Migration
