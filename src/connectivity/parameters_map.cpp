/*
 * Turns a map into a length-prefixed XML packet and back. The block functions and
 * ParseParametersMap let errors escape, while the two outer functions catch Common::Error, trace
 * it and answer with an empty buffer or false. Reading moves the caller's cursor past the packet
 * before parsing it, so data behind an unreadable packet can still be reached. The only state that
 * changes between calls is one context pointer per thread, which the shared accessor reads.
 */
#include "connectivity/parameters_map.h"

#include "common/error.h"
#include "common/trace.h"
#include "serialize/serializer.h"
#include "serialize/xml_packet_deserializer.h"
#include "serialize/xml_packet_serializer.h"

#include <cstring>

namespace Core {
namespace {

const char* const MapBlock = "ParametersMap";

// The first four bytes as a little-endian 32-bit number.
uint32_t ReadLength(const char* data) {
    // Read through unsigned char because plain char may be signed, and a byte such as 0x80 would
    // then widen with its upper bits set. The bytes 2C 01 00 00 give 0x2C + 0x100 = 300 on any
    // host.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

class AccessorImpl final : public OperationalContextAccessor {
public:
    OperationalContext* GetContext() override;
};

// Each thread starts with null and sees only its own pointer; the context is not owned here.
thread_local OperationalContext* ThreadContext = nullptr;

OperationalContext* AccessorImpl::GetContext() { return ThreadContext; }

}  // namespace

void SerializeParametersMap(const ParametersMap& map, std::vector<char>& out) {
    out.clear();
    try {
        auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
        Detail::WriteMapBlock(*serializer, MapBlock, map);
        std::vector<uint8_t> packet;
        serializer->GetData(packet);
        const auto length = static_cast<uint32_t>(packet.size());
        out.resize(4 + packet.size());
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<char>(length >> (8 * i));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!packet.empty())
            std::memcpy(out.data() + 4, packet.data(), packet.size());
    } catch (const Common::Error& error) {
        out.clear();
        Common::TraceError(1, error);
    }
}

namespace Detail {

void WriteMapBlock(Serialization::Serializer& serializer, const char* block,
                   const ParametersMap& map) {
    using Serialization::MetaInfo;
    using Serialization::MetaScope;
    // A null answer to the cast selects the item-by-item form below.
    if (auto* aware = static_cast<Serialization::ContainerAwareSerializer*>(
            serializer.DynamicCast(Serialization::ContainerAwareSerializerName))) {
        Serialization::MapIterator<ParametersMap::const_iterator> items(map.begin(), map.end());
        aware->SerializeMap(MetaInfo(block), items);
        return;
    }
    MetaScope outer(serializer, MetaInfo(block));
    MetaScope inner(serializer, MetaInfo("map"));
    for (const auto& [name, value] : map) {
        MetaScope item(serializer, MetaInfo("item"));
        serializer.Write(MetaInfo("first"), name);
        serializer.Write(MetaInfo("second"), value);
    }
}

void ReadMapBlock(Serialization::Deserializer& deserializer, const char* block,
                  ParametersMap& out) {
    using Serialization::MetaInfo;
    using Serialization::ReadMetaScope;
    ReadMetaScope outer(deserializer, MetaInfo(block));
    ReadMetaScope inner(deserializer, MetaInfo("map"));
    out.clear();
    // Looks at the next element without entering it, so an empty map or the end of the items
    // simply ends the loop.
    while (Serialization::SameMeta(deserializer.GetNextMeta(), Serialization::ItemMeta())) {
        std::string name;
        std::u16string value;
        {
            ReadMetaScope item(deserializer, MetaInfo("item", 0, nullptr, nullptr, true));
            deserializer.Read(MetaInfo("first"), name);
            deserializer.Read(MetaInfo("second"), value);
        }
        out.emplace(std::move(name), std::move(value));
    }
}

void ParseParametersMap(const char*& data, uint64_t& size, ParametersMap& out) {
    // The order matters: testing size < 4 first keeps ReadLength inside the buffer and size - 4
    // from wrapping. With size 10, a length of 6 passes and a length of 7 throws, before data or
    // size has changed.
    if (size < 4 || data == nullptr || size - 4 < ReadLength(data))
        throw Common::Error(ParametersMapTruncated, COMMON_LINE_TAG);
    const uint32_t length = ReadLength(data);
    const char* packet = data + 4;
    // Widened to 64 bits because 4 + 0xFFFFFFFF would wrap to 3 in 32 bits.
    data += 4 + uint64_t(length);
    size -= 4 + uint64_t(length);

    auto reader = Serialization::CreateXMLPacketDeserializer(packet, length, 0);
    ReadMapBlock(*reader, MapBlock, out);
}

}  // namespace Detail

bool DeserializeParametersMap(const char*& data, uint64_t& size, ParametersMap& out) {
    try {
        Detail::ParseParametersMap(data, size, out);
        return true;
    } catch (const Common::Error& error) {
        Common::TraceError(1, error);
        return false;
    }
}

OperationalContextAccessor& GetOperationalContextAccessor() {
    static AccessorImpl accessor;
    return accessor;
}

namespace Detail {
void SetThreadOperationalContext(OperationalContext* context) { ThreadContext = context; }
}  // namespace Detail

}  // namespace Core
