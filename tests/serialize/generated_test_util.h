#pragma once
// Helpers of the tests of generated structures: a structure written into one parameter node of
// an XML packet and read back from it, and random damage to packets.
#include "serialize/serializer.h"
#include "xml_packet_test_util.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace GeneratedTest {

// The packet that holds value in the parameter node "value"; context is set before writing and
// returned after it.
template <typename T>
std::string ValuePacket(const T& value, uint64_t context = 0, uint64_t* contextAfter = nullptr) {
    return XmlPacketTest::Packet([&](::Serialization::Serializer& s) {
        s.SetContext(reinterpret_cast<void*>(static_cast<uintptr_t>(context)));
        s.BeginMeta(::Serialization::MetaInfo("value"));
        WriteValue(s, value);
        s.EndMeta(::Serialization::MetaInfo("value"));
        if (contextAfter)
            *contextAfter = reinterpret_cast<uintptr_t>(s.GetContext());
    });
}

// Reads the parameter node "value" of the packet into value.
template <typename T>
void ReadPacket(const std::string& packet, T& value) {
    auto reader = XmlPacketTest::Reader(packet);
    ::Serialization::ReadMetaScope node(*reader, ::Serialization::MetaInfo("value"));
    ReadValue(*reader, value);
}

// The packet around the body of a "value" node.
inline std::string ValueBody(const std::string& body) {
    return XmlPacketTest::Wrap("<value>" + body + "</value>");
}

// A copy of the packet with one random change: bytes flipped, removed, repeated or cut off.
inline std::string Damage(const std::string& packet, std::mt19937& random) {
    std::string out = packet;
    if (out.empty())
        return out;
    auto at = [&](size_t size) { return std::uniform_int_distribution<size_t>(0, size - 1)(random); };
    switch (random() % 5) {
    case 0:
        out[at(out.size())] ^= static_cast<char>(1u << (random() % 8));
        break;
    case 1: {
        const size_t from = at(out.size());
        out.erase(from, 1 + random() % 24);
        break;
    }
    case 2: {
        const size_t from = at(out.size());
        out.insert(from, out.substr(from, 1 + random() % 24));
        break;
    }
    case 3:
        out.resize(at(out.size()));
        break;
    default: {
        // A character of the markup alphabet, so that element names and digits change.
        static const char alphabet[] = "<>/=\"01 itemvaluesr";
        out[at(out.size())] = alphabet[random() % (sizeof alphabet - 1)];
        break;
    }
    }
    return out;
}

}  // namespace GeneratedTest
