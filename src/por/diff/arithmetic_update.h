#pragma once
// The four state updates an object update may declare for a property: the target unit's value
// becomes target + operand, target - operand, target AND operand or target OR operand, changed in
// place. Only a target and an operand of the same kind work: the eight integer kinds for all four,
// double for the additive two. Integers wrap around at their width (two's complement, no overflow
// error); doubles follow IEEE 754. Every other pair raises a plain Common::Error 0x00FA000C
// "POR: Failed to merge object update." before anything is written. Traits are neither read nor
// changed. No state; the caller owns both units for the call.
#include "por/unit/unit.h"

namespace Por::Util {

void Increment(Modification::Unit& target, const View::Unit& operand);
void Decrement(Modification::Unit& target, const View::Unit& operand);
void BitwiseAnd(Modification::Unit& target, const View::Unit& operand);
void BitwiseOr(Modification::Unit& target, const View::Unit& operand);

}  // namespace Por::Util
