#pragma once
// Free functions over array units: append, reach the value or one element, count, search by unit
// or by value equality, run a callback over the elements. What each does with a unit that is not
// an array is part of its contract (ignore it, answer null / 0 / false, or raise the type
// mismatch with expected kind 15). Also BasicOperations, the mix-in through which readers reach
// their unit factory. No state; the unit rules of the model apply (no change while others read).
#include "por/unit/unit_factory.h"

namespace Por {

// Appends the element (taken over) to the array. On any other kind the element is destroyed and
// the unit stays as it was.
void AddArrayElement(Construction::Unit& unit, Construction::UnitPtr element);

// The array value; any other kind raises the type mismatch.
const View::ArrayValue* GetArrayValue(const View::Unit& unit);
Construction::ArrayValue* GetConstructionArrayValue(Construction::Unit& unit);

// The element at the index; null for a unit that is not an array; an index at or beyond the
// element count raises 0xFA000F "POR: Out of range.".
const View::Unit* GetArrayElement(const View::Unit& unit, uint64_t index);
Construction::Unit* GetConstructionArrayElement(Construction::Unit& unit, uint64_t index);

// The element count; 0 for a unit that is not an array.
uint64_t GetArraySize(const View::Unit& unit);

// Whether some element equals the unit (traits included) / holds an equal value (traits
// ignored). False for a first unit that is not an array.
bool IsUnitInArray(const View::Unit& array, const View::Unit& unit);
bool IsValueInArray(const View::Unit& array, const View::Unit& unit);

// Hands the elements in order until the processor answers true; any other kind raises the type
// mismatch.
void ForEachArrayElement(const View::Unit& unit, ItemProcessor<const View::Unit>& processor);

namespace Util {

// Mix-in holding the unit factory (borrowed) of a reader.
class BasicOperations {
public:
    explicit BasicOperations(Construction::UnitFactory* factory) : Factory(factory) {}
    // Raises 0x00FA0001 "Unit factory is not defined" when none is stored.
    Construction::UnitFactory& GetUnitFactory() const;

protected:
    Construction::UnitFactory* Factory;
};

}  // namespace Util
}  // namespace Por
