#pragma once
// Por::Util::SwitchingUnitWalker passes every walker event, with its arguments, to its current
// target; SetTarget exchanges the target between two events, so a walk can route a subtree to
// one walker and the rest to another. Targets are borrowed; one walk, one thread.
#include "por/utilities/unit_walk.h"

namespace Por::Util {

class SwitchingUnitWalker : public UnitWalkerDelegate {
public:
    explicit SwitchingUnitWalker(UnitWalker& target) : UnitWalkerDelegate(target) {}

    // Every later event goes to the new target.
    void SetTarget(UnitWalker& target) { Target = &target; }
    UnitWalker& GetTarget() const { return *Target; }
};

}  // namespace Por::Util
