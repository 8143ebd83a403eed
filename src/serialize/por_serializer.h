#pragma once
// The POR serializer: a Serialization::Serializer that builds POR units in the POR layout
// (serialize/por_layout.h). Every open block is a node on a stack; when a block closes its node
// builds the block's unit and hands it to the node below; the outermost unit, or a value written
// with no block open, goes to the caller's output holder. The serializer holds neither the
// factory nor the output; it is used by one thread at a time.
#include "por/unit/unit_factory.h"
#include "serialize/serializer.h"

#include <memory>

namespace Por::Serialization {

inline constexpr const char* PorAwareSerializerName = "PN3Por13Serialization18PorAwareSerializerE";

// Failures of the POR serializer.
inline constexpr uint32_t SerializerErrorCode = 0x00FA0019;

class PorAwareSerializer : public ::Serialization::Serializer {
public:
    // Writes a deep copy of the unit; a null unit is written as a Nil unit with the Nil trait
    // "IsEmpty".
    virtual void WriteUnit(const ::Serialization::MetaInfo& meta, const View::Unit* unit) = 0;
};

// Empties the output first; the output then receives the units the writes produce.
std::unique_ptr<PorAwareSerializer> CreateSerializer(Construction::UnitFactory& factory,
                                                     Construction::UnitPtr& output);

}  // namespace Por::Serialization
