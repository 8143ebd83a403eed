/*
 * Builds patterns by adding marker traits to a fresh copy or composite; the traits decide how a
 * pattern is matched later.
 */
#include "dml/api/key_patterns.h"

#include "dml/api/object_key.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"

namespace Dml {

Por::Construction::UnitPtr MakeObjectKeyPattern(const Por::View::Unit& key,
                                                Por::Construction::UnitFactory& factory) {
    Por::Construction::UnitPtr pattern = Por::Util::CopyUnit(key, factory);
    // HasKeyTrait also accepts "ForeignKey", so a foreign key is not given "PrimaryKey" as well.
    if (!HasKeyTrait(*pattern))
        Por::Util::AddNilTrait(*pattern, KeyNames::PrimaryKey, factory);
    // This trait makes UnitMatchPatternFactory compare keys for equality instead of matching by
    // similarity.
    Por::Util::AddNilTrait(*pattern, KeyNames::ObjectID, factory);
    return pattern;
}

ViewSpec MakeTypeViewSpec(const Common::String& typeName, Por::Construction::UnitFactory& factory) {
    Por::Construction::UnitPtr pattern = factory.CreateComposite();
    Por::Util::AddTrait(*pattern, KeyNames::Is, factory.CreateString(typeName), factory);
    ViewSpec viewSpec;
    viewSpec.Pattern = std::shared_ptr<const Por::View::Unit>(std::move(pattern));
    return viewSpec;
}

}  // namespace Dml
