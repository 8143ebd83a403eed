// Diff application and diff making on the unit handles (declared in por/unit/const_unit.h and
// por/unit/mutable_unit.h).
#include "por/unit/data_accessor.h"
#include "por/diff/diff_builder.h"
#include "por/diff/diff_unit.h"
#include "por/diff/merge.h"
#include "por/unit/mutable_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/unit/view_decorator.h"

namespace Por {

namespace {

// A plain (not packed) diff: overlaid onto a copy of the base, or copied when there is none.
Construction::UnitPtr OverlayDiff(const View::Unit* base, const View::Unit& diff,
                                  Construction::UnitFactory& factory) {
    return base ? Util::CopyAndOverlayUnit(*base, diff, factory) : Util::CopyUnit(diff, factory);
}

}  // namespace

void Unit::ApplyDiffUnit(const View::Unit& diff, bool withDiffTraits) {
    const View::Unit* base = Find();
    Construction::UnitPtr result;
    if (Util::HasTrait(diff, DiffMarker::PackedDiff)) {
        if (!base)
            Common::ThrowError(Detail::ApplyingDiffToEmptyUnit());
        result = withDiffTraits ? Merge(*base, diff, *Factory)
                                : MergeHidingTraits(*base, diff, *Factory);
    } else if (withDiffTraits) {
        result = OverlayDiff(base, diff, *Factory);
    } else {
        View::RecursiveDecoration::UnitDecorator<View::HideTraitsUnit> view(
            diff, View::ViewSharing::Transient);
        result = OverlayDiff(base, view, *Factory);
    }
    PutUnit(result);
}

void Unit::ApplyDiff(const View::Unit& diff) { ApplyDiffUnit(diff, true); }

void Unit::ApplyDiffHidingTraits(const View::Unit& diff) { ApplyDiffUnit(diff, false); }

Unit Unit::ApplyDiff(const Unit& diff) {
    // Shared, so that a diff living in this handle's own tree stays alive while the root is
    // replaced.
    if (std::shared_ptr<const View::Unit> unit = diff.ConstUnit::ShareUnit())
        ApplyDiffUnit(*unit, true);
    return *this;
}

Unit Unit::ApplyDiffHidingTraits(const Unit& diff) {
    if (std::shared_ptr<const View::Unit> unit = diff.ConstUnit::ShareUnit())
        ApplyDiffUnit(*unit, false);
    return *this;
}

Unit ConstUnit::ApplyDiff(const ConstUnit& diff) const {
    Unit result(*this);
    if (std::shared_ptr<const View::Unit> unit = diff.ShareUnit())
        result.ApplyDiff(*unit);
    return result;
}

Unit ConstUnit::ApplyDiffHidingTraits(const ConstUnit& diff) const {
    Unit result(*this);
    if (std::shared_ptr<const View::Unit> unit = diff.ShareUnit())
        result.ApplyDiffHidingTraits(*unit);
    return result;
}

Unit ConstUnit::MakeDiff(const ConstUnit& other) const {
    std::shared_ptr<const View::Unit> theirs = other.ShareUnit();
    if (!theirs)
        return Unit(*this);
    std::shared_ptr<const View::Unit> mine = ShareUnit();
    if (!mine)
        Common::ThrowError(Detail::ApplyingDiffToEmptyUnit());
    return Unit(MakePackedDiff(*mine, *theirs, *Factory));
}

}  // namespace Por
