#pragma once
// The loopback peer's message layer: what a serving peer reads from the bytes of a request
// message and how it builds the bytes of a reply. It is written from the wire layouts alone and
// shares no code with the client's message and body classes, so a test that runs one against
// the other catches a fault of either side. Plain functions; no state.
#include "common/error.h"
#include "serialize/serializer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace LoopbackPeer {

struct ReceivedRequest {
    uint32_t ComponentId = 0;
    uint32_t MethodIndex = 0;
    uint64_t Version = 0;  // 1 for a version-1 message
    uint16_t FormatterVersion = 0;
    uint16_t FormatterRevision = 0;
    std::map<std::string, std::u16string> Parameters;
    std::string RequestXml;  // the XML packet of the request element
};

// Reads a request message in connectivity version 1 or 2. False (with a reason) when the bytes do
// not hold a request message with a body header, a parameters map and an XML packet.
bool ReadRequest(const std::vector<uint8_t>& bytes, int connectivityVersion,
                 ReceivedRequest& out, std::string& why);

// The reply body a serving peer writes: "reply_<component>_<method>" holding "result" and, when
// it is success, what writeResults writes.
std::vector<uint8_t> ReplyBody(const std::string& component, const std::string& method,
                               const Common::Error& result,
                               const std::function<void(Serialization::Serializer&)>& writeResults);

// The reply message: body length, error length, body, error bytes (none for success).
std::vector<uint8_t> ReplyMessage(const Common::Error& error, const std::vector<uint8_t>& body);

}  // namespace LoopbackPeer
