#pragma once
// The interface schemas of previous-generation services, which cannot report which remote
// interfaces they offer: built-in lists keyed by service id, every entry at version 1, lowest
// version 1, no features. None of them offers the DML interfaces (271, 274) or the service
// manager (221).
#include "common/error.h"
#include "ipc/binding/calls/service_management_types.h"

#include <cstdint>
#include <vector>

namespace Binding {

// No built-in schema for the service.
inline constexpr uint32_t ErrorNoServiceRoute = 0x00AD0004;

// For a service with a built-in schema, replaces the vector's content with its entries in order;
// for any other, answers ErrorNoServiceRoute (no message) and leaves the vector untouched.
Common::Error GetRTMSchema(uint32_t serviceId,
                           std::vector<ServiceManagement::InterfaceInfo>& schema);

}  // namespace Binding
