#pragma once
// Por::View::MaskingUnit shows a source unit cut down to what a mask unit names. The mask is a
// tree of composites whose property names select what stays: a kept property has its sub-mask
// applied; a sub-mask that is not a composite, or is an empty composite, keeps the property
// whole; properties the mask does not name are dropped; mask properties the source lacks add
// nothing. A top-level mask that is not a composite keeps everything, one that is an empty
// composite keeps no property. Traits are never masked and arrays never entered. Source and
// mask are borrowed and must outlive the view unchanged; the masked properties and values it
// hands out are kept by the top view for its lifetime. GetProperties of a masked composite raises:
// enumerate with ForEach or Find.
#include "por/unit/const_unit.h"
#include "por/unit/mutable_unit.h"
#include "por/unit/view_decorator.h"

namespace Por::View {

class MaskingUnit : public Unit {
public:
    // The top view: keeps the wrappers of everything below it.
    MaskingUnit(const Unit& source, const Unit& mask,
                ViewSharing sharing = ViewSharing::Threads);
    // A view inside a masking view; the store belongs to the top view.
    MaskingUnit(const Unit& source, const Unit& mask, Detail::DecorationStore& store);

    void Accept(UnitReader& reader) const override;
    const Traits& GetTraits() const override { return Source->GetTraits(); }

    // The two units, each seen through the mask, equal with traits ignored at every level.
    static bool Compare(const Unit& first, const Unit& second, const Unit& mask);

private:
    std::unique_ptr<Detail::DecorationStore> Own;
    Detail::DecorationStore* Store;
    const Unit* Source;
    const Unit* Mask;
};

// A copy, made with the factory, of what the mask keeps of the unit.
Construction::UnitPtr CopyMaskedUnit(const Unit& unit, const Unit& mask,
                                     Construction::UnitFactory& factory);

// A new handle holding a copy, made with the default factory, of what the mask keeps of the
// unit; an empty handle when the unit does not resolve. A mask that does not resolve raises the
// handle's missing-unit error.
Por::Unit MakeMaskedUnit(const ConstUnit& unit, const ConstUnit& mask);

}  // namespace Por::View
