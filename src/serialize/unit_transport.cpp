/*
 * Carries a unit by one of two routes, chosen on each call by asking the backend for its POR-aware
 * interface. An aware backend gets the unit under an unnamed meta; any other gets a flag and then,
 * for a real unit, a blob. Reading has to mirror the route and order used for writing. The
 * shared-pointer forms delegate to the other two.
 */
#include "serialize/unit_transport.h"

#include "por/unit/in_memory_unit.h"
#include "por/unit/unit_blob.h"
#include "serialize/por_deserializer.h"
#include "serialize/por_serializer.h"

namespace Por::Serialization {
namespace {

// Function-local statics are built on first use, so they don't depend on initialization order
// across source files.
const ::Serialization::MetaInfo& EmptyMeta() {
    static const ::Serialization::MetaInfo meta;
    return meta;
}
const ::Serialization::MetaInfo& IsEmptyMeta() {
    static const ::Serialization::MetaInfo meta("is_empty");
    return meta;
}
const ::Serialization::MetaInfo& ValueMeta() {
    static const ::Serialization::MetaInfo meta("value");
    return meta;
}

}  // namespace

void SerializeConstUnit(::Serialization::Serializer& serializer,
                        const std::shared_ptr<const View::Unit>& unit) {
    SerializeUnit(serializer, unit.get());
}

void SerializeUnit(::Serialization::Serializer& serializer, const View::Unit* unit) {
    // DynamicCast's result carries no type, so the name asked for and the type cast to must stay a
    // matching pair.
    if (auto* aware =
            static_cast<PorAwareSerializer*>(serializer.DynamicCast(PorAwareSerializerName))) {
        aware->WriteUnit(EmptyMeta(), unit);
        return;
    }
    if (unit == nullptr) {
        // No "value" follows here, and DeserializeUnit returns before asking for one.
        serializer.Write(IsEmptyMeta(), true);
        return;
    }
    serializer.Write(IsEmptyMeta(), false);
    std::vector<uint8_t> blob;
    Util::WriteUnitBlob(*unit, blob);
    serializer.Write(ValueMeta(), blob);
}

Construction::UnitPtr DeserializeUnit(::Serialization::Deserializer& deserializer) {
    if (auto* aware = static_cast<PorAwareDeserializer*>(
            deserializer.DynamicCast(PorAwareDeserializerName))) {
        Construction::UnitPtr unit;
        aware->ReadUnit(EmptyMeta(), unit);
        return unit;
    }
    bool isEmpty = true;
    deserializer.Read(IsEmptyMeta(), isEmpty);
    if (isEmpty)
        return nullptr;
    std::vector<uint8_t> blob;
    deserializer.Read(ValueMeta(), blob);
    // This route always builds with the in-memory factory; on the aware route the deserializer
    // supplies the unit.
    return Util::UnitFromBlob(blob, Construction::InMemoryUnitFactory::Instance());
}

void DeserializeConstUnit(::Serialization::Deserializer& deserializer,
                          std::shared_ptr<const View::Unit>& out) {
    Construction::UnitPtr unit = DeserializeUnit(deserializer);
    // Reached only if the read did not throw; a null result clears out.
    out = std::move(unit);
}

}  // namespace Por::Serialization
