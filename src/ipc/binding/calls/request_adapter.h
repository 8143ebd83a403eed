#pragma once
// The request adapter Binding::Server::RequestImpl, which gives a typed request the face of a
// Binding::JobRequest, and the functions that build and split request message bodies.
//
// Request body (little-endian): 6C 4B (signature 0x4B6C), formatter version 1 (2 bytes),
// formatter revision 1 (2 bytes), the parameters map in its byte form, then the XML packet of
// the request element.
//
// The adapter keeps its own copy of the description (versions are fixed on it, never on the
// typed request) and its own parameters map: the calling thread's operational context first,
// without the two context keys below, then the typed request's own entries, which win. Used by
// one thread at a time.
#include "connectivity/message.h"
#include "ipc/binding/calls/request.h"

#include <memory>
#include <vector>

namespace Binding::Server {

// Context entries the adapter drops from what the operational context gives it.
inline constexpr const char* DroppedContextKeys[2] = {"{24E83BF2-B460-4754-8C44-A7638FA7E3D2}",
                                                      "{5DBAA488-688A-4459-B13E-ED6B2B551ECD}"};

// A packet owning a copy of its bytes.
class ParametersPacket final : public Connectivity::Packet {
public:
    ParametersPacket(const void* bytes, size_t count);
    size_t GetSize() const override { return Bytes.size(); }
    const void* GetData() const override { return Bytes.empty() ? nullptr : Bytes.data(); }

private:
    std::vector<uint8_t> Bytes;
};

// A view over bytes owned by the caller.
class StubPacket final : public Connectivity::Packet {
public:
    StubPacket(const void* data, size_t size) : Data(data), Size(size) {}
    size_t GetSize() const override { return Size; }
    const void* GetData() const override { return Data; }

private:
    const void* Data;
    size_t Size;
};

// A request message {ComponentId, MethodId, InterfaceVersion} whose body is the body header,
// the map's byte form and the XML part.
std::unique_ptr<Communication::RequestMessage> BuildRequestMessage(
    const Detail::RequestInfo& info, const ParametersMap& map, const Connectivity::Packet& xml);

// Splits a request message's body: the map's entries are added to map (a name already present
// keeps its value) and out receives a copy of the XML part. A body shorter than 6 bytes or
// without the signature throws ErrorWrongFormatterVersion; a map that cannot be read is traced
// and its bytes, when its length could be read, are skipped.
void ExtractData(const Communication::RequestMessage& message, ParametersMap& map,
                 std::unique_ptr<ParametersPacket>& out);

// Restores a request message from its bytes in that connectivity version and splits its body as
// ExtractData does; bytes that do not restore end in ErrorWrongFormatterVersion.
void RestoreRequestMessage(const Connectivity::Packet& bytes, uint8_t connectivityVersion,
                           ParametersMap& map, std::unique_ptr<ParametersPacket>& out);

class RequestImpl final : public Request, public JobRequest {
public:
    // wrapped must outlive the adapter; when it is not a typed request the adapter keeps the
    // default description and sends nothing.
    explicit RequestImpl(Request& wrapped);

    void SetParameter(const std::string& name, const std::u16string& value) override;
    uint64_t GetVersion() override { return Info.InterfaceVersion; }
    uint32_t GetComponentId() override { return Info.ComponentId; }
    uint32_t GetMethodId() override { return Info.MethodId; }
    std::unique_ptr<Serialization::Deserializer> CreateReader(uint32_t version) override {
        return Wrapped.CreateReader(version);
    }
    ParametersMap GetParameters() override { return Parameters; }
    uint64_t GetClientVersion() override { return Info.InterfaceClientVersion; }
    void Serialize(Serialization::Serializer& serializer) override;
    void Deserialize(Serialization::Deserializer& deserializer) override;

    Communication::RequestMessage& CreateMessage() override;
    // Answers the reply element's "result" when it is a failure, the error of the reading when
    // the body cannot be read (a returned parameter that is present but unreadable included),
    // and success otherwise.
    Common::Error HandleReply(const Communication::ReplyMessage& reply) override;
    void SetVersion(uint64_t version) override { Info.SetVersion(version); }
    uint64_t GetSinceVersion() override { return Info.InterfaceSinceVersion; }

private:
    Request& Wrapped;
    Detail::RequestInfo Info;
    ParametersMap Parameters;
    std::unique_ptr<Communication::RequestMessage> Message;
    Detail::RequestBase* Typed = nullptr;
};

}  // namespace Binding::Server
