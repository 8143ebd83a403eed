#pragma once
// Pattern matching over units: a pattern is an ordinary unit whose kind the source must share,
// whose traits name operators applied to the source (the trait's unit is the operator's
// argument) and, for a composite, whose properties are patterns for the source's properties of
// the same names. A Nil pattern without traits matches anything. Neither unit is changed; the
// operator table is fixed after static initialisation, so matches may run on any thread over
// units that nobody changes.
#include "por/unit/unit.h"

namespace Por {

// An operator of the table: the source unit and the value unit of one pattern trait.
using PatternOperator = bool (*)(const View::Unit& source, const View::Unit& value);

// True when the source belongs to the set the pattern describes. A trait name that is not an
// operator, and operator values of the wrong shape, raise 0xFA000E.
bool MatchUnit(const View::Unit& source, const View::Unit& pattern);

}  // namespace Por
