/*
 * Shows units and trait sets in changed form by putting an adapter between the inner object and
 * the caller's processor or reader. Calls go inward with the adapter in the caller's place, and
 * items come back through it to be dropped, merged or wrapped. A processor's true result means
 * stop, and the adapters carry it back to the enumeration. Trait adapters live on the stack for
 * one call, while composite wrappers made for property removal stay in the decorator's store.
 */
#include "por/unit/view_decorator.h"

#include "por/unit/module_error.h"
#include "por/utilities/unit_compare.h"
#include "por/utilities/unit_equality.h"

namespace Por {
namespace View {

namespace {

// Passes to the processor the traits whose name passes the sieve's test; the others are
// skipped and the enumeration goes on.
class FilteringTraitProcessor final : public ItemProcessor<const Trait> {
public:
    FilteringTraitProcessor(const Title& name, bool hide, ItemProcessor<const Trait>& target)
        : Name(name), Hide(hide), Target(target) {}

    bool Process(const Trait& trait) override {
        bool same = CompareTitles(trait.GetName(), Name) == 0;
        // One test serves both modes: with Hide set a matching name is skipped, with it clear a
        // differing one.
        if (same == Hide)
            return false;
        return Target.Process(trait);
    }

private:
    const Title& Name;
    bool Hide;
    ItemProcessor<const Trait>& Target;
};

// Merges the extra trait into an enumeration in set order: it is handed before the first trait
// that sorts after it, dropped when an equal trait comes, and never handed after a stop.
class AddingTraitProcessor final : public ItemProcessor<const Trait> {
public:
    AddingTraitProcessor(ItemProcessor<const Trait>& target, const Trait& extra)
        : Target(target), Extra(extra) {}

    bool Process(const Trait& trait) override {
        if (Handed)
            return Target.Process(trait);
        int order = CompareTitles(Extra.GetName(), trait.GetName());
        // Traits may share a name, so the unit settles a tie; only equality in both makes a
        // duplicate.
        if (order == 0)
            order = Util::CompareUnits(Extra.GetUnit(), trait.GetUnit());
        // With extra b and inner a, c: a passes on, then c makes the order negative, so b goes out
        // first and c follows unless b's result was a stop.
        if (order < 0) {
            Handed = true;
            if (Target.Process(Extra))
                return true;
            return Target.Process(trait);
        }
        if (order == 0)
            Handed = true;  // an equal trait is present: the extra one is a duplicate
        bool stop = Target.Process(trait);
        // A stop counts as handed, or ExpandingTraits would still offer the extra trait after the
        // enumeration ended.
        if (stop)
            Handed = true;
        return stop;
    }

    bool Handed = false;

private:
    ItemProcessor<const Trait>& Target;
    const Trait& Extra;
};

}  // namespace

// Must not return: CompositeValueDecorator::GetProperties has no return statement after calling
// it.
void Detail::ThrowPropertyIteratorUnsupported(Common::LineTag tag) {
    Por::ThrowModuleError(Common::MakeTraceLevelError(
        Por::ErrorCode::Generic,
        Common::LocalizeMessage(
            u"POR: This view cannot iterate its properties by iterator; use ForEach or Find."),
        1, tag));
}

const Traits& GetEmptyTraits() {
    static const TraitsHolder empty;
    return empty;
}

void SieveTraits::ForEach(ItemProcessor<const Trait>& processor) const {
    FilteringTraitProcessor filter(Name, Hide, processor);
    Inner->ForEach(filter);
}

void SieveTraits::Find(const Title& name, ItemProcessor<const Trait>& processor) const {
    FilteringTraitProcessor filter(Name, Hide, processor);
    Inner->Find(name, filter);
}

void ExpandingTraits::ForEach(ItemProcessor<const Trait>& processor) const {
    AddingTraitProcessor adding(processor, *Extra);
    Inner->ForEach(adding);
    // Still unset when the inner set is empty or all its traits sort before the extra one, which
    // then belongs at the end.
    if (!adding.Handed)
        processor.Process(*Extra);
}

void ExpandingTraits::Find(const Title& name, ItemProcessor<const Trait>& processor) const {
    if (CompareTitles(name, Extra->GetName()) != 0) {
        Inner->Find(name, processor);
        return;
    }
    // The inner set may hold traits of this name with other units, so the extra one is merged
    // among them by unit order.
    AddingTraitProcessor adding(processor, *Extra);
    Inner->Find(name, adding);
    if (!adding.Handed)
        processor.Process(*Extra);
}

// ---- property removal ------------------------------------------------------------------------

bool SkippingProcessor::Process(const Property& property) {
    if (CompareTitles(property.GetName(), *Name) == 0)
        return false;
    return Target->Process(property);
}

struct PropertyRemovingUnitDecorator::IteratorState {
    Title Name;
    Iterator<const Property> Inner;

    // Steps over the removed property; names are unique in a composite, so once is enough.
    void Skip() {
        // Runs after creation and after each Next, so the iterator does not rest on the removed
        // property: removing b from a, b, c steps from a to c. Validity is tested first because
        // Get needs a current property.
        if (Inner.IsValid() && CompareTitles(Inner.Get().GetName(), Name) == 0)
            Inner.Next();
    }
    static const Property& Get(void* state) {
        return static_cast<IteratorState*>(state)->Inner.Get();
    }
    static void Next(void* state) {
        auto* self = static_cast<IteratorState*>(state);
        self->Inner.Next();
        self->Skip();
    }
    static bool Valid(void* state) { return static_cast<IteratorState*>(state)->Inner.IsValid(); }
};

class PropertyRemovingUnitDecorator::Value final : public CompositeValue {
public:
    Value(const CompositeValue& inner, const Title& name) : Inner(inner), Name(name) {}

    void ForEach(ItemProcessor<const Property>& processor) const override {
        SkippingProcessor skipping(processor, Name);
        Inner.ForEach(skipping);
    }
    bool Find(const Title& name, ItemProcessor<const Property>& processor) const override {
        // Any other name cannot meet the removed property, so those lookups need no filter.
        if (CompareTitles(name, Name) == 0)
            return false;
        return Inner.Find(name, processor);
    }
    Iterator<const Property> GetProperties() const override {
        auto state = std::make_shared<IteratorState>(IteratorState{Name, Inner.GetProperties()});
        state->Skip();
        return MakeIterator<const Property>(std::move(state));
    }

private:
    const CompositeValue& Inner;
    const Title& Name;
};

class PropertyRemovingUnitDecorator::Reader final : public DelegatingUnitReader {
public:
    using DelegatingUnitReader::Visit;
    Reader(UnitReader& target, const Title& name, Detail::DecorationStore& wrappers)
        : DelegatingUnitReader(target), Name(&name), Wrappers(wrappers) {}

    void Visit(const CompositeValue& value) override {
        // Keyed by the composite's address alone, since a decorator has just one removed name. The
        // wrapper keeps references to that name and to the inner value, so both must outlive it.
        Wrappers.Hand<Value>(
            &value, nullptr, [this](Value& removing) { GetTarget().Visit(removing); }, value,
            *Name);
    }

private:
    const Title* Name;
    Detail::DecorationStore& Wrappers;
};

PropertyRemovingUnitDecorator::PropertyRemovingUnitDecorator(const Unit& inner, const Title& name)
    : Inner(&inner), Name(name) {}

PropertyRemovingUnitDecorator::PropertyRemovingUnitDecorator(std::shared_ptr<const Unit> inner,
                                                             const Title& name)
    : Inner(inner.get()), Name(name), Owner(std::move(inner)) {
    // Inner is declared before Owner, so get() has run before the move empties the parameter.
    if (!Inner)
        Por::Detail::ThrowNullUnit(COMMON_LINE_TAG);
}

// The wrappers go before the unit they refer to.
PropertyRemovingUnitDecorator::~PropertyRemovingUnitDecorator() = default;

void PropertyRemovingUnitDecorator::Accept(UnitReader& reader) const {
    Reader removing(reader, Name, Wrappers);
    Inner->Accept(removing);
}

// ---- recursive decoration --------------------------------------------------------------------

bool AreUnitsEqualIgnoringTraits(const Unit& first, const Unit& second) {
    // Transient views keep no wrappers: each lasts only for the visit or processor call that
    // receives it.
    RecursiveDecoration::UnitDecorator<HideTraitsUnit> left(first, ViewSharing::Transient);
    RecursiveDecoration::UnitDecorator<HideTraitsUnit> right(second, ViewSharing::Transient);
    return Util::UnitsEqual(left, right);
}

}  // namespace View
}  // namespace Por
