/*
 * Adds marker traits to the unit a handle resolves to: the three markers go through MarkOnce,
 * which leaves an existing trait alone, while the type name is written on each call and then
 * followed by the primary-key marker.
 */
#include "por/unit/key_marks.h"

#include "por/utilities/property_trait_utils.h"

namespace Por {

namespace {

// Adds a Nil trait of the name unless the unit has one already.
Unit MarkOnce(Unit& unit, const Title& name) {
    Trait trait = unit.GetTrait(name);
    if (!trait.Exists()) {
        Construction::UnitFactory& factory = *unit.GetFactory();
        Construction::UnitPtr value = MakeNilUnit(factory, name);
        Util::AddTrait(trait.GetOwnerUnit(), name, std::move(value), factory);
    }
    return unit;
}

}  // namespace

Construction::UnitPtr MakeNilUnit(Construction::UnitFactory& factory, const Title&) {
    return factory.CreateNil();
}

Unit MarkPrimaryKey(Unit& unit) { return MarkOnce(unit, "PrimaryKey"); }

Unit MarkForeignKey(Unit& unit) { return MarkOnce(unit, "ForeignKey"); }

Unit MarkSearchable(Unit& unit) {
    // Checked before MarkOnce, so a unit of another kind raises with no trait added.
    if (!unit.IsArray())
        Common::ThrowError(Detail::UnitArrayExpected(unit.GetPath()));
    return MarkOnce(unit, "Searchable");
}

Unit SetTypeTrait(Unit& unit, const Title& typeName) {
    Trait trait = unit.GetTrait("Type");
    // Resolving the owner first makes an empty or missing unit raise before any trait is added.
    Construction::Unit& owner = trait.GetOwnerUnit();
    Construction::UnitFactory& factory = *unit.GetFactory();
    Util::AddTrait(owner, "Type", factory.CreateString(Common::FromUtf8(typeName.GetText())),
                   factory);
    return MarkPrimaryKey(unit);
}

}  // namespace Por
