#pragma once
// Resource types: the number by which the current server classifies an instance, which the
// previous generation did not store. The export computes it from an instance's type, its
// parameters and a bootable-media flag when it converts instances and instance aspects. The
// tables behind the computation are built before main and only read afterwards.
#include "common/string.h"

#include <cstdint>
#include <map>

// The parameters of one instance as read from its "Parameters" property: key to value, keys in
// UTF-16 code-unit order, equal keys in the order they were added.
using InstanceParametersMap = std::multimap<Common::String, Common::String>;

namespace GroupManagement {

// A resource type number; 0 stands for none.
enum ResourceTypes : uint32_t { ResourceTypeNone = 0 };

// The code of the errors of FormatResourceTypeFromSubtype.
inline constexpr uint32_t ErrorInvalidResourceTypeName = 0x02AD0010;

// The resource type of an instance of the type with the parameters; bootable matters for
// machines (type 1). Never throws a Common::Error: a type or subtype outside the tables gives 0
// (the failure goes to the framework log).
ResourceTypes GetResourceType(uint32_t type, const InstanceParametersMap& parameters,
                              bool bootable);

// The resource type named "<instance type name>.<subtype>", the subtype being the parameter
// "Type" (the first one) or the default. Throws 0x02AD0010 "Invalid Instance type <type>" for a
// type without a name and "Invalid Resource type name <name>" for a name outside the table.
ResourceTypes FormatResourceTypeFromSubtype(uint32_t type, const InstanceParametersMap& parameters,
                                            const Common::String& defaultSubtype);

}  // namespace GroupManagement
