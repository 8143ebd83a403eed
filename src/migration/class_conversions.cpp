/*
 * Converts stored objects and settings into units, with InstanceParametersMap as the form in
 * between for instance parameters. UpdateResourceType ties the parameter functions together: it
 * reads the map from the object, computes the type, and writes it back as a one-entry dictionary
 * inside a diff. The removable settings go from packet bytes to a struct and from there to a unit
 * in two separate calls. The functions keep no state between calls, and new units come from the
 * factory given or found on the object.
 */
#include "migration/class_conversions.h"

#include "por/dictionary.h"
#include "por/module_error.h"
#include "por/value_kind.h"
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
void AddInstanceParameter(const Por::Title& name, const Por::ConstUnit& value,
                          InstanceParametersMap& parameters) {
    const Common::String key = ConversionPropertyName(name);
    const uint32_t kind = value.GetValueType();
    // An array's elements are children named by position, ".0", ".1" and so on, and each goes in
    // under the same key, so an empty array adds nothing.
    if (kind == Por::KindArray) {
        const uint64_t size = value.GetArraySize();
        for (uint64_t index = 0; index < size; ++index)
            parameters.emplace(key, Por::Util::GetValue<Common::String>(
                                        value.Child("." + std::to_string(index))));
        return;
    }
    // A composite is refused explicitly, with an error that names the property and the text kind
    // expected; other kinds are left to GetValue.
    if (kind == Por::KindComposite)
        Common::ThrowError(
            Por::Util::Detail::MakePropertyTypeMismatchError(name, Por::KindString, kind));
    parameters.emplace(key, Por::Util::GetValue<Common::String>(value));
}

}  // namespace

InstanceParametersMap ReadInstanceParameters(const Por::ConstUnit& object) {
    InstanceParametersMap parameters;
    const Por::ConstUnit unit = object.Child("Parameters");
    // An object without parameters is a normal case and gives an empty map, not an error.
    if (!unit.IsComposite())
        return parameters;
    for (auto items = unit.IterateProperties(); items.IsValid(); items.Next())
        AddInstanceParameter(items.Get().first, items.Get().second, parameters);
    return parameters;
}

Por::Construction::UnitPtr MakeParametersDictionary(const InstanceParametersMap& parameters,
                                                    Por::Construction::UnitFactory& factory) {
    Por::Dictionary dictionary(factory);
    // Values sharing a key are added one by one under the same title, and the dictionary gathers
    // them into that key's array.
    for (const auto& entry : parameters)
        dictionary.Add(Por::Title(entry.first), factory.CreateString(entry.second));
    return dictionary.CopyData();
}

void UpdateResourceType(Por::Unit& object) {
    const InstanceParametersMap parameters = ReadInstanceParameters(object);
    bool bootable = false;
    const Por::ConstUnit caps = object.ChildByPath(u".HostInfo.OS.OSCaps");
    // Only bit 0 counts: caps of 5 (binary 101) mean bootable, 6 (binary 110) do not. Without
    // OSCaps the flag stays false.
    if (caps.IsValid())
        bootable = (Por::Util::GetValue<uint32_t>(caps) & 1u) != 0;
    const uint32_t type = Por::Util::GetValue<uint32_t>(object.Child("Type"));
    const uint32_t resourceType =
        static_cast<uint32_t>(GroupManagement::GetResourceType(type, parameters, bootable));

    // The new units come from the object's own factory when it has one, otherwise from the
    // default.
    Por::Construction::UnitFactory& factory =
        object.GetFactory() ? *object.GetFactory() : *Por::GetDefaultUnitFactory();
    InstanceParametersMap entry;
    const std::string number = std::to_string(resourceType);
    // The number is stored as decimal text, and its ASCII digits widen to UTF-16 one by one.
    entry.emplace(u"ResourceType", Common::String(number.begin(), number.end()));
    Por::Construction::UnitPtr dictionary = MakeParametersDictionary(entry, factory);
    Por::Unit diff(factory.CreateComposite());
    diff.Child("Parameters").PutUnit(dictionary);
    // The object is first changed here, after every read that can throw. The diff holds
    // Parameters.ResourceType alone, so nothing else is touched.
    object.ApplyDiff(diff);
}

void ReadRemovableSettings(const void* bytes, size_t size,
                           LocationManagement::RemovableLocationSettings& settings) {
    std::unique_ptr<::Serialization::Deserializer> reader =
        ::Serialization::CreateXMLPacketDeserializer(bytes, size, 0);
    ::Serialization::ReadMetaScope object(*reader, ::Serialization::MetaInfo("SerializedObject"));
    // Reads into the caller's object, so the values it holds beforehand act as defaults.
    LocationManagement::ReadValue(*reader, settings);
}

Por::Construction::UnitPtr WriteRemovableSettings(
    const LocationManagement::RemovableLocationSettings& settings,
    Por::Construction::UnitFactory& factory) {
    // The serializer is created over this pointer, so the inner block ends the root scope and then
    // the writer, in that order, before the unit is returned.
    Por::Construction::UnitPtr unit;
    {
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
        // A std::set is sorted and free of duplicates, so equal sets are written in the same order
        // whatever order their texts were inserted in.
        auto writer = Por::Serialization::CreateSerializer(factory, unit);
        ::Serialization::Generated::WriteField(*writer, "Root", addresses);
    }
    return unit;
}

}  // namespace Dml::Migration
