#pragma once
// Por::Construction::BaseUnitExplorer reaches every unit below a modifiable unit, depth first:
// the units of composite properties (in name order) and array elements (in index order), not
// the units held by traits. A derived class overrides Process(unit), does its work and then calls
// BaseUnitExplorer::Process(unit) to descend. It may change the traits and values of the units it
// is given, but not the set of properties or elements being walked. Nothing is raised here;
// the derived class's errors pass through. One walk at a time, on the caller's thread.
#include "por/unit/visitor_adaptor.h"

namespace Por::Construction {

class BaseUnitExplorer : public ItemProcessor<Unit>,
                         private NullVisitor,
                         private ItemProcessor<Property> {
public:
    // Descends below the unit (its array elements or composite properties); answers false.
    bool Process(Unit& unit) override;

protected:
    // Hands the element to Process(unit) and answers its answer: true ends the array's walk.
    virtual bool ProcessElement(uint32_t index, Unit& element);

private:
    using NullVisitor::Visit;
    bool Process(Property& property) override;
    void Visit(ArrayValue& value) override;
    void Visit(CompositeValue& value) override;
};

}  // namespace Por::Construction
