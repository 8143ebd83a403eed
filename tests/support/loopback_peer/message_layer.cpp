/*
 * Cuts request bytes into a ReceivedRequest and builds reply bytes, taking integers apart byte by
 * byte in little-endian order so that the host's own order does not matter. A request is read
 * front to back: the ids and version, a ten-byte body header, the parameters map, and the rest as
 * the request's XML. A reply takes two steps: ReplyBody makes the XML packet, then ReplyMessage
 * puts the lengths before it and the error bytes after it.
 */
#include "support/loopback_peer/message_layer.h"

#include "common/error_text.h"
#include "serialize/xml_packet_deserializer.h"
#include "serialize/xml_packet_serializer.h"

#include <memory>

namespace LoopbackPeer {
namespace {

// Folds from the last byte down, so the first ends lowest: bytes 34 12 with count 2 give 0x1234.
// The caller must have checked that count bytes are there.
uint64_t Little(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

void PutLittle(std::vector<uint8_t>& out, uint64_t value, int count) {
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Entries read before a failure stay in out.
bool ReadMap(const uint8_t* packet, size_t size, std::map<std::string, std::u16string>& out,
             std::string& why) {
    try {
        auto reader = Serialization::CreateXMLPacketDeserializer(packet, size, 0);
        reader->StartReadMetaInfo(Serialization::MetaInfo("ParametersMap"));
        reader->StartReadMetaInfo(Serialization::MetaInfo("map"));
        // The first element that is not an item ends the map.
        while (reader->GetNextMeta().Name == "item") {
            reader->StartReadMetaInfo(Serialization::MetaInfo("item"));
            std::string name;
            std::u16string value;
            reader->Read(Serialization::MetaInfo("first"), name);
            reader->Read(Serialization::MetaInfo("second"), value);
            reader->FinishReadMetaInfo(Serialization::MetaInfo("item"));
            // A repeated name keeps its first value.
            out.emplace(name, value);
        }
        return true;
    } catch (const Common::Error& error) {
        why = "parameters map: " + Common::ToUtf8(error.GetMessage());
        return false;
    }
}

}  // namespace

bool ReadRequest(const std::vector<uint8_t>& bytes, int connectivityVersion,
                 ReceivedRequest& out, std::string& why) {
    const size_t header = connectivityVersion == 1 ? 8 : 16;
    // The 6 bytes of signature and formatter numbers and the 4 of the map length must follow the
    // header: 18 bytes in version 1, 26 otherwise. The fixed reads below and bodySize - 10 rely on
    // this.
    if (bytes.size() < header + 6 + 4) {
        why = "too short";
        return false;
    }
    out.ComponentId = static_cast<uint32_t>(Little(bytes.data(), 4));
    out.MethodIndex = static_cast<uint32_t>(Little(bytes.data() + 4, 4));
    out.Version = connectivityVersion == 1 ? 1 : Little(bytes.data() + 8, 8);
    const uint8_t* body = bytes.data() + header;
    const size_t bodySize = bytes.size() - header;
    if (body[0] != 0x6C || body[1] != 0x4B) {
        why = "body signature";
        return false;
    }
    out.FormatterVersion = static_cast<uint16_t>(Little(body + 2, 2));
    out.FormatterRevision = static_cast<uint16_t>(Little(body + 4, 2));
    const uint64_t mapSize = Little(body + 6, 4);
    // A map that fills the body exactly passes and leaves RequestXml empty.
    if (mapSize > bodySize - 10) {
        why = "map length";
        return false;
    }
    if (!ReadMap(body + 10, mapSize, out.Parameters, why))
        return false;
    out.RequestXml.assign(reinterpret_cast<const char*>(body + 10 + mapSize),
                          bodySize - 10 - mapSize);
    return true;
}

std::vector<uint8_t> ReplyBody(const std::string& component, const std::string& method,
                               const Common::Error& result,
                               const std::function<void(Serialization::Serializer&)>& writeResults) {
    auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
    const Serialization::MetaInfo element(("reply_" + component + "_" + method).c_str());
    serializer->BeginMeta(element);
    serializer->Write(Serialization::MetaInfo("result"), result);
    // A failure is written as "result" alone; an empty writeResults is allowed.
    if (result.IsSuccess() && writeResults)
        writeResults(*serializer);
    serializer->EndMeta(element);
    std::vector<uint8_t> bytes;
    serializer->GetData(bytes);
    return bytes;
}

std::vector<uint8_t> ReplyMessage(const Common::Error& error, const std::vector<uint8_t>& body) {
    uint32_t errorSize = 0;
    std::unique_ptr<uint8_t[]> errorBytes(
        error.IsSuccess() ? nullptr : Common::SerializeError(error, errorSize));
    std::vector<uint8_t> out;
    // Both lengths precede both parts, so a reader can split them; on success the second length is
    // 0 and the message ends with the body.
    PutLittle(out, body.size(), 4);
    PutLittle(out, errorBytes ? errorSize : 0, 4);
    out.insert(out.end(), body.begin(), body.end());
    if (errorBytes)
        out.insert(out.end(), errorBytes.get(), errorBytes.get() + errorSize);
    return out;
}

}  // namespace LoopbackPeer
