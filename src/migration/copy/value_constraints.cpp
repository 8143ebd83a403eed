/*
 * Writes one value and its traits at the location a handle names, to build read patterns and
 * marker objects. A constraint is constructed with its name and value and then applied. Apply
 * takes the factory from the handle, so new units come from the factory of the tree they join.
 * Putting a unit also replaces the traits there, so the value goes in first and the traits follow.
 */
#include "migration/copy/value_constraints.h"

#include "por/unit/key_marks.h"
#include "por/utilities/property_trait_utils.h"

#include <utility>

namespace Por::Detail {

namespace {

const Title PKMakerConstraintName("PrimaryKey");

// A title that carries its name hash, whatever it was made from.
Title HashedConstraintTitle(Title title) {
    if (title.Hash == 0)
        title.Hash = HashTitle(title);
    return title;
}

// Overload resolution on the constraint's T picks the unit kind, so a new T needs an overload here
// as well as its instantiation lines.
Construction::UnitPtr MakeConstraintValueUnit(Construction::UnitFactory& factory,
                                              const Common::Guid& value) {
    return factory.CreateGuid(value);
}
Construction::UnitPtr MakeConstraintValueUnit(Construction::UnitFactory& factory,
                                              unsigned int value) {
    return factory.CreateUInt32(value);
}
Construction::UnitPtr MakeConstraintValueUnit(Construction::UnitFactory& factory, long long value) {
    return factory.CreateInt64(value);
}

// Replaces whatever is at the location (value and traits) by the unit.
void PutConstraintUnit(Unit& location, Construction::UnitPtr unit) {
    location.PutUnit(unit);
}

// Adds a trait of the name holding the value to the unit at the location.
void AddConstraintTrait(Unit& location, const Title& name, Construction::UnitPtr value) {
    Trait trait = location.GetTrait(name);
    Util::AddTrait(trait.GetOwnerUnit(), name, std::move(value), *location.GetFactory());
}

}  // namespace

CompositeConstraint<std::u16string>::CompositeConstraint(Title name, Common::String value)
    : Name(HashedConstraintTitle(std::move(name))), Value(std::move(value)) {}

void CompositeConstraint<std::u16string>::Apply(Unit& location) {
    Construction::UnitFactory& factory = *location.GetFactory();
    // A unit already there is kept, so several constraints can add their traits to one location.
    if (!location.IsValid())
        PutConstraintUnit(location, factory.CreateComposite());
    AddConstraintTrait(location, Name, factory.CreateString(Value));
}

IsConstraint::IsConstraint(const char* typeName)
    : CompositeConstraint<std::u16string>("Is", Common::FromUtf8(typeName)) {}

IsConstraint::IsConstraint(const Common::String& typeName)
    : CompositeConstraint<std::u16string>("Is", typeName) {}

// The null check comes first because building a std::string from a null pointer is undefined.
template <typename T>
PKMaker<T>::PKMaker(const T& value, const char* keyTypeName)
    : Name(PKMakerConstraintName), Value(value), KeyTypeName(keyTypeName ? keyTypeName : "") {}

template <typename T>
void PKMaker<T>::Apply(Unit& location) {
    Construction::UnitFactory& factory = *location.GetFactory();
    PutConstraintUnit(location, MakeConstraintValueUnit(factory, Value));
    AddConstraintTrait(location, "Type", factory.CreateString(Common::FromUtf8(KeyTypeName)));
    MarkPrimaryKey(location);
}

template <typename T>
UnaryConstraint<T>::UnaryConstraint(Title name, const T& value)
    : Name(HashedConstraintTitle(std::move(name))), Value(value) {}

template <typename T>
void UnaryConstraint<T>::Apply(Unit& location) {
    Construction::UnitFactory& factory = *location.GetFactory();
    // The operand sits in the trait, not in the value: "Greater" with 5 for long long gives an
    // Int64 0 whose "Greater" trait holds 5.
    PutConstraintUnit(location, MakeConstraintValueUnit(factory, T{}));
    AddConstraintTrait(location, Name, MakeConstraintValueUnit(factory, Value));
}

// The template bodies are visible only here and the header declares these instantiations extern,
// so another T needs a line in both places or its users fail to link.
template class PKMaker<Common::GuidTemplate<Common::LittleEndian>>;
template class PKMaker<unsigned int>;
template class UnaryConstraint<long long>;
template class UnaryConstraint<Common::GuidTemplate<Common::LittleEndian>>;

}  // namespace Por::Detail
