#include "por/utilities/unit_explorer.h"

#include <functional>

namespace Por::Construction {

namespace {

// Numbers the elements of one array walk 0, 1, 2, ... and hands each with its index on.
template <typename U>
class VisitElementAdapter final : public ItemProcessor<U> {
public:
    explicit VisitElementAdapter(std::function<bool(uint32_t, U&)> callable)
        : Callable(std::move(callable)) {}

    bool Process(U& element) override {
        uint32_t index = Index++;
        return Callable(index, element);
    }

private:
    std::function<bool(uint32_t, U&)> Callable;
    uint32_t Index = 0;
};

}  // namespace

bool BaseUnitExplorer::Process(Unit& unit) {
    unit.Accept(static_cast<UnitBuilder&>(*this));
    return false;
}

bool BaseUnitExplorer::ProcessElement(uint32_t, Unit& element) {
    return static_cast<ItemProcessor<Unit>&>(*this).Process(element);
}

bool BaseUnitExplorer::Process(Property& property) {
    static_cast<ItemProcessor<Unit>&>(*this).Process(property.GetUnit());
    // A composite's walk never stops early, whatever the unit's walk answered.
    return false;
}

void BaseUnitExplorer::Visit(ArrayValue& value) {
    VisitElementAdapter<Unit> adapter(
        [this](uint32_t index, Unit& element) { return ProcessElement(index, element); });
    value.ForEach(adapter);
}

void BaseUnitExplorer::Visit(CompositeValue& value) {
    value.ForEach(static_cast<ItemProcessor<Property>&>(*this));
}

}  // namespace Por::Construction
