#pragma once
// Por::Assign writes a source unit's values into a target unit of the same shape, in place:
// scalars and complex values are overwritten, an array is replaced by copies of the source's
// elements, a composite is assigned property by property. Traits are never changed. The whole
// source is checked against the target before the first change, so a shape mismatch leaves the
// target as it was. Runs on the caller's thread; both trees must stay unchanged by others.
#include "por/unit/unit_factory.h"

namespace Por {

// Same shape: the same value kind at the root and at every unit reached through composite
// properties (array contents and lengths are free), every source trait present in the target
// with an equal unit, every source property present in the target. Raises Por::ModuleError
// 0xFA0012 (traits), 0xFA0011 (kinds) or 0xFA0010 (properties). The factory copies array
// elements. Assigning a unit onto itself changes nothing.
void Assign(Modification::Unit& target, const View::Unit& source,
            Construction::UnitFactory& factory);

}  // namespace Por
