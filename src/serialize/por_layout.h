#pragma once
// The POR serialization layout shared by the POR serializer and deserializer: the value-kind
// words, the node names of kind blocks and their children, and the meta-trait step that adds a
// MetaInfo's version and trait entries to a finished unit. The tables are constant; any thread
// may read them.
#include "por/unit/unit_factory.h"
#include "serialize/serializer.h"

#include <cstdint>

namespace Por::Serialization {

// The value-kind words by kind index 0 ("Nil") to 16 ("Composite").
extern const char* const ValueKindNames[17];

// Exact, case-sensitive lookup of a value-kind word; false when the text is no such word.
bool FindValueKind(const char* word, uint32_t& kind);

// Adds "Version" (QWord, when the meta version is not 0), then one trait per entry of Traits
// and then of ExtraTraits: a String of the entry's value for "StringValue", Nil for "NilValue".
// Any other entry type is a program fault: it is reported as an assertion and the trait gets no
// value, which the factory refuses with "POR: Null units are forbidden.".
void AddMetaTraits(Construction::Unit& unit, const ::Serialization::MetaInfo& meta,
                   Construction::UnitFactory& factory);

}  // namespace Por::Serialization
