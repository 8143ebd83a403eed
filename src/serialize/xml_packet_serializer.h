#pragma once
// The XML packet serializer: a Serialization::Serializer that writes an object graph as one XML
// packet, the wire form of remote-call parameters and results and of stored parameter maps. The
// packet is UTF-8 without declaration, line breaks or indentation:
//   EF BB BF "<XML_SERIALIZER>" body "</XML_SERIALIZER>"
// Every value and block is one element named by the MetaInfo, with a version attribute when the
// version is not 0 and a "traits" element after the content when trait lists are given. The
// caller owns the serializer; one thread at a time, no locks. It throws nothing of its own.
#include "serialize/serializer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Serialization {

// What request scripts recognise by type (dynamic_cast) to copy a packet body verbatim.
class XMLPacketSerializer : public Serializer {
public:
    // Appends the bytes to the packet unchanged (nothing for null bytes).
    virtual void AppendRaw(const void* bytes, size_t size) = 0;
};

// kind: 2 for requests, 3 for routine results and parameter maps; kept, the output does not
// depend on it. componentVersion 0 disables the component filter; otherwise values and blocks
// whose nonzero ComponentVersion differs are left out, and a block whose ComponentVersion matches
// carries its ComponentObjectVersion as version.
std::unique_ptr<Serializer> CreateXMLPacketSerializer(int32_t kind, uint32_t componentVersion);

}  // namespace Serialization
