#pragma once
// The free functions through which the program tests, reads and edits traits and properties,
// copies units for sharing and prints single values. Units are read through View and changed
// through Construction; a unit, trait or property handed over as an owning pointer is taken over
// (and destroyed when the call raises); functions that create units take the factory last.
// Functions that need a composite either ignore other kinds or raise the type mismatch with
// expected kind 16, as each says. A call that raises changes nothing. No shared state.
#include "por/unit/unit_factory.h"

#include <memory>

namespace Por::Util {

// ---- kind tests -------------------------------------------------------------------------------

bool IsArray(const View::Unit& unit);
bool IsComposite(const View::Unit& unit);
// An array carrying a trait "Searchable".
bool IsSearchableArray(const View::Unit& unit);
bool HaveSameValueKind(const View::Unit& a, const View::Unit& b);

// ---- trait queries ----------------------------------------------------------------------------

bool HasAnyTrait(const View::Unit& unit);
bool HasTrait(const View::Unit& unit, const Title& name);
// Some trait of that name holds a value equal (values only) to the given unit's / to the text.
bool HasTraitWithValue(const View::Unit& unit, const Title& name, const View::Unit& value);
bool HasTraitWithValue(const View::Unit& unit, const Title& name, const Common::String& text);
// The unit, or a unit reached from it through composite properties at any depth, has a trait of
// that name. Array elements and the units of traits are not searched.
bool HasTraitAnywhere(const View::Unit& unit, const Title& name);
bool HasSingleTrait(const View::Unit& unit);
// The unit of the only trait of that name; null when there is none; two or more raise
// 0x00FA001C "POR: Trait '{0}' is not unique.".
const View::Unit* FindUniqueTrait(const View::Unit& unit, const Title& name);
// As FindUniqueTrait, but none raises 0x00FA001D "POR: Trait '{0}' cannot be found.".
const View::Unit& GetUniqueTraitByName(const View::Unit& unit, const Title& name);
// The String values of the unit's traits of that name, in set order (the trait name for any
// other value), joined by '+'; empty when there are none.
Common::String JoinTraitValues(const View::Unit& unit, const Title& name);
// JoinTraitValues of the "Is" traits.
Common::String GetIsTraitsText(const View::Unit& unit);

// ---- trait edits ------------------------------------------------------------------------------

// Adds a trait of that name holding the value; the trait set drops a trait equal in name and
// unit to one it already holds.
void AddTrait(Construction::Unit& unit, const Title& name, Construction::UnitPtr value,
              Construction::UnitFactory& factory);
// The same with a deep copy of the value.
void AddTrait(Construction::Unit& unit, const Title& name, const View::Unit& value,
              Construction::UnitFactory& factory);
void AddTrait(Construction::Unit& unit, View::TraitPtr trait);
// A marker trait: the value is a new Nil unit.
void AddNilTrait(Construction::Unit& unit, const Title& name, Construction::UnitFactory& factory);
// Removes every trait of that name from the unit; answers how many.
uint32_t RemoveTrait(Construction::Unit& unit, const Title& name);
// The same on the unit and on every unit below it through composite properties and array
// elements (not through the units of traits); answers the total.
uint32_t RemoveTraitRecursively(Construction::Unit& unit, const Title& name);
// Copies every source trait (deep) onto the target.
void CopyTraits(const View::Unit& source, Construction::Unit& target,
                Construction::UnitFactory& factory);
// The same, skipping a source trait when the target has a same-named trait of equal value.
void CopyMissingTraits(const View::Unit& source, Construction::Unit& target,
                       Construction::UnitFactory& factory);
// Adds a Nil trait to the unit of the composite's property; a missing property raises
// 0x00FA000D "POR: Property '{0}' cannot be found.", a non-composite unit the type mismatch.
void AddTraitToProperty(Construction::Unit& unit, const Title& propertyName,
                        const Title& traitName, Construction::UnitFactory& factory);
void AddTraitToProperty(Construction::CompositeValue& value, const Title& propertyName,
                        const Title& traitName, Construction::UnitFactory& factory);

// ---- property queries -------------------------------------------------------------------------

// A composite with at least one property; false for every other kind.
bool HasProperties(const View::Unit& unit);
// These raise the type mismatch for a unit that is not a composite.
bool HasSingleProperty(const View::Unit& unit);
bool HasProperty(const View::Unit& unit, const Title& name);
bool HasProperty(const View::CompositeValue& value, const Title& name);
// Null when absent.
const View::Property* FindViewProperty(const View::Unit& unit, const Title& name);
const View::Property* FindViewProperty(const View::CompositeValue& value, const Title& name);
Construction::Property* FindConstructionProperty(Construction::Unit& unit, const Title& name);
Construction::Property* FindConstructionProperty(Construction::CompositeValue& value,
                                                 const Title& name);
// Absent raises 0x00FA000D "POR: Property '{0}' cannot be found.".
const View::Property& GetViewProperty(const View::Unit& unit, const Title& name);
const View::Property& GetViewProperty(const View::CompositeValue& value, const Title& name);
Construction::Property& GetConstructionProperty(Construction::Unit& unit, const Title& name);
bool PropertyHasTrait(const View::CompositeValue& value, const Title& propertyName,
                      const Title& traitName);
// Hands the properties in name order until the processor answers true; other kinds: nothing.
void ForEachProperty(const View::Unit& unit, ItemProcessor<const View::Property>& processor);
void ForEachProperty(Construction::Unit& unit, ItemProcessor<Construction::Property>& processor);

// ---- property edits (a unit that is not a composite raises the type mismatch) -----------------

// Sets the property, replacing one of the same name.
void AddProperty(Construction::Unit& unit, const Title& name, Construction::UnitPtr value,
                 Construction::UnitFactory& factory);
void AddProperty(Construction::Unit& unit, const Title& name, const View::Unit& value,
                 Construction::UnitFactory& factory);
void AddProperty(Construction::Unit& unit, Construction::PropertyPtr property);
void AddProperty(Construction::CompositeValue& value, Construction::PropertyPtr property);
void AddProperty(Construction::CompositeValue& value, const Title& name,
                 Construction::UnitPtr unit, Construction::UnitFactory& factory);
void AddNilProperty(Construction::CompositeValue& value, const Title& name,
                    Construction::UnitFactory& factory);
// Nothing happens when the property is absent.
void DeletePropertyByName(Construction::Unit& unit, const Title& name);

// ---- copies -----------------------------------------------------------------------------------

// Empty source: a new empty composite; a composite: its deep copy; any other kind raises the
// type mismatch (expected kind 16).
Construction::UnitPtr CopyCompositeOrCreate(const std::shared_ptr<const View::Unit>& source,
                                            Construction::UnitFactory& factory);
std::shared_ptr<Construction::Unit> MakeSharedCopy(const View::Unit& unit,
                                                   Construction::UnitFactory& factory);

// ---- value text -------------------------------------------------------------------------------

// The text of a scalar or complex value into out and true; false (out unchanged) for Nil, Array
// and Composite. A Blob is read as UTF-8 up to its first zero byte or its end.
bool ValueToString(const View::Unit& unit, Common::String& out);

}  // namespace Por::Util
