#pragma once
// Por::Construction::UnitFactory creates units, each with an empty trait set, and the traits and
// properties that carry them. A unit does not remember its factory: code that adds units to an
// existing tree takes the factory as a separate argument. Implementations are stateless or
// synchronise themselves; one factory may serve any number of threads.
#include "por/unit/unit.h"

namespace Por::Construction {

class UnitFactory : public Common::NonCopyable {
public:
    virtual ~UnitFactory() = default;

    virtual UnitPtr CreateNil() = 0;
#define POR_DECLARE_CREATE_SCALAR(T, K, N) virtual UnitPtr Create##N(T value) = 0;
    POR_FOR_EACH_SCALAR_KIND(POR_DECLARE_CREATE_SCALAR)
#undef POR_DECLARE_CREATE_SCALAR
#define POR_DECLARE_CREATE_COMPLEX(T, K, N) virtual UnitPtr Create##N(const T& value) = 0;
    POR_FOR_EACH_COMPLEX_KIND(POR_DECLARE_CREATE_COMPLEX)
#undef POR_DECLARE_CREATE_COMPLEX
    virtual UnitPtr CreateArray() = 0;
    virtual UnitPtr CreateComposite() = 0;

    // Take the unit over; a null unit raises 0xFA000B "POR: Null units are forbidden." and the
    // caller keeps its (null) pointer.
    virtual View::TraitPtr CreateTrait(const Title& name, UnitPtr&& unit) = 0;
    virtual PropertyPtr CreateProperty(const Title& name, UnitPtr&& unit) = 0;
};

}  // namespace Por::Construction
