#pragma once
// The XML packet deserializer: a Serialization::Deserializer over one XML packet (text or binary
// XML), loaded at creation into a tree that keeps of each element its name, version and value
// text (UTF-8 as the packet has it; converted when a value is read). Blocks are found by name among the children of
// the current block: first at the block's reading position, which moves on by one with every
// lookup, otherwise by search from the first child (a Positional MetaInfo allows no search).
// Versions come from "version" attributes, inherited where absent or 0. An error value read
// (a call's result among them) is the packet writer's words and is given as Common::ShowPeerError
// gives it: every text escaped and cut, the chain bounded. Failures are thrown as
// the errors below. The caller owns the deserializer; one thread at a time, no locks.
#include "serialize/serializer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Serialization {

// A wanted element is missing or out of place, a block is closed with another MetaInfo, the root
// was left, or a stack is empty.
inline constexpr uint32_t XmlErrorInconsistentMeta = 0x009C0002;
// A lookup or block end on a reader that holds no element or frame.
inline constexpr uint32_t XmlErrorNoMeta = 0x009C0003;
// A read on a reader that holds no element; a binary value that cannot be decoded.
inline constexpr uint32_t XmlErrorNoData = 0x009C0004;

// The most attributes one element of a packet may have, and the longest attribute value (bytes of
// UTF-8). A packet beyond either does not load: its reader throws 0x3B0001 with a message that
// names the bound, and the number parameters "line" and "column".
inline constexpr size_t MaxPacketAttributes = 64;
inline constexpr size_t MaxPacketAttributeValue = 4096;

// What reading a packet of size bytes may build, as the XML reader counts it (elements, names,
// texts and versions at about what each takes on the heap): twice the packet plus 1 MiB, so
// that the packet and what it builds take at most three times its size plus that. Replies of
// the shapes peers send build well below it; a packet over it does not load: its reader throws
// 0x3B0001 with a message that names the budget. So does a packet nested deeper than 1,000
// levels, with a message that says so.
inline constexpr uint64_t PacketTreeAllowance = 1u << 20;
inline constexpr uint64_t PacketTreeBudget(size_t size) {
    return 2 * static_cast<uint64_t>(size) + PacketTreeAllowance;
}

// bytes may be null when size is 0. initialVersion is the version of the top level. A packet that
// does not load gives a reader on which every read, block start or end and version query throws
// 0x3B0001 "Failed to parse the XML." with the number parameters "line" and "column" (1-based)
// where parsing stopped.
std::unique_ptr<Deserializer> CreateXMLPacketDeserializer(const void* bytes, size_t size,
                                                          uint64_t initialVersion);

}  // namespace Serialization
