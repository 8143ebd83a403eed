/*
 * Encodes typed requests as XML elements and turns their replies into results. CreateReader goes
 * through EncodeRequest, which calls Serialize, and that leaves the parameters themselves to the
 * derived WriteParameters. On the way back Deserialize uses ReadReply, which fills the returned
 * parameters on success and otherwise has NamePeerResult wrap the peer's error with the name of
 * the call.
 */
#include "ipc/binding/calls/request.h"

#include "common/assertion.h"
#include "common/peer_text.h"
#include "ipc/binding/calls/request_impl.h"
#include "serialize/xml_packet_deserializer.h"
#include "serialize/xml_packet_serializer.h"

#include <cstdio>

namespace Binding {

bool IsPeerAnswer(const Common::Error& record) {
    return record.GetOrigin() == Common::ErrorOrigin::PeerAnswer;
}

// The qualified name is needed: this function has the same name and would otherwise be found too.
std::string PeerAnsweredCall(const Common::Error& record) { return Common::PeerAnsweredCall(record); }

namespace Detail {

void RequestInfo::SetVersion(uint64_t version) {
    // Asking for the current version again succeeds before the range is looked at, even while it
    // is still all ones. With a since version of 3 and a client version of 7, 5 is stored, while 8
    // throws and leaves the old value.
    if (version == InterfaceVersion)
        return;
    if (version < InterfaceSinceVersion || version > InterfaceClientVersion) {
        Common::ReportAssertion("!\"Invalid version requested.\"", __FILE__, __LINE__);
        throw Common::Error(
            ErrorVersionNotSupported,
            u"The component version is not supported. The server or client is out of date.",
            COMMON_LINE_TAG);
    }
    InterfaceVersion = version;
}

std::string MakeElementName(const char* prefix, const RequestInfo& info) {
    return std::string(prefix) + "_" + info.ComponentName + "_" + info.MethodName;
}

Common::Error ReadReply(Serialization::Deserializer& deserializer, const RequestInfo& info,
                        RequestSerializer* parameters) {
    const Serialization::MetaInfo element(MakeElementName("reply", info).c_str());
    deserializer.StartReadMetaInfo(element);
    Common::Error result;
    deserializer.Read(Serialization::MetaInfo("result", 0, nullptr, nullptr, true), result);
    // A failed result skips the returned parameters, so they keep their earlier values, but the
    // element is still closed below. An exception while reading leaves it unclosed.
    if (result.IsSuccess() && parameters != nullptr)
        parameters->ReadParameters(deserializer);
    deserializer.FinishReadMetaInfo(element);
    return result.IsSuccess() ? result
                              : NamePeerResult(info.ComponentName + "." + info.MethodName, result);
}

Common::Error NamePeerResult(const std::string& call, const Common::Error& result,
                             bool errorPart) {
    Common::String text = Common::String(PeerAnswerHead) + Common::FromUtf8(call);
    const Common::String message = result.GetMessage();
    char code[16];
    // A 32-bit code takes at most ten characters and the terminator, so 16 are enough. Leading
    // zeros are not printed: 0x00AD0017 becomes "0xad0017".
    std::snprintf(code, sizeof code, "%#x", result.GetCode());
    if (errorPart) {
        text += Common::FromUtf8(std::string(" with error ") + code);
        if (!message.empty())
            text += u": " + message;
    } else if (!message.empty()) {
        // For call "A.B" and message "Denied" the line is "The peer answered A.B with an error:
        // Denied."; with errorPart it is "The peer answered A.B with error 0xad0017: Denied."
        text += u" with an error: " + message;
    } else {
        text += Common::FromUtf8(std::string(" with error ") + code +
                                 ", whose message was not read");
    }
    // A message that brings its own full stop does not get a second one. The text is never empty
    // here, since it starts with the head.
    if (text.back() != u'.')
        text += u'.';
    return Common::MakePeerAnswer(result.GetCode(), text, call, result, COMMON_LINE_TAG);
}

void ReportNotEncryptable(uint32_t line) {
    Common::ReportAssertion("!\"Value is not encryptable but encyption was requested\"", __FILE__,
                            line);
}

bool IsNextElement(Serialization::Deserializer& deserializer, const char* name) {
    return deserializer.GetNextMeta().Name == name;
}

RequestBase::RequestBase(const RequestInfo& info) : Info(info) {
    // The cast fixes the exact pointer type that is registered, because GetCallName casts the
    // looked-up pointer back to RequestBase.
    RegisterInterface(RequestBaseName, static_cast<RequestBase*>(this));
}

void RequestBase::SetParameter(const std::string& name, const std::u16string& value) {
    Parameters[name] = value;
}

void RequestBase::Serialize(Serialization::Serializer& serializer) {
    const Serialization::MetaInfo element(MakeElementName("request", Info).c_str());
    serializer.BeginMeta(element);
    WriteParameters(serializer);
    serializer.EndMeta(element);
}

void RequestBase::Deserialize(Serialization::Deserializer& deserializer) {
    // The call's outcome comes from the reply message; the result is not kept here.
    ReadReply(deserializer, Info, this);
}

// The version given here goes to the reader only; the encoding uses the request's own.
std::unique_ptr<Serialization::Deserializer> RequestBase::CreateReader(uint32_t version) {
    auto serializer = EncodeRequest(*this);
    std::vector<uint8_t> bytes;
    serializer->GetData(bytes);
    COMMON_ASSERT(bytes.size());
    return Serialization::CreateXMLPacketDeserializer(bytes.data(), bytes.size(), version);
}

std::unique_ptr<Serialization::Serializer> EncodeRequest(RequestBase& request) {
    // The cast keeps the low 32 bits, so a version not yet set is passed as 0xFFFFFFFF. Call
    // SetVersion first when the packet must carry a chosen version.
    auto serializer = Serialization::CreateXMLPacketSerializer(
        2, static_cast<uint32_t>(request.GetInfo().InterfaceVersion));
    request.Serialize(*serializer);
    return serializer;
}

}  // namespace Detail
}  // namespace Binding
