#pragma once
// The conversions the export applies to objects of a previous-generation server so that the
// current server accepts them: the resource type written into an instance's parameters, the
// parameters dictionary, the removable-location settings turned from a stored XML packet into a
// unit, and a machine's residential addresses written as an ordered set. Pure functions over
// units; failures are thrown as Common::Error. Called on the main thread.
#include "common/guid.h"
#include "dml/api/view_spec.h"
#include "migration/export/resource_types.h"
#include "por/unit/mutable_unit.h"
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

// ---- per-class conversions (the paging keys are taken by the handlers beforehand) ----------

// An instance: false for the type 14 ("mssql_server"), which is left out unchanged. Otherwise
// State = 0, BackupState = 0 when present, the trait "Source" = the HostID text (kept when it
// already holds it), SourceTimeStamp = 1 when missing, the resource type, and the parameter
// "Vornic11Instance" = "1"; true. HostID is required.
bool ConvertInstance(Por::Unit& object);
// An instance aspect: State = 0, BackupState = 0 when present, the resource type.
void ConvertInstanceAspect(Por::Unit& object);
// A machine: Info.ResidentialAddresses becomes the ordered set of its texts and the
// MachineAddress (each text once).
void ConvertMachine(Por::Unit& object);
// A location with both LocationID and Host: LocationUri = "arl:/<Host>/<LocationID>" marked as
// primary key, and a non-empty removable-settings blob turned into its unit. Without either key
// the location stays unchanged.
void ConvertLocation(Por::Unit& object);

// ---- read requests of the per-class handlers ------------------------------------------------

// The class pattern with the GUID key property set to the null GUID carrying the comparison
// trait ("Greater", "GreaterEqual") with the value; replaces what was there, traits included.
void PutGuidCondition(Por::Unit& location, const Por::Title& comparison, const Common::Guid& value);

// The next batch of a class paged by one GUID key: keys greater than lastKey, ascending.
Dml::ViewSpec MakeGuidKeyReadSpec(const Por::ConstUnit& classPattern, const char* keyName,
                                  const Common::Guid& lastKey);

// The next batch of instance aspects, paged on (Key.ID, Key.HostID) in that order: the first
// batch asks for Key.ID greater than the null GUID; later ones for Key.ID at least lastKey,
// skipping the handledUnderLastKey aspects of that ID already handled (keys are unique).
Dml::ViewSpec MakeAspectReadSpec(const Por::ConstUnit& classPattern, bool first,
                                 const Common::Guid& lastKey, uint32_t handledUnderLastKey);

}  // namespace Dml::Migration
