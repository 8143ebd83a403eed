#pragma once
// The services the IPC layer talks to, named by numeric component ids: their protocol indexes
// and names, the words that name their local pipes, and the registry values (local machine) in
// which an installation may pin a service's protocol version and local-pipe version. The table
// is constant; every function may be called from any thread. Each answers a Common::Error and
// puts its value in the out parameter.
#include "common/error.h"
#include "common/string.h"

#include <cstddef>
#include <cstdint>

namespace Connectivity {

struct ServiceTableRow {
    int ComponentId;
    const char* PipeWord;
    const char16_t* ProtocolName;
    const char16_t* RegistryKey;
    const char16_t* ProtocolVersionValue;
    const char16_t* PipeVersionValue;
    uint16_t DefaultPipeVersion;
    // The protocol versions the service browser accepts for the service.
    uint16_t LowestProtocolVersion;
    uint16_t HighestProtocolVersion;
};

inline constexpr size_t ServiceCount = 9;
// The row of a protocol index (0 to ServiceCount - 1).
const ServiceTableRow& GetServiceTableRow(unsigned index);

// Code 0xAF0007: a local connection whose pipe version cannot be found (the cause says why).
inline constexpr uint32_t ErrorPipeVersion = 0xAF0007;

// The current service's id; nothing in this program sets it, so this answers 0xAF0002
// "Can't detect service module type".
Common::Error AcquireCurrentServiceID(int& id);
// Unknown ids answer 0xAF0002 "Cannot find a component with ID '{0}'." (the placeholder stays).
Common::Error GetProtocolIndex(int componentId, unsigned& index);
Common::Error GetProtocolName(int componentId, Common::String& name);
// The registry's protocol version of the service, 1 when it holds none.
Common::Error GetProtocolVersion(int componentId, uint16_t& version);
// The first pipe word found in the name, in a fixed order ("vov" before "cms" before "ss"...).
Common::Error GetServiceIdFromPipeName(const char* pipeName, int& id);
// The local-pipe version of the service the name belongs to, at most 3; always 2 for
// "dml_host".
Common::Error GetPipeVersion(const char* pipeName, uint16_t& version);

}  // namespace Connectivity
