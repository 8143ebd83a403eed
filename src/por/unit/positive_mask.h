#pragma once
// Masks cut a unit down to the parts a reader asked for. Por::PositiveMask keeps only what its
// mask unit names (the rules of Por::View::MaskingUnit) by copying the unit through the masking
// view; the source is never changed. A mask shares its mask unit and borrows its factory; it
// keeps no other state, so one mask may be applied from several threads.
#include "por/unit/masking_unit.h"

#include <memory>

namespace Por {

class Mask : public Common::NonCopyable {
public:
    ~Mask() override = default;
    // A new unit, made with the mask's factory, holding what the mask keeps of the unit.
    virtual Construction::UnitPtr ApplyTo(const View::Unit& unit) const = 0;
    // A new handle holding a copy, made with the default factory, of what the mask keeps.
    virtual Unit ApplyTo(const ConstUnit& unit) const = 0;
};

class PositiveMask : public Mask {
public:
    // Keeps both; a null mask unit raises 0x00AC0003 "Pointer is null.". The factory is
    // borrowed and must outlive the mask.
    PositiveMask(std::shared_ptr<const View::Unit> mask, Construction::UnitFactory* factory);
    // Shares the handle's unit and has no factory (only the handle form of ApplyTo works); a
    // handle that does not resolve raises 0x00AC0003.
    explicit PositiveMask(const ConstUnit& mask);

    // Raises 0x00AC0003 when the mask has no factory.
    Construction::UnitPtr ApplyTo(const View::Unit& unit) const override;
    Unit ApplyTo(const ConstUnit& unit) const override;

private:
    std::shared_ptr<const View::Unit> MaskUnit;
    Construction::UnitFactory* Factory;
};

}  // namespace Por
