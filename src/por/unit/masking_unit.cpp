#include "por/unit/masking_unit.h"

#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"

namespace Por::View {

namespace {

// A masked source property: the source property's name, and its unit seen through the
// property's sub-mask.
class MaskedProperty final : public Property {
public:
    MaskedProperty(const Property& source, const Unit& mask, Detail::DecorationStore& store)
        : Name(&source.GetName()), Masked(source.GetUnit(), mask, store) {}
    const Title& GetName() const override { return *Name; }
    const Unit& GetUnit() const override { return Masked; }

private:
    const Title* Name;
    MaskingUnit Masked;
};

// Receives the source property that a mask property names and hands it on masked.
class MaskingPropertyProcessor final : public ItemProcessor<const Property> {
public:
    MaskingPropertyProcessor(ItemProcessor<const Property>& target, const Unit& mask,
                             Detail::DecorationStore& store)
        : Target(target), Mask(mask), Store(store) {}

    bool Process(const Property& source) override {
        // An empty composite sub-mask keeps the whole property: the property masks itself.
        const Unit& mask = Util::IsComposite(Mask) && !Util::HasProperties(Mask)
                               ? source.GetUnit()
                               : Mask;
        Result = Store.Hand<MaskedProperty>(
            &source, &mask, [this](MaskedProperty& masked) { return Target.Process(masked); },
            source, mask, Store);
        return Result;
    }

    bool Result = false;

private:
    ItemProcessor<const Property>& Target;
    const Unit& Mask;
    Detail::DecorationStore& Store;
};

// Receives the mask's properties and looks each one up in the source.
class MaskPropertyProcessor final : public ItemProcessor<const Property> {
public:
    MaskPropertyProcessor(const CompositeValue& source, ItemProcessor<const Property>& target,
                          Detail::DecorationStore& store)
        : Source(source), Target(target), Store(store) {}

    bool Process(const Property& mask) override {
        MaskingPropertyProcessor masking(Target, mask.GetUnit(), Store);
        if (!Source.Find(mask.GetName(), masking))
            return false;
        Found = true;
        return masking.Result;
    }

    bool Found = false;

private:
    const CompositeValue& Source;
    ItemProcessor<const Property>& Target;
    Detail::DecorationStore& Store;
};

// The properties of the source composite that the mask composite names, in name order.
class MaskedCompositeValue final : public CompositeValue {
public:
    MaskedCompositeValue(const CompositeValue& source, const CompositeValue& mask,
                         Detail::DecorationStore& store)
        : Source(source), Mask(mask), Store(store) {}

    void ForEach(ItemProcessor<const Property>& processor) const override {
        MaskPropertyProcessor masking(Source, processor, Store);
        Mask.ForEach(masking);
    }
    bool Find(const Title& name, ItemProcessor<const Property>& processor) const override {
        MaskPropertyProcessor masking(Source, processor, Store);
        Mask.Find(name, masking);
        return masking.Found;
    }
    // Not supported: raises rather than iterating nothing.
    Iterator<const Property> GetProperties() const override {
        Detail::ThrowPropertyIteratorUnsupported(COMMON_LINE_TAG);
    }

private:
    const CompositeValue& Source;
    const CompositeValue& Mask;
    Detail::DecorationStore& Store;
};

// Reads the source once the mask turned out to be a composite: a source composite is shown
// masked, any other kind unchanged.
class OriginalReader final : public DelegatingUnitReader {
public:
    using DelegatingUnitReader::Visit;
    OriginalReader(UnitReader& target, const CompositeValue& mask, Detail::DecorationStore& store)
        : DelegatingUnitReader(target), Mask(mask), Store(store) {}

    void Visit(const CompositeValue& source) override {
        Store.Hand<MaskedCompositeValue>(
            &source, &Mask, [this](MaskedCompositeValue& masked) { GetTarget().Visit(masked); },
            source, Mask, Store);
    }

private:
    const CompositeValue& Mask;
    Detail::DecorationStore& Store;
};

// Reads the mask: a composite mask selects from the source, any other kind shows it whole.
class MaskHandler {
public:
    MaskHandler(UnitReader& target, const Unit& source, Detail::DecorationStore& store)
        : Target(target), Source(source), Store(store) {}

    template <typename V>
    void Visit(const V&) {
        Source.Accept(Target);
    }
    void Visit(const CompositeValue& mask) {
        OriginalReader original(Target, mask, Store);
        Source.Accept(original);
    }

private:
    UnitReader& Target;
    const Unit& Source;
    Detail::DecorationStore& Store;
};

}  // namespace

MaskingUnit::MaskingUnit(const Unit& source, const Unit& mask, ViewSharing sharing)
    : Own(std::make_unique<Detail::DecorationStore>(sharing)), Store(Own.get()), Source(&source),
      Mask(&mask) {}

MaskingUnit::MaskingUnit(const Unit& source, const Unit& mask, Detail::DecorationStore& store)
    : Store(&store), Source(&source), Mask(&mask) {}

void MaskingUnit::Accept(UnitReader& reader) const {
    MaskHandler handler(reader, *Source, *Store);
    Detail::UnitVisitorAdaptor<MaskHandler> maskReader(&handler);
    Mask->Accept(maskReader);
}

bool MaskingUnit::Compare(const Unit& first, const Unit& second, const Unit& mask) {
    return AreUnitsEqualIgnoringTraits(MaskingUnit(first, mask, ViewSharing::Transient),
                                       MaskingUnit(second, mask, ViewSharing::Transient));
}

Construction::UnitPtr CopyMaskedUnit(const Unit& unit, const Unit& mask,
                                     Construction::UnitFactory& factory) {
    return Util::CopyUnit(MaskingUnit(unit, mask, ViewSharing::Transient), factory);
}

Por::Unit MakeMaskedUnit(const ConstUnit& unit, const ConstUnit& mask) {
    // The shared pointers keep both trees alive while the view is copied.
    std::shared_ptr<const Unit> source = unit.ShareUnit();
    if (!source)
        return Por::Unit();
    std::shared_ptr<const Unit> maskUnit = mask.ShareUnit();
    if (!maskUnit) {
        (void)mask.GetUnit();  // raises the handle's missing-unit error
        return Por::Unit();
    }
    MaskingUnit view(*source, *maskUnit, ViewSharing::OneThread);
    return Por::Unit(ConstUnit(view));
}

}  // namespace Por::View
