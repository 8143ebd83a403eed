/*
 * Builds request messages from a typed request and takes received ones apart again. On the way out
 * the request element is encoded to XML and joined with the parameters map into one body; on the
 * way in a message is restored, checked by its signature and split into map entries and XML bytes.
 * The adapter settles its description and parameters at construction, and both sending and reply
 * reading then work from those copies, so a version has to be set before the message is created.
 */
#include "ipc/binding/calls/request_adapter.h"

#include "common/assertion.h"
#include "serialize/xml_packet_deserializer.h"


namespace Binding::Server {
namespace {

constexpr uint16_t BodySignature = 0x4B6C;
constexpr size_t BodyHeaderSize = 6;

Common::Error WrongFormatterVersion(Common::LineTag tag) {
    return Common::Error(ErrorWrongFormatterVersion, u"Wrong formatter version.", tag);
}

}  // namespace

ParametersPacket::ParametersPacket(const void* bytes, size_t count)
    : Bytes(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + count) {}

std::unique_ptr<Communication::RequestMessage> BuildRequestMessage(
    const Detail::RequestInfo& info, const ParametersMap& map, const Connectivity::Packet& xml) {
    std::vector<char> mapBytes;
    Core::WriteParametersMap(map, mapBytes);
    std::vector<uint8_t> body;
    body.reserve(BodyHeaderSize + mapBytes.size() + xml.GetSize());
    // Shifting writes the low byte first whatever the host's byte order: 0x4B6C becomes 6C 4B and
    // each 1 becomes 01 00, six bytes in all, which must stay equal to BodyHeaderSize.
    for (uint16_t field : {BodySignature, uint16_t(1), uint16_t(1)}) {
        body.push_back(static_cast<uint8_t>(field));
        body.push_back(static_cast<uint8_t>(field >> 8));
    }
    body.insert(body.end(), mapBytes.begin(), mapBytes.end());
    const auto* xmlBytes = static_cast<const uint8_t*>(xml.GetData());
    if (xml.GetSize() != 0)
        body.insert(body.end(), xmlBytes, xmlBytes + xml.GetSize());
    auto factory = Communication::CreateMessageFactory();
    return factory->CreateRequestMessage({info.ComponentId, info.MethodId, info.InterfaceVersion},
                                         body.data(), body.size());
}

void ExtractData(const Communication::RequestMessage& message, ParametersMap& map,
                 std::unique_ptr<ParametersPacket>& out) {
    const Connectivity::Packet& body = message.GetBody();
    const auto* data = static_cast<const uint8_t*>(body.GetData());
    const size_t size = body.GetSize();
    // The size test comes first so that the two signature bytes are read only when they exist.
    if (size < BodyHeaderSize || data == nullptr ||
        (uint16_t(data[0]) | uint16_t(data[1]) << 8) != BodySignature)
        throw WrongFormatterVersion(COMMON_LINE_TAG);
    const char* position = reinterpret_cast<const char*>(data) + BodyHeaderSize;
    uint64_t left = size - BodyHeaderSize;
    // Read into a map of its own, because the insert below never overwrites and so settles clashes
    // in favour of the caller's entries.
    ParametersMap read;
    // Moves position and left past the map, so that afterwards they delimit the XML part: with a
    // 100-byte body and a 30-byte map, left goes from 94 to 64.
    Core::ReadParametersMap(position, left, read);
    map.insert(read.begin(), read.end());
    out = std::make_unique<ParametersPacket>(position, static_cast<size_t>(left));
}

void RestoreRequestMessage(const Connectivity::Packet& bytes, uint8_t connectivityVersion,
                           ParametersMap& map, std::unique_ptr<ParametersPacket>& out) {
    auto message = Communication::CreateMessageFactory()->CreateRequestMessage();
    // A message that does not restore keeps no body, which ExtractData refuses.
    message->RestoreMessage(bytes, connectivityVersion);
    ExtractData(*message, map, out);
}

RequestImpl::RequestImpl(Request& wrapped) : Wrapped(wrapped) {
    RegisterInterface(ServerRequestImplName, static_cast<RequestImpl*>(this));
    if (Core::OperationalContext* context = Core::GetOperationalContextAccessor().GetContext())
        context->AddParameters(Parameters);
    // Erasing before the typed entries are added means that only the context's values are dropped;
    // a typed request carrying one of these keys itself keeps it.
    for (const char* key : DroppedContextKeys)
        Parameters.erase(key);
    Typed = static_cast<Detail::RequestBase*>(wrapped.DynamicCast(RequestBaseName));
    if (Typed != nullptr) {
        for (const auto& [name, value] : Typed->GetParameters())
            Parameters[name] = value;
        Info = Typed->GetInfo();
    }
}

void RequestImpl::SetParameter(const std::string& name, const std::u16string& value) {
    Parameters[name] = value;
}

void RequestImpl::Serialize(Serialization::Serializer& serializer) {
    const Serialization::MetaInfo element(Detail::MakeElementName("request", Info).c_str());
    serializer.BeginMeta(element);
    // Without a typed request the element is still written, but empty.
    if (Typed != nullptr)
        Typed->WriteParameters(serializer);
    serializer.EndMeta(element);
}

void RequestImpl::Deserialize(Serialization::Deserializer& deserializer) {
    Detail::ReadReply(deserializer, Info, Typed);
}

Communication::RequestMessage& RequestImpl::CreateMessage() {
    if (Typed == nullptr)
        throw Common::Error(ErrorEmptyRequest, COMMON_LINE_TAG);
    auto serializer = Detail::EncodeRequest(*Typed);
    std::vector<uint8_t> bytes;
    serializer->GetData(bytes);
    COMMON_ASSERT(bytes.size());
    // The stub only views the local bytes, which is enough because BuildRequestMessage copies them
    // into the body before it returns. The new message replaces the previous one, so a reference
    // from an earlier call ends here.
    Message = BuildRequestMessage(Info, Parameters, StubPacket(bytes.data(), bytes.size()));
    return *Message;
}

Common::Error RequestImpl::HandleReply(const Communication::ReplyMessage& reply) {
    try {
        const Connectivity::Packet& body = reply.GetBody();
        auto reader = Serialization::CreateXMLPacketDeserializer(
            body.GetData(), body.GetSize(), static_cast<uint32_t>(Info.InterfaceVersion));
        return Detail::ReadReply(*reader, Info, Typed);
    } catch (const Common::Error& error) {
        return error;
    }
}

}  // namespace Binding::Server
