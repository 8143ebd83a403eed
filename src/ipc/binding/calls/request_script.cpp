/*
 * Holds a request as a description, a parameters map and an XML body, and converts that state to
 * and from a message and a text form. A typed request is encoded into a full message body and
 * split again at once, so a captured body has the same shape as a received one. The message is
 * rebuilt from the state whenever it is sent, read or written as text, so later changes to
 * parameters or version reach the next message. Reading the text form goes the other way, through
 * the restoring and splitting functions of the request adapter.
 */
#include "ipc/binding/calls/request_script.h"

#include "common/assertion.h"
#include "common/base64.h"
#include "serialize/xml_packet_deserializer.h"
#include "serialize/xml_packet_serializer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Binding {
namespace {

using Serialization::MetaInfo;

std::string EncodeBase64(const void* bytes, size_t size) {
    // Reserves four characters for each started group of three bytes: 3 bytes give 4, 4 bytes give
    // 8 and none give 0. The encoder returns the end of what it wrote, and the resize below trims
    // the text to it.
    std::string text((size + 2) / 3 * 4, '\0');
    const auto* first = static_cast<const uint8_t*>(bytes);
    char* end = Common::Base64::EncodeText(text.data(), first, first + size,
                                           Common::Base64::StandardAlphabet, true);
    text.resize(static_cast<size_t>(end - text.data()));
    return text;
}

}  // namespace

RequestScriptImpl::RequestScriptImpl(Request& request) {
    RegisterInterface(RequestScriptImplName, static_cast<RequestScriptImpl*>(this));
    if (auto* typed = static_cast<Detail::RequestBase*>(request.DynamicCast(RequestBaseName))) {
        Parameters = typed->GetParameters();
        Info = typed->GetInfo();
        auto serializer = Detail::EncodeRequest(*typed);
        std::vector<uint8_t> bytes;
        serializer->GetData(bytes);
        COMMON_ASSERT(bytes.size());
        // Remembers whether the encoder produced XML, since the raw append at the end of this file
        // cuts the body at angle brackets and must skip other formats.
        XmlData = dynamic_cast<Serialization::XMLPacketSerializer*>(serializer.get()) != nullptr;
        auto message = Server::BuildRequestMessage(Info, Parameters,
                                                   Server::StubPacket(bytes.data(), bytes.size()));
        // The map in this message was written from Parameters, and names already present keep
        // their values, so the split is there to fill Body.
        Server::ExtractData(*message, Parameters, Body);
    } else if (auto* script =
                   static_cast<RequestScriptBase*>(request.DynamicCast(RequestScriptName))) {
        Parameters = script->GetParameters();
        Info = script->GetRequestInfo();
        Body = script->GetPacket();
    } else {
        Common::ReportAssertion("!\"Request should be made by Binding::CreateRequest!\"", __FILE__,
                                __LINE__);
    }
}

// The message is not copied; the clone builds its own when first asked. The interface is
// registered again because the registered pointer must be the address of this object, not of the
// source.
RequestScriptImpl::RequestScriptImpl(const RequestScriptImpl& other)
    : Info(other.Info), Parameters(other.Parameters), XmlData(other.XmlData) {
    RegisterInterface(RequestScriptImplName, static_cast<RequestScriptImpl*>(this));
    if (other.Body)
        Body = std::make_unique<Server::ParametersPacket>(other.Body->GetData(),
                                                          other.Body->GetSize());
}

std::unique_ptr<RequestScriptBase> RequestScriptImpl::Clone() {
    return std::make_unique<RequestScriptImpl>(*this);
}

std::unique_ptr<Server::ParametersPacket> RequestScriptImpl::GetPacket() {
    if (!Body)
        return nullptr;
    return std::make_unique<Server::ParametersPacket>(Body->GetData(), Body->GetSize());
}

void RequestScriptImpl::SetParameter(const std::string& name, const std::u16string& value) {
    Parameters[name] = value;
}

// Const because writing the text form needs the message too, which is why Message is mutable. Each
// call destroys the previous message, so a reference obtained earlier must not be used after
// another call, including one made through CreateReader or the text form.
Communication::RequestMessage& RequestScriptImpl::MakeMessage() const {
    // A script without a body packet sends an empty XML part.
    const Server::StubPacket empty(nullptr, 0);
    Message = Server::BuildRequestMessage(Info, Parameters,
                                          Body ? static_cast<const Connectivity::Packet&>(*Body)
                                               : static_cast<const Connectivity::Packet&>(empty));
    return *Message;
}

Communication::RequestMessage& RequestScriptImpl::CreateMessage() { return MakeMessage(); }

std::unique_ptr<Serialization::Deserializer> RequestScriptImpl::CreateReader(uint32_t version) {
    // Receives the entries split off the message and is then discarded, so the script's own
    // Parameters stay as they are.
    ParametersMap map;
    std::unique_ptr<Server::ParametersPacket> packet;
    Server::ExtractData(CreateMessage(), map, packet);
    return Serialization::CreateXMLPacketDeserializer(packet->GetData(), packet->GetSize(),
                                                      version);
}

void RequestScriptImpl::Serialize(Serialization::Serializer& serializer) const {
    serializer.Write(MetaInfo("component_id"), Info.ComponentId);
    serializer.Write(MetaInfo("component_name"), Info.ComponentName);
    serializer.Write(MetaInfo("method_id"), Info.MethodId);
    serializer.Write(MetaInfo("method_name"), Info.MethodName);
    Core::Detail::WriteMapBlock(serializer, "startup_info", Parameters);
    serializer.Write(MetaInfo("xml_data"), XmlData);
    // Layout version 1 has to match the version that ReadText passes to RestoreRequestMessage;
    // change both together.
    const Connectivity::Packet& packet = MakeMessage().GetPacket(1);
    if (packet.GetSize() == 0) {
        serializer.Write(MetaInfo("packet_body"), std::string());
        return;
    }
    // Counts the raw bytes, not the base64 characters. ReadText uses it to decide how much of the
    // decoded data belongs to the packet.
    serializer.Write(MetaInfo("packet_body_size"), static_cast<uint32_t>(packet.GetSize()));
    serializer.Write(MetaInfo("packet_body"), EncodeBase64(packet.GetData(), packet.GetSize()));
    serializer.Write(MetaInfo("interface_client_version"), Info.InterfaceClientVersion);
    serializer.Write(MetaInfo("interface_since_version"), Info.InterfaceSinceVersion);
    serializer.Write(MetaInfo("interface_version"), Info.InterfaceVersion);
}

void RequestScriptImpl::ReadText(Serialization::Deserializer& deserializer) {
    deserializer.Read(MetaInfo("component_id"), Info.ComponentId);
    deserializer.Read(MetaInfo("component_name"), Info.ComponentName);
    deserializer.Read(MetaInfo("method_id"), Info.MethodId);
    deserializer.Read(MetaInfo("method_name"), Info.MethodName);
    deserializer.Read(MetaInfo("xml_data"), XmlData);
    Core::Detail::ReadMapBlock(deserializer, "startup_info", Parameters);
    uint32_t packetSize = 0;
    std::string packetText;
    deserializer.Read(MetaInfo("packet_body_size"), packetSize);
    deserializer.Read(MetaInfo("packet_body"), packetText);
    // The three versions stand or fall together: if reading any of them throws, all are set to 1,
    // even those already read.
    try {
        deserializer.Read(MetaInfo("interface_client_version"), Info.InterfaceClientVersion);
        deserializer.Read(MetaInfo("interface_since_version"), Info.InterfaceSinceVersion);
        uint64_t version = 0;
        deserializer.Read(MetaInfo("interface_version"), version);
        Info.SetVersion(version);
    } catch (const Common::Error&) {
        // Texts without versions describe version 1.
        Info.InterfaceClientVersion = 1;
        Info.InterfaceSinceVersion = 1;
        Info.SetVersion(1);
    }
    if (packetText.empty())
        return;
    // Rounds up so that the decoder has enough room: 8 characters can hold 6 bytes and get 7, 4
    // can hold 3 and get 4.
    std::vector<uint8_t> bytes((3 * packetText.size() + 6) / 4, 0);
    const uint8_t* end = Common::Base64::DecodeText(
        bytes.data(), packetText.data(), packetText.data() + packetText.size(),
        Common::Base64::StandardDecodeTable.data(), true);
    // Undecodable text leaves zero bytes that the body check below refuses; a size beyond the
    // decoded bytes would reach past them.
    const size_t decoded = end ? static_cast<size_t>(end - bytes.data()) : bytes.size();
    // With 5 decoded bytes a stated size of 5 passes and 6 throws; a smaller size uses only the
    // front of the data.
    if (packetSize > decoded)
        throw Common::Error(ErrorWrongFormatterVersion, u"Wrong formatter version.",
                            COMMON_LINE_TAG);
    // Entries already read from "startup_info" win over those inside the packet. Body receives its
    // own copy of the XML part, so the local buffer may go away afterwards.
    Server::RestoreRequestMessage(Server::StubPacket(bytes.data(), packetSize), 1, Parameters,
                                  Body);
}

Common::Error RequestScriptImpl::HandleReply(const Communication::ReplyMessage& reply) {
    // An error carried by the reply itself is returned before the body is looked at.
    Common::Error error = reply.GetError();
    if (!error.IsSuccess())
        return error;
    try {
        const Connectivity::Packet& body = reply.GetBody();
        auto reader =
            Serialization::CreateXMLPacketDeserializer(body.GetData(), body.GetSize(), 0);
        return Detail::ReadReply(*reader, Info, nullptr);
    } catch (const Common::Error& failure) {
        return failure;
    }
}

// Appends only what lies between the root element's tags, so the caller supplies the enclosing
// element. For <r><a>1</a></r> the first '>' ends <r> and the last '<' starts </r>, which leaves
// <a>1</a>.
void RequestScriptImpl::Serialize(Serialization::Serializer& serializer) {
    auto* xml = dynamic_cast<Serialization::XMLPacketSerializer*>(&serializer);
    if (xml == nullptr || !XmlData || !Body)
        return;
    const auto* bytes = static_cast<const char*>(Body->GetData());
    const char* end = bytes + Body->GetSize();
    const char* open = std::find(bytes, end, '>');
    const char* last = end;
    // Steps back before looking, so end itself is never read; if no '<' turns up, last stays at
    // end, which the check below treats as not found.
    for (const char* p = end; p != bytes;) {
        if (*--p == '<') {
            last = p;
            break;
        }
    }
    // Also covers a root without separate tags: in <r/> the last '<' comes before the first '>',
    // and nothing is written.
    if (open == end || last == end || last <= open)
        return;
    xml->AppendRaw(open + 1, static_cast<size_t>(last - (open + 1)));
}

}  // namespace Binding
