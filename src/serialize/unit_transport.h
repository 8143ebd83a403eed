#pragma once
// Whole units through any serializer: a POR-aware serializer or deserializer takes the unit
// natively (embedded in the POR layout); any other carries it as the bool "is_empty" followed,
// when there is a unit, by the byte vector "value" holding the unit's POR blob. No state of
// their own; failures of the (de)serializer or of the blob reader pass through unchanged.
#include "por/unit/unit.h"
#include "serialize/serializer.h"

#include <memory>

namespace Por::Serialization {

// Writes the unit the pointer holds, or no unit.
void SerializeConstUnit(::Serialization::Serializer& serializer,
                        const std::shared_ptr<const View::Unit>& unit);
void SerializeUnit(::Serialization::Serializer& serializer, const View::Unit* unit);

// Reads a unit into the pointer (empty when there is none); the pointer changes only after the
// unit has been read.
void DeserializeConstUnit(::Serialization::Deserializer& deserializer,
                          std::shared_ptr<const View::Unit>& out);
Construction::UnitPtr DeserializeUnit(::Serialization::Deserializer& deserializer);

}  // namespace Por::Serialization
