/*
 * Copies a unit tree depth first by mutual recursion. CopyUnit has VisitUnitValue build the value,
 * then adds the traits; arrays and composites come back to CopyUnit for each unit they hold. Both
 * sides are reached by double dispatch: one visitor reads the kind of the source value, another
 * finds the writable container inside the new unit. The only state shared between levels is the
 * factory, which is borrowed throughout and makes every new unit, property and trait.
 */
#include "por/unit/unit_copy.h"

#include "por/unit/module_error.h"

namespace Por::Util {

namespace {

void CopyElementsInto(const View::ArrayValue& source, Construction::ArrayValue& target,
                      Construction::UnitFactory& factory) {
    // CopyUnit, not VisitUnitValue, is called here, so an element keeps its own traits. It is
    // complete before PushBack attaches it.
    auto fitter = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
        target.PushBack(CopyUnit(element, factory));
        return false;
    });
    source.ForEach(fitter);
}

void CopyPropertiesInto(const View::CompositeValue& source, Construction::CompositeValue& target,
                        Construction::UnitFactory& factory) {
    auto fitter = MakeProcessor<const View::Property>([&](const View::Property& property) {
        target.Set(factory.CreateProperty(property.GetName(),
                                          CopyUnit(property.GetUnit(), factory)));
        return false;
    });
    source.ForEach(fitter);
}

// Reaches the array or composite value of a freshly created unit to fill it.
template <typename Source>
class ContainerFitter final : public Construction::NullVisitor {
public:
    using Construction::NullVisitor::Visit;
    ContainerFitter(const Source& source, Construction::UnitFactory& factory)
        : SourceValue(source), Factory(factory) {}

    void Visit(Construction::ArrayValue& target) override {
        // Both Visit overloads are compiled for either Source, so the test must be constexpr: a
        // plain if would also compile the call with the wrong source type. A container of the
        // other kind is left as it is.
        if constexpr (std::is_same_v<Source, View::ArrayValue>)
            CopyElementsInto(SourceValue, target, Factory);
    }
    void Visit(Construction::CompositeValue& target) override {
        if constexpr (std::is_same_v<Source, View::CompositeValue>)
            CopyPropertiesInto(SourceValue, target, Factory);
    }

private:
    const Source& SourceValue;
    Construction::UnitFactory& Factory;
};

// Makes the new unit for the visited value.
class UnitValueCopier final : public View::UnitReader {
public:
    explicit UnitValueCopier(Construction::UnitFactory& factory) : Factory(factory) {}

    void Visit(const View::NilValue&) override { Result = Factory.CreateNil(); }
// N picks the factory method and K is unused: a row with T int32_t and N Int32 gives a Visit that
// calls Factory.CreateInt32(value.Get()).
#define POR_COPY_SCALAR(T, K, N) \
    void Visit(const View::ScalarValue<T>& value) override { Result = Factory.Create##N(value.Get()); }
    POR_FOR_EACH_SCALAR_KIND(POR_COPY_SCALAR)
#undef POR_COPY_SCALAR
#define POR_COPY_COMPLEX(T, K, N) \
    void Visit(const View::ComplexValue<T>& value) override { Result = Factory.Create##N(value.Get()); }
    POR_FOR_EACH_COMPLEX_KIND(POR_COPY_COMPLEX)
#undef POR_COPY_COMPLEX
    void Visit(const View::ArrayValue& value) override { Result = CreateArrayUnit(value, Factory); }
    void Visit(const View::CompositeValue& value) override {
        Result = CreateCompositeUnit(value, Factory);
    }

    // Stays null until one of the Visit overloads runs, which is what VisitUnitValue tests after
    // Accept.
    Construction::UnitPtr Result;

private:
    Construction::UnitFactory& Factory;
};

}  // namespace

Construction::UnitPtr VisitUnitValue(const View::Unit& source, Construction::UnitFactory& factory) {
    UnitValueCopier copier(factory);
    source.Accept(copier);
    // A unit that visits nothing has no value to copy; a null result would break the caller.
    if (!copier.Result)
        Detail::ThrowStructureMismatch();
    // Result is a member, not a local variable, so without std::move the return would try to copy
    // the pointer.
    return std::move(copier.Result);
}

Construction::UnitPtr CopyUnit(const View::Unit& source, Construction::UnitFactory& factory) {
    Construction::UnitPtr copy = VisitUnitValue(source, factory);
    Construction::Traits& traits = copy->GetTraits();
    auto fitter = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
        // The trait's unit goes through CopyUnit as well, so traits on traits are copied too.
        traits.Add(factory.CreateTrait(trait.GetName(), CopyUnit(trait.GetUnit(), factory)));
        return false;
    });
    source.GetTraits().ForEach(fitter);
    return copy;
}

Construction::UnitPtr CreateNilUnit(Construction::UnitFactory& factory) {
    return factory.CreateNil();
}

Construction::UnitPtr CreateArrayUnit(const View::ArrayValue& value,
                                      Construction::UnitFactory& factory) {
    Construction::UnitPtr unit = factory.CreateArray();
    ContainerFitter<View::ArrayValue> fitter(value, factory);
    // The new unit is known only through its general interface; Accept hands its empty array to
    // the fitter, which fills it in place.
    unit->Accept(fitter);
    return unit;
}

Construction::UnitPtr CreateCompositeUnit(const View::CompositeValue& value,
                                          Construction::UnitFactory& factory) {
    Construction::UnitPtr unit = factory.CreateComposite();
    ContainerFitter<View::CompositeValue> fitter(value, factory);
    unit->Accept(fitter);
    return unit;
}

}  // namespace Por::Util
