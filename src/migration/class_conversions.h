#pragma once
// The conversions the export applies to objects of a previous-generation server so that the
// current server accepts them: the resource type written into an instance's parameters, the
// parameters dictionary, the removable-location settings turned from a stored XML packet into a
// unit, and a machine's residential addresses written as an ordered set. Pure functions over
// units; failures are thrown as Common::Error. Called on the main thread.
#include "migration/resource_types.h"
#include "por/mutable_unit.h"
#include "serialize/generated/location_management.h"

#include <cstddef>
#include <cstdint>
#include <set>

namespace Dml::Migration {

// Sets the object's Parameters.ResourceType to the resource type computed from its Type, its
// Parameters and bit 0 of HostInfo.OS.OSCaps (the bootable-media flag); every other property and
// parameter stays. A missing or mistyped Type, a parameter that is neither a text nor an array
// of texts, or a mistyped OSCaps fails the conversion and leaves the object as it was.
void UpdateResourceType(Por::Unit& object);

// The parameters of the object: each text property one entry, each array one entry per element
// (each a text). Empty when the object has no composite Parameters.
InstanceParametersMap ReadInstanceParameters(const Por::ConstUnit& object);

// A dictionary unit: one property per distinct key (UTF-8), each a "Searchable" array of the
// key's values as texts, in map order.
Por::Construction::UnitPtr MakeParametersDictionary(const InstanceParametersMap& parameters,
                                                    Por::Construction::UnitFactory& factory);

// Reads the settings from an XML serializer packet (the object "SerializedObject"). A packet
// that does not load, or lacks the object, throws; fields the packet lacks keep their values.
void ReadRemovableSettings(const void* bytes, size_t size,
                           LocationManagement::RemovableLocationSettings& settings);

// The settings as a unit: the object "Root" of version 12.
Por::Construction::UnitPtr WriteRemovableSettings(
    const LocationManagement::RemovableLocationSettings& settings,
    Por::Construction::UnitFactory& factory);

// The texts as a unit: the object "Root" holding a "set" container with one "item" per text.
Por::Construction::UnitPtr WriteAddressSet(const std::set<Common::String>& addresses,
                                           Por::Construction::UnitFactory& factory);

}  // namespace Dml::Migration
