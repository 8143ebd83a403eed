#pragma once
// Helpers of the XML packet tests: packets as strings, catching errors, and xmllint as the
// referee for well-formedness and re-indentation.
#include "support/run_command.h"
#include "common/error.h"
#include "serialize/serializer.h"
#include "serialize/xml_packet_deserializer.h"
#include "serialize/xml_packet_serializer.h"
#include "support/temp_dir.h"

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace XmlPacketTest {

inline const std::string Bom = "\xEF\xBB\xBF";

// The packet the body writes, as a string.
inline std::string Packet(const std::function<void(::Serialization::Serializer&)>& body,
                          uint32_t componentVersion = 0) {
    auto s = ::Serialization::CreateXMLPacketSerializer(2, componentVersion);
    body(*s);
    std::vector<uint8_t> out;
    s->GetData(out);
    return std::string(out.begin(), out.end());
}

// The packet around a body.
inline std::string Wrap(const std::string& body) {
    return Bom + "<XML_SERIALIZER>" + body + "</XML_SERIALIZER>";
}

inline std::unique_ptr<::Serialization::Deserializer> Reader(const std::string& packet,
                                                           uint64_t version = 0) {
    return ::Serialization::CreateXMLPacketDeserializer(packet.data(), packet.size(), version);
}

struct PacketCaught {
    uint32_t Code = 0;
    std::string Message;
    std::string Function;
};

inline PacketCaught CatchPacket(const std::function<void()>& body) {
    PacketCaught caught;
    try {
        body();
    } catch (const Common::Error& error) {
        caught.Code = error.GetCode();
        caught.Message = Common::ToUtf8(error.GetMessage());
        const Common::ErrorInfo* info = error.GetInfo();
        caught.Function = info && info->Function ? info->Function : "";
    }
    return caught;
}

// Runs a shell command; returns its standard output and sets the exit status.
inline std::string Run(const std::string& command, int& status) {
    return TestSupport::RunCommand(command, &status);
}

// xmllint's verdict on the packets: empty when every one is well-formed, else its complaints.
inline std::string XmllintComplaints(const std::vector<std::string>& packets) {
    TestSupport::TempDir dir;
    std::string command = "xmllint --noout";
    for (size_t i = 0; i < packets.size(); ++i)
        command += " " + dir.Write("p" + std::to_string(i) + ".xml", packets[i]);
    int status = 0;
    std::string output = Run(command + " 2>&1", status);
    return status == 0 ? std::string() : output + " (status " + std::to_string(status) + ")";
}

// The packet re-indented by xmllint --format.
inline std::string XmllintFormat(const std::string& packet) {
    TestSupport::TempDir dir;
    int status = 0;
    std::string output = Run("xmllint --format " + dir.Write("p.xml", packet), status);
    return status == 0 ? output : std::string();
}

}  // namespace XmlPacketTest
