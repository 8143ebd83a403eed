#pragma once
// The POR deserializer: a Serialization::Deserializer that reads program objects back from a
// unit tree in the POR layout (serialize/por_layout.h). The caller's read code drives a cursor:
// entering a block pushes a frame over the unit the name resolves to, typed reads fetch values
// of exactly the requested kind. The root unit and the factory stay the caller's and must
// outlive the deserializer; one thread at a time.
#include "por/unit/const_unit.h"
#include "por/unit/unit_factory.h"
#include "serialize/serializer.h"

#include <memory>

namespace Por::Serialization {

inline constexpr const char* PorAwareDeserializerName =
    "PN3Por13Serialization20PorAwareDeserializerE";

// Failures of the POR deserializer; those about one unit carry the parameter "Unit", a dump.
inline constexpr uint32_t DeserializerErrorCode = 0x00FA001A;

class PorAwareDeserializer : public ::Serialization::Deserializer {
public:
    // A deep copy of the unit the meta resolves to, made by the factory; a unit carrying the
    // trait "IsEmpty" gives an empty holder. The holder drops what it held.
    virtual void ReadUnit(const ::Serialization::MetaInfo& meta, Construction::UnitPtr& out) = 0;
    virtual void ReadUnit(const ::Serialization::MetaInfo& meta,
                          std::shared_ptr<Construction::Unit>& out) = 0;
    virtual void ReadUnit(const ::Serialization::MetaInfo& meta,
                          std::shared_ptr<const View::Unit>& out) = 0;
    virtual Construction::UnitFactory& GetUnitFactory() = 0;
};

// Nothing is read at construction; a null root fails every read.
std::unique_ptr<PorAwareDeserializer> CreateDeserializer(const View::Unit* root,
                                                         uint64_t defaultVersion,
                                                         Construction::UnitFactory& factory);

// The text of the unit read as the string element "Root" through a POR deserializer, as UTF-8.
// A unit that does not resolve or holds no String raises the deserializer's error.
std::string ReadRootString(const ConstUnit& unit);

}  // namespace Por::Serialization
