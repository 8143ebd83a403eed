#pragma once
// The remote request: Binding::Request (what a request is to a job, a conversation and a script),
// the description record Binding::Detail::RequestInfo, the typed request's base
// Binding::Detail::RequestBase with its XML encoding, and Binding::JobRequest, the face a request
// shows when it is sent. The typed requests themselves are the template in
// ipc/binding/calls/request_impl.h.
//
// A request is written as the element "request_<ComponentName>_<MethodName>" holding the sent
// parameters in signature order; its reply is read from "reply_<ComponentName>_<MethodName>"
// holding the Common::Error "result" and then the returned parameters in signature order.
//
// A request is used by one thread at a time; nothing here locks.
#include "common/dynamic_caster.h"
#include "common/error.h"
#include "connectivity/message.h"
#include "connectivity/parameters_map.h"
#include "serialize/serializer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Binding {

using ParametersMap = Core::ParametersMap;

// The binding layer's errors.
inline constexpr uint32_t ErrorWrongFormatterVersion = 0x00AD0001;
inline constexpr uint32_t ErrorEmptyRequest = 0x00AD000E;
inline constexpr uint32_t ErrorVersionNotSupported = 0x00AD0017;

// The names under which requests register their interfaces.
inline constexpr const char* RequestBaseName = "PN7Binding6Detail11RequestBaseE";
inline constexpr const char* RequestScriptName = "PN7Binding13RequestScriptE";
inline constexpr const char* RequestScriptImplName = "PN7Binding17RequestScriptImplE";
inline constexpr const char* ServerRequestImplName = "PN7Binding6Server11RequestImplE";
inline constexpr const char* JobRequestImplName = "PN7Binding14JobRequestImplE";

class Request : public virtual Common::DynamicCasterImpl {
public:
    virtual ~Request() = default;
    // Inserts the entry, or overwrites the value of an entry of that name.
    virtual void SetParameter(const std::string& name, const std::u16string& value) = 0;
    virtual uint64_t GetVersion() = 0;
    virtual uint32_t GetComponentId() = 0;
    virtual uint32_t GetMethodId() = 0;
    // A deserializer over the request's own encoding, before the request element.
    virtual std::unique_ptr<Serialization::Deserializer> CreateReader(uint32_t version) = 0;
    virtual ParametersMap GetParameters() = 0;
    virtual uint64_t GetClientVersion() = 0;
    // Writes the request element.
    virtual void Serialize(Serialization::Serializer& serializer) = 0;
    // Reads the reply element.
    virtual void Deserialize(Serialization::Deserializer& deserializer) = 0;
};

// The parameters of one typed request, written into a request element and read from a reply
// element.
class RequestSerializer : public Common::NonCopyable {
public:
    virtual ~RequestSerializer() = default;
    virtual void WriteParameters(Serialization::Serializer& serializer) = 0;
    virtual void ReadParameters(Serialization::Deserializer& deserializer) = 0;
};

// What a job and a conversation send. CreateMessage answers a message the request keeps until
// the next CreateMessage or its destruction.
class JobRequest : public Common::NonCopyable {
public:
    virtual ~JobRequest() = default;
    virtual Communication::RequestMessage& CreateMessage() = 0;
    // Reads the reply's results into the request; answers the call's outcome.
    virtual Common::Error HandleReply(const Communication::ReplyMessage& reply) = 0;
    // Fixes the interface version the request is encoded with.
    virtual void SetVersion(uint64_t version) = 0;
    virtual uint64_t GetSinceVersion() = 0;
    virtual uint64_t GetClientVersion() = 0;
};

// How a parameter travels: bit 1 sent, bit 2 returned, bit 4 encrypted; no direction bit (0 or
// 4) counts as both directions; a value above 7 travels in neither.
using ParameterMode = uint32_t;

inline constexpr bool IsModeWritten(ParameterMode mode) {
    return mode <= 7 && ((mode & 3) == 0 || (mode & 1) != 0);
}
inline constexpr bool IsModeRead(ParameterMode mode) {
    return mode <= 7 && ((mode & 3) == 0 || (mode & 2) != 0);
}
inline constexpr bool IsModeEncrypted(ParameterMode mode) { return mode >= 4 && mode <= 7; }

// A record that tells the peer's answer to a call (an error part, or an error chain as the
// call's result): the record NamePeerResult made, known by its origin (ErrorOrigin::PeerAnswer),
// never by its words, which a peer's own message could imitate. Its message starts "The peer
// answered ".
bool IsPeerAnswer(const Common::Error& record);
// The call such a record names ("Component.Method"); empty for any other record.
std::string PeerAnsweredCall(const Common::Error& record);
inline constexpr std::u16string_view PeerAnswerHead = u"The peer answered ";

namespace Detail {

inline constexpr uint64_t NoVersion = ~uint64_t(0);

struct RequestInfo {
    RequestInfo() = default;
    RequestInfo(uint32_t componentId, uint32_t methodId, const std::string& componentName,
                const std::string& methodName, uint64_t clientVersion, uint64_t sinceVersion)
        : ComponentId(componentId), MethodId(methodId), ComponentName(componentName),
          MethodName(methodName), InterfaceClientVersion(clientVersion),
          InterfaceSinceVersion(sinceVersion) {}

    // Keeps InterfaceSinceVersion <= InterfaceVersion <= InterfaceClientVersion: a version
    // outside reports an assertion and throws ErrorVersionNotSupported, changing nothing.
    void SetVersion(uint64_t version);
    uint64_t GetVersion() const { return InterfaceVersion; }

    uint32_t ComponentId = 0;
    uint32_t MethodId = 0;
    std::string ComponentName;
    std::string MethodName;
    uint64_t InterfaceClientVersion = NoVersion;
    uint64_t InterfaceSinceVersion = NoVersion;
    uint64_t InterfaceVersion = NoVersion;  // all ones until set
};

// prefix + "_" + ComponentName + "_" + MethodName.
std::string MakeElementName(const char* prefix, const RequestInfo& info);

// Reads a reply element: enters "reply_<...>", reads "result" and, when it is success, the
// returned parameters through parameters (when given). Answers "result", a failure named as the
// peer's answer (NamePeerResult); errors of the deserializer and of a returned parameter are
// thrown.
Common::Error ReadReply(Serialization::Deserializer& deserializer, const RequestInfo& info,
                        RequestSerializer* parameters);

// An error chain the peer sent as the result of the call: "The peer answered <call> with an
// error: <its first record's message>" (that message is the peer's, escaped as a reply's texts
// are), with the peer's code, over the peer's whole chain; where the first record has no message
// (one cut by the reader), the line gives its code in words. A chain sent as the reply's error
// part is named so too, its code in the line: "The peer answered <call> with error 0x<code>:
// <message>" (or "… with error 0x<code>." without one); either way every record the reader kept
// stays whole under the line.
Common::Error NamePeerResult(const std::string& call, const Common::Error& result,
                             bool errorPart = false);

class RequestBase : public Request, public RequestSerializer {
public:
    explicit RequestBase(const RequestInfo& info);

    void SetParameter(const std::string& name, const std::u16string& value) override;
    uint64_t GetVersion() override { return Info.InterfaceVersion; }
    uint32_t GetComponentId() override { return Info.ComponentId; }
    uint32_t GetMethodId() override { return Info.MethodId; }
    std::unique_ptr<Serialization::Deserializer> CreateReader(uint32_t version) override;
    ParametersMap GetParameters() override { return Parameters; }
    uint64_t GetClientVersion() override { return Info.InterfaceClientVersion; }
    void Serialize(Serialization::Serializer& serializer) override;
    void Deserialize(Serialization::Deserializer& deserializer) override;

    const RequestInfo& GetInfo() const { return Info; }

private:
    RequestInfo Info;
    ParametersMap Parameters;
};

// The request element written into a new XML packet serializer (kind 2, the low 32 bits of the
// request's own version).
std::unique_ptr<Serialization::Serializer> EncodeRequest(RequestBase& request);

}  // namespace Detail
}  // namespace Binding
