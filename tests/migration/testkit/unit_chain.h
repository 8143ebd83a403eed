#pragma once
// A composite chain of "a" properties ending in an Int32, built without recursion, for stores and
// engines that must refuse or survive objects nested deeper than the unit model allows.
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_factory.h"

#include <cstddef>

namespace TestSupport {

// levels counts the leaf: 1 gives the Int32 alone.
inline Por::Construction::UnitPtr MakeUnitChain(Por::Construction::UnitFactory& factory,
                                                size_t levels) {
    Por::Construction::UnitPtr unit = factory.CreateInt32(7);
    for (size_t level = 1; level < levels; ++level) {
        Por::Construction::UnitPtr holder = factory.CreateComposite();
        Por::Util::AddProperty(*holder, Por::Title("a"), std::move(unit), factory);
        unit = std::move(holder);
    }
    return unit;
}

}  // namespace TestSupport
