/*
 * Builds replies for request tests in memory and turns packets, fields and thrown errors into
 * values that compare easily. ReplyWith makes a body from a component's result, wraps it into
 * message bytes and passes them to Reply, which restores them through the library's own message
 * factory. Of and Text go the other way, from a packet back to bytes or text.
 */
#pragma once
// Helpers of the request tests: replies as the loopback peer builds them, packets over byte
// vectors, typical units and catching errors.
#include "common/error.h"
#include "connectivity/message.h"
#include "ipc/binding/calls/request_impl.h"
#include "por/unit/const_unit.h"
#include "serialize/xml_packet_serializer.h"
#include "support/loopback_peer/message_layer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace RequestTest {

using Bytes = std::vector<uint8_t>;
using UnitPtr = Serialization::Generated::UnitPtr;

inline const Binding::Detail::RequestInfo UnregisterInfo(274, 3, "ObjectManager",
                                                        "UnregisterObject", 1, 1);

inline Bytes Of(const Connectivity::Packet& packet) {
    const auto* data = static_cast<const uint8_t*>(packet.GetData());
    // A null pointer gives an empty vector whatever GetSize reports, so no range is built on null.
    return data ? Bytes(data, data + packet.GetSize()) : Bytes();
}

inline std::string Text(const Connectivity::Packet& packet) {
    const Bytes bytes = Of(packet);
    return std::string(bytes.begin(), bytes.end());
}

// A reply message restored from the bytes the peer builds.
inline std::unique_ptr<Communication::ReplyMessage> Reply(const Bytes& messageBytes) {
    // Holds only a reference, so the bytes must outlive the packet; here both last until Reply
    // returns.
    class Stub final : public Connectivity::Packet {
    public:
        explicit Stub(const Bytes& bytes) : B(bytes) {}
        size_t GetSize() const override { return B.size(); }
        const void* GetData() const override { return B.data(); }
        const Bytes& B;
    } packet(messageBytes);
    auto reply = Communication::CreateMessageFactory()->CreateReplyMessage();
    if (!reply->RestoreMessage(packet).IsSuccess())
        throw Common::Error(0x00FF0001, u"test reply does not restore", COMMON_LINE_TAG);
    return reply;
}

// The two errors sit at different levels: result goes into the body, messageError into the message
// around it, so a test can fail either alone.
inline std::unique_ptr<Communication::ReplyMessage> ReplyWith(
    const std::string& component, const std::string& method, const Common::Error& result,
    const std::function<void(Serialization::Serializer&)>& results,
    const Common::Error& messageError = Common::Success) {
    return Reply(LoopbackPeer::ReplyMessage(
        messageError, LoopbackPeer::ReplyBody(component, method, result, results)));
}

inline UnitPtr TextUnit(const char16_t* text) {
    return UnitPtr(Por::GetDefaultUnitFactory()->CreateString(text));
}

// The XML form of a value as WriteField writes it, for comparisons.
template <typename T>
std::string FieldText(const T& value) {
    auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
    Serialization::Generated::WriteField(*serializer, "v", value);
    Bytes bytes;
    serializer->GetData(bytes);
    return std::string(bytes.begin(), bytes.end());
}

// Returns 0 when body does not throw and then leaves message untouched. Exceptions other than
// Common::Error pass through to the test.
inline uint32_t CodeOf(const std::function<void()>& body, std::string* message = nullptr) {
    try {
        body();
    } catch (const Common::Error& error) {
        if (message)
            *message = Common::ToUtf8(error.GetMessage());
        return error.GetCode();
    }
    return 0;
}

}  // namespace RequestTest
