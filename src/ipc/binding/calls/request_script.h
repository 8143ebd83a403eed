#pragma once
// Request scripts: a request captured as a self-contained object that can be written through any
// Serialization::Serializer and read back later (its text form), and sent like any request. It
// keeps the description, the parameters map and the XML part of the encoded request body; the
// outcome of a reply is the reply element's "result", since a script has no variables to fill.
//
// Text form, in this order: "component_id", "component_name", "method_id", "method_name",
// "startup_info" ("map" / "item" with "first" and "second"), "xml_data", then, for the whole
// request message in the connectivity-version-1 layout: "packet_body_size", "packet_body"
// (base64), "interface_client_version", "interface_since_version", "interface_version". A text
// without the three versions reads as version 1.
//
// A script is used by one thread at a time.
#include "ipc/binding/calls/request.h"
#include "ipc/binding/calls/request_adapter.h"

#include <cstdint>
#include <memory>

namespace Core {

class Script : public virtual Common::DynamicCasterImpl {
public:
    // The text form.
    virtual void Serialize(Serialization::Serializer& serializer) const = 0;
    virtual void Deserialize(Serialization::Deserializer& deserializer) = 0;
    virtual int32_t GetKind() = 0;
    virtual ~Script() = default;
    virtual int32_t GetRevision() = 0;
};

}  // namespace Core

namespace Binding {

namespace Detail {

// A script is both a Core::Script and a Binding::Request, whose Deserialize operations share a
// signature but mean different things; each side settles its own.
class ScriptTextSide : public Core::Script {
public:
    void Deserialize(Serialization::Deserializer& deserializer) final { ReadText(deserializer); }

protected:
    virtual void ReadText(Serialization::Deserializer& deserializer) = 0;
};

class ScriptRequestSide : public Request {
public:
    // A script has no variables for a reply to fill.
    void Deserialize(Serialization::Deserializer&) final {}
};

}  // namespace Detail

class RequestScriptBase : public Detail::ScriptTextSide, public Detail::ScriptRequestSide {
public:
    virtual std::unique_ptr<RequestScriptBase> Clone() = 0;
    virtual Detail::RequestInfo GetRequestInfo() = 0;
    // A copy of the body packet, null when the script has none.
    virtual std::unique_ptr<Server::ParametersPacket> GetPacket() = 0;
};

class RequestScriptImpl final : public RequestScriptBase, public JobRequest {
public:
    // Captures a typed request or copies a script; any other request reports an assertion and
    // gives an empty script (no body packet).
    explicit RequestScriptImpl(Request& request);
    RequestScriptImpl(const RequestScriptImpl& other);

    // Core::Script
    void Serialize(Serialization::Serializer& serializer) const override;
    int32_t GetKind() override { return 2; }
    int32_t GetRevision() override { return 1; }

    // RequestScriptBase
    std::unique_ptr<RequestScriptBase> Clone() override;
    Detail::RequestInfo GetRequestInfo() override { return Info; }
    std::unique_ptr<Server::ParametersPacket> GetPacket() override;

    // Request
    void SetParameter(const std::string& name, const std::u16string& value) override;
    uint64_t GetVersion() override { return Info.InterfaceVersion; }
    uint32_t GetComponentId() override { return Info.ComponentId; }
    uint32_t GetMethodId() override { return Info.MethodId; }
    std::unique_ptr<Serialization::Deserializer> CreateReader(uint32_t version) override;
    ParametersMap GetParameters() override { return Parameters; }
    uint64_t GetClientVersion() override { return Info.InterfaceClientVersion; }
    // Appends the stored request element to an XML packet serializer; writes nothing elsewhere.
    void Serialize(Serialization::Serializer& serializer) override;

    // JobRequest
    Communication::RequestMessage& CreateMessage() override;
    Common::Error HandleReply(const Communication::ReplyMessage& reply) override;
    void SetVersion(uint64_t version) override { Info.SetVersion(version); }
    uint64_t GetSinceVersion() override { return Info.InterfaceSinceVersion; }

    bool HasXmlData() const { return XmlData; }

protected:
    void ReadText(Serialization::Deserializer& deserializer) override;

private:
    Communication::RequestMessage& MakeMessage() const;

    mutable std::unique_ptr<Communication::RequestMessage> Message;
    Detail::RequestInfo Info;
    ParametersMap Parameters;
    std::unique_ptr<Server::ParametersPacket> Body;
    bool XmlData = false;
};

}  // namespace Binding
