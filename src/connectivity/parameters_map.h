#pragma once
// The parameters map a remote request carries beside its arguments (named UTF-16 values ordered
// by the bytes of the name), its self-delimiting byte form and the operational-context accessor.
//
// Byte form: a 32-bit little-endian length N, then an XML packet of N bytes holding the blocks
// "ParametersMap" / "map" / one "item" per entry in name order with the narrow text "first" (the
// name) and the UTF-16 text "second" (the value). Other data may follow in the same buffer.
//
// The functions keep no state and may run on any thread.
#include "common/string.h"
#include "serialize/serializer.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Core {

using ParametersMap = std::map<std::string, std::u16string>;

// Raised (and traced) when fewer bytes are left than a map's byte form needs.
inline constexpr uint32_t ParametersMapTruncated = 0x00B7000C;

// Writes the byte form of map into out (replacing what out held). A failure of the serializer is
// traced at level 1 and leaves out empty.
void SerializeParametersMap(const ParametersMap& map, std::vector<char>& out);

// Reads one byte form from the front of the size bytes at data into out and moves data and size
// past it. A truncated form is traced and answered false with nothing consumed; a packet that
// cannot be read is traced and answered false with its bytes consumed. out keeps what it held
// when the failure arose; a name listed twice keeps its first value.
bool DeserializeParametersMap(const char*& data, uint64_t& size, ParametersMap& out);

// The entry points the request layers use; they only forward.
inline void WriteParametersMap(const ParametersMap& map, std::vector<char>& out) {
    SerializeParametersMap(map, out);
}
inline bool ReadParametersMap(const char*& data, uint64_t& size, ParametersMap& out) {
    return DeserializeParametersMap(data, size, out);
}

// The context a thread carries while it serves a request; a request sent from that thread takes
// the context's entries into its parameters map.
class OperationalContext {
public:
    virtual ~OperationalContext() = default;
    // Adds the context's entries to map.
    virtual void AddParameters(ParametersMap& map) = 0;
};

class OperationalContextAccessor {
public:
    // The calling thread's operational context, or null.
    virtual OperationalContext* GetContext() = 0;
    virtual ~OperationalContextAccessor() = default;
};

// The process-wide accessor (a constant object, usable from any thread).
OperationalContextAccessor& GetOperationalContextAccessor();

namespace Detail {
// The map as the block named block holding "map" and one "item" per entry ("first", "second"),
// or handed whole to a container-aware serializer. Reading empties out once the blocks were
// entered; a name listed twice keeps its first value. Failures are thrown.
void WriteMapBlock(Serialization::Serializer& serializer, const char* block,
                   const ParametersMap& map);
void ReadMapBlock(Serialization::Deserializer& deserializer, const char* block,
                  ParametersMap& out);

// DeserializeParametersMap without the tracing: the failure is thrown (ParametersMapTruncated,
// or the packet reader's error), with the same effect on data, size and out.
void ParseParametersMap(const char*& data, uint64_t& size, ParametersMap& out);

// Sets the calling thread's operational context (null clears it); the caller keeps it alive
// while it is set. Nothing in the tool itself sets one; the tests of the request layers do.
void SetThreadOperationalContext(OperationalContext* context);
}  // namespace Detail

}  // namespace Core
