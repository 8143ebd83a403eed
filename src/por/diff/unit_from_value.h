#pragma once
// A new unit (without traits) holding a copy of one value, chosen by the value's static type:
// Nil, a scalar, a complex value, or an array or composite whose elements or properties are
// deep-copied with their traits. The operations of the diff and the merge that let the new
// value win use it. Made through the given factory; its errors pass through.
#include "por/unit/unit_copy.h"

namespace Por::Util {

inline Construction::UnitPtr CreateUnitFromValue(const View::NilValue&,
                                                 Construction::UnitFactory& factory) {
    return factory.CreateNil();
}
#define POR_UNIT_FROM_SCALAR(T, K, N)                                                     \
    inline Construction::UnitPtr CreateUnitFromValue(const View::ScalarValue<T>& value,   \
                                                     Construction::UnitFactory& factory) { \
        return factory.Create##N(value.Get());                                            \
    }
POR_FOR_EACH_SCALAR_KIND(POR_UNIT_FROM_SCALAR)
#undef POR_UNIT_FROM_SCALAR
#define POR_UNIT_FROM_COMPLEX(T, K, N)                                                    \
    inline Construction::UnitPtr CreateUnitFromValue(const View::ComplexValue<T>& value,  \
                                                     Construction::UnitFactory& factory) { \
        return factory.Create##N(value.Get());                                            \
    }
POR_FOR_EACH_COMPLEX_KIND(POR_UNIT_FROM_COMPLEX)
#undef POR_UNIT_FROM_COMPLEX
inline Construction::UnitPtr CreateUnitFromValue(const View::ArrayValue& value,
                                                 Construction::UnitFactory& factory) {
    return CreateArrayUnit(value, factory);
}
inline Construction::UnitPtr CreateUnitFromValue(const View::CompositeValue& value,
                                                 Construction::UnitFactory& factory) {
    return CreateCompositeUnit(value, factory);
}

}  // namespace Por::Util
