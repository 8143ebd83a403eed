/*
 * Holds a mask's null checks and hands the masking itself to the masking view.
 */
#include "por/unit/positive_mask.h"

namespace Por {

namespace {

[[noreturn]] void ThrowNullPointer(Common::LineTag tag) {
    Common::ThrowError(Common::Error(0x00AC0003, Common::LocalizeMessage(u"Pointer is null."), tag));
}

}  // namespace

PositiveMask::PositiveMask(std::shared_ptr<const View::Unit> mask,
                           Construction::UnitFactory* factory)
    : MaskUnit(std::move(mask)), Factory(factory) {
    if (!MaskUnit)
        ThrowNullPointer(COMMON_LINE_TAG);
}

PositiveMask::PositiveMask(const ConstUnit& mask) : MaskUnit(mask.ShareUnit()), Factory(nullptr) {
    if (!MaskUnit)
        ThrowNullPointer(COMMON_LINE_TAG);
}

// The factory is checked here and not in the constructors, so a null one given to the first
// constructor raises only on this call.
Construction::UnitPtr PositiveMask::ApplyTo(const View::Unit& unit) const {
    if (!Factory)
        ThrowNullPointer(COMMON_LINE_TAG);
    return View::CopyMaskedUnit(unit, *MaskUnit, *Factory);
}

Unit PositiveMask::ApplyTo(const ConstUnit& unit) const {
    // Factory is not read, so a mask made from a handle works here.
    return View::MakeMaskedUnit(unit, ConstUnit(MaskUnit));
}

}  // namespace Por
