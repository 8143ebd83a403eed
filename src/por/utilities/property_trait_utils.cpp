/*
 * Reads and edits the traits and composite properties of units by passing small callbacks to the
 * ForEach and Find of the trait set or composite value; a callback that answers true ends the
 * walk, and results come back through captured variables. Composites are reached through a
 * visitor, either by FindComposite, which answers null for another kind, or by RequireComposite,
 * which raises, and this choice decides whether a function ignores a wrong unit or rejects it.
 * Edits give factory-made traits and properties away as owning pointers, deep-copying first where
 * the caller supplied a view. Found pointers and references lead into the caller's tree, not to
 * copies.
 */
#include "por/utilities/property_trait_utils.h"

#include "common/format.h"
#include "common/guid.h"
#include "por/unit/in_memory_unit.h"
#include "por/unit/module_error.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_explorer.h"
#include "por/unit/value_kind.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace Por::Util {

namespace {

// Localizes the pattern before filling in the name, so a translation may place {0} where its
// grammar needs it. The caller passes the line tag, so the error carries the tag of the check that
// failed and not one shared by all users of this helper. Being noreturn, it lets callers
// dereference a pointer right after their null check.
[[noreturn]] void ThrowNamed(uint32_t code, const char16_t* pattern, const Title& name,
                             Common::LineTag tag) {
    ThrowModuleError(Common::MakeTraceLevelError(
        code,
        Common::FormatPlaceholders(Common::String(Common::LocalizeMessage(pattern)),
                                   Common::FromUtf8(name.Text)),
        1, tag));
}

// Common exit for the property lookups. A name "Color" gives "POR: Property 'Color' cannot be
// found." when the message is not translated.
[[noreturn]] void ThrowPropertyNotFound(const Title& name) {
    ThrowNamed(ErrorCode::PropertyNotFound, u"POR: Property '{0}' cannot be found.", name,
               COMMON_LINE_TAG);
}

// The composite value of a unit, or null for any other kind.
const View::CompositeValue* FindComposite(const View::Unit& unit) {
    // NullVisitor supplies the do-nothing Visit overloads, so Value stays null unless the unit
    // presents a composite. The using declaration keeps those overloads visible, since the
    // override declared below would otherwise hide them.
    struct Reach final : View::NullVisitor {
        using View::NullVisitor::Visit;
        const View::CompositeValue* Value = nullptr;
        void Visit(const View::CompositeValue& value) override { Value = &value; }
    } reach;
    unit.Accept(reach);
    return reach.Value;
}
// Mutable twin of the lookup above. Overload resolution picks it for a non-const
// Construction::Unit, so the edit functions get a value they may change without a cast.
Construction::CompositeValue* FindComposite(Construction::Unit& unit) {
    struct Reach final : Construction::NullVisitor {
        using Construction::NullVisitor::Visit;
        Construction::CompositeValue* Value = nullptr;
        void Visit(Construction::CompositeValue& value) override { Value = &value; }
    } reach;
    unit.Accept(reach);
    return reach.Value;
}

// The composite value; any other kind raises the type mismatch (expected kind 16).
const View::CompositeValue& RequireComposite(const View::Unit& unit) {
    const View::CompositeValue* value = FindComposite(unit);
    if (!value)
        Detail::ThrowTypeMismatch(KindComposite, GetValueTypeIndex(unit));
    return *value;
}
Construction::CompositeValue& RequireComposite(Construction::Unit& unit) {
    Construction::CompositeValue* value = FindComposite(unit);
    if (!value)
        Detail::ThrowTypeMismatch(KindComposite, GetValueTypeIndex(unit));
    return *value;
}

// Counts items and stops at the second.
template <typename Item>
class HasSingleCheck final : public ItemProcessor<Item> {
public:
    // The count never passes 2, because the walk ends there: no items leave 0, one leaves 1, and
    // five leave 2. Callers therefore test for exactly 1 and must not read Count as the real size.
    bool Process(Item&) override { return ++Count > 1; }
    uint32_t Count = 0;
};

// Hands the first trait of the name on and raises at the second.
class UniqueTraitProcessor final : public ItemProcessor<const View::Trait> {
public:
    bool Process(const View::Trait& trait) override {
        // Answering false after the first hit is what makes the uniqueness check work: Find goes
        // on, and a second trait of the name arrives here with Found already set. Answering true
        // would hide the duplicate.
        if (Found)
            ThrowNamed(ErrorCode::TraitNotUnique, u"POR: Trait '{0}' is not unique.",
                       trait.GetName(), COMMON_LINE_TAG);
        Found = &trait.GetUnit();
        return false;
    }
    const View::Unit* Found = nullptr;
};

// Removes the trait name from every unit it is given, then explores below the unit.
class TraitRemover final : public Construction::BaseUnitExplorer {
public:
    explicit TraitRemover(const Title& name) : Name(name) {}

    bool Process(Construction::Unit& unit) override {
        // Traits are removed before the base class descends, so the walk below no longer meets
        // those just taken off. The count grows across the whole walk because the same remover
        // object handles the units below as well.
        Count += unit.GetTraits().Remove(Name);
        return BaseUnitExplorer::Process(unit);
    }

    // Held by reference, so the title given to the constructor must outlive the remover.
    const Title& Name;
    uint32_t Count = 0;
};

// Copies the source traits onto the target, optionally skipping those the target already has
// with an equal value.
void ApplySourceTraits(const View::Unit& source, Construction::Unit& target,
                       Construction::UnitFactory& factory, bool skipPresent) {
    // The traits are gathered first: the source may be the target itself, whose trait set grows
    // while it is copied. Trait objects stay where they are; only the set's index moves.
    std::vector<const View::Trait*> traits;
    auto gather = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
        traits.push_back(&trait);
        return false;
    });
    source.GetTraits().ForEach(gather);
    for (const View::Trait* trait : traits) {
        // The test looks at the target as it is now, including traits added earlier in this loop.
        // As only values are compared, two source traits of equal name and value whose units
        // differ in their own traits yield one copy here, while without skipPresent both are
        // offered to the set. With source and target the same unit, each trait finds itself and
        // nothing is added.
        if (skipPresent && HasTraitWithValue(target, trait->GetName(), trait->GetUnit()))
            continue;
        AddTrait(target, trait->GetName(), CopyUnit(trait->GetUnit(), factory), factory);
    }
}

template <typename T>
Common::String FormatNumber(const char* format, T value) {
    // 30 bytes hold the longest results: 20 characters for the lowest 64-bit signed number or the
    // highest unsigned one, and about 23 for a double with sign, point, 16 digits and a
    // three-digit exponent, plus the closing zero. A longer format needs a larger buffer, as
    // snprintf would cut the text. The format must match T exactly, which is why the integer
    // callers cast.
    char buffer[30];
    std::snprintf(buffer, sizeof buffer, format, value);
    return Common::FromUtf8(buffer);
}

// The text of one scalar or complex value.
class ValueText {
public:
    explicit ValueText(Common::String& out) : Out(out) {}

    // The three empty overloads leave Done false and the output untouched, which is how
    // ValueToString tells a kind without text from a value whose text is empty.
    void Visit(const View::NilValue&) {}
    void Visit(const View::ArrayValue&) {}
    void Visit(const View::CompositeValue&) {}
    // Being no template, this overload wins over the generic scalar one for bool, which would
    // otherwise be formatted as an unsigned integer.
    void Visit(const View::ScalarValue<bool>& v) { Set(Common::String(v.Get() ? u"1" : u"0")); }
    template <typename T>
    void Visit(const View::ScalarValue<T>& v) {
        // Sixteen significant digits keep 0.1 as "0.1" and not a long tail of binary rounding. The
        // price is that neighbouring doubles can share a text: 0.30000000000000004 prints as
        // "0.3", so the text is no exact key for a floating-point value.
        if constexpr (std::is_floating_point_v<T>)
            Set(FormatNumber("%.16g", v.Get()));
        else if constexpr (std::is_signed_v<T> || std::is_same_v<T, uint8_t>)
            Set(FormatNumber("%lli", static_cast<long long>(v.Get())));
        else
            Set(FormatNumber("%llu", static_cast<unsigned long long>(v.Get())));
    }
    void Visit(const View::ComplexValue<Por::Blob>& v) {
        // Up to the first zero byte, or to the end when the blob holds none: the bytes beyond
        // the value are not ours to read.
        const Por::Blob& bytes = v.Get();
        Common::String text;
        // An empty blob skips the conversion, since its data pointer may be null, but still
        // reaches Set: the result is an empty text and success, unlike Nil.
        if (!bytes.empty())
            Common::Utf8ToUtf16(text, reinterpret_cast<const char*>(bytes.data()), bytes.size());
        Set(std::move(text));
    }
    void Visit(const View::ComplexValue<Common::Guid>& v) {
        Set(Common::FromUtf8(Common::GuidToText(v.Get())));
    }
    void Visit(const View::ComplexValue<Common::String>& v) { Set(v.Get()); }
    void Visit(const View::ComplexValue<Common::Error>& v) {
        const Common::Error& error = v.Get();
        // The code is printed in decimal and the separator is added even when no message follows:
        // 0x00FA000D without info gives "16384013: ". The message is asked for only when the error
        // carries info.
        Common::String text = FormatNumber("%llu", static_cast<unsigned long long>(error.GetCode()));
        text += u": ";
        if (error.GetInfo())
            text += error.GetMessage();
        Set(std::move(text));
    }

    bool Done = false;

private:
    // Sole place that writes the output, so text and Done change together. A new value kind must
    // end here, or ValueToString will report that it has no text.
    void Set(Common::String text) {
        Out = std::move(text);
        Done = true;
    }
    Common::String& Out;
};

}  // namespace

// ---- kind tests -------------------------------------------------------------------------------

bool IsArray(const View::Unit& unit) { return GetValueTypeIndex(unit) == KindArray; }
bool IsComposite(const View::Unit& unit) { return GetValueTypeIndex(unit) == KindComposite; }
// The kind is tested first, so a composite or scalar that carries the trait still answers false.
bool IsSearchableArray(const View::Unit& unit) {
    return IsArray(unit) && HasTrait(unit, "Searchable");
}
bool HaveSameValueKind(const View::Unit& a, const View::Unit& b) {
    return GetValueTypeIndex(a) == GetValueTypeIndex(b);
}

// ---- trait queries ----------------------------------------------------------------------------

bool HasAnyTrait(const View::Unit& unit) {
    bool found = false;
    // The single equals sign is intended: the assignment records the hit and its value, true, also
    // stops the walk at the first trait.
    auto probe = MakeProcessor<const View::Trait>([&](const View::Trait&) { return found = true; });
    unit.GetTraits().ForEach(probe);
    return found;
}

bool HasTrait(const View::Unit& unit, const Title& name) {
    bool found = false;
    auto probe = MakeProcessor<const View::Trait>([&](const View::Trait&) { return found = true; });
    unit.GetTraits().Find(name, probe);
    return found;
}

bool HasTraitWithValue(const View::Unit& unit, const Title& name, const View::Unit& value) {
    bool found = false;
    auto probe = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
        // Each visit overwrites found, so stopping on a match matters: with values "A" and "B"
        // under one name, a search for "A" would end as false if the walk went on to "B".
        return found = AreValuesEqual(trait.GetUnit(), value);
    });
    unit.GetTraits().Find(name, probe);
    return found;
}

bool HasTraitWithValue(const View::Unit& unit, const Title& name, const Common::String& text) {
    // The text is wrapped in a temporary String unit so that both overloads share one comparison.
    // The unit lives until the function returns, which covers the whole search.
    Construction::UnitPtr value = Construction::InMemoryUnitFactory::Instance().CreateString(text);
    return HasTraitWithValue(unit, name, *value);
}

bool HasTraitAnywhere(const View::Unit& unit, const Title& name) {
    if (HasTrait(unit, name))
        return true;
    const View::CompositeValue* value = FindComposite(unit);
    if (!value)
        return false;
    bool found = false;
    auto search = MakeProcessor<const View::Property>([&](const View::Property& property) {
        // Depth first: a property's whole subtree is searched before the next property, and a hit
        // at any level makes each enclosing walk stop in turn.
        return found = HasTraitAnywhere(property.GetUnit(), name);
    });
    value->ForEach(search);
    return found;
}

bool HasSingleTrait(const View::Unit& unit) {
    HasSingleCheck<const View::Trait> check;
    unit.GetTraits().ForEach(check);
    return check.Count == 1;
}

// The pointer leads to the unit inside the trait, so it must not be used once that trait has been
// removed.
const View::Unit* FindUniqueTrait(const View::Unit& unit, const Title& name) {
    UniqueTraitProcessor processor;
    unit.GetTraits().Find(name, processor);
    return processor.Found;
}

const View::Unit& GetUniqueTraitByName(const View::Unit& unit, const Title& name) {
    // Duplicates have already raised inside FindUniqueTrait, so null here can only mean that the
    // name is absent.
    const View::Unit* found = FindUniqueTrait(unit, name);
    if (!found)
        ThrowNamed(ErrorCode::TraitNotFound, u"POR: Trait '{0}' cannot be found.", name,
                   COMMON_LINE_TAG);
    return *found;
}

Common::String GetIsTraitsText(const View::Unit& unit) { return JoinTraitValues(unit, "Is"); }

Common::String JoinTraitValues(const View::Unit& unit, const Title& name) {
    Common::String text;
    auto compose = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
        struct StringReach final : View::NullVisitor {
            using View::NullVisitor::Visit;
            const Common::String* Value = nullptr;
            void Visit(const View::ComplexValue<Common::String>& v) override { Value = &v.Get(); }
        } reach;
        trait.GetUnit().Accept(reach);
        // The separator depends on the text gathered so far, not on the number of traits. "A"
        // followed by a Nil value under "Is" gives "A+Is", while an empty string in first place
        // adds nothing, so "" followed by "A" gives just "A".
        if (!text.empty())
            text += u'+';
        text += reach.Value ? *reach.Value : Common::FromUtf8(trait.GetName().Text);
        return false;
    });
    unit.GetTraits().Find(name, compose);
    return text;
}

// ---- trait edits ------------------------------------------------------------------------------

void AddTrait(Construction::Unit& unit, const Title& name, Construction::UnitPtr value,
              Construction::UnitFactory& factory) {
    unit.GetTraits().Add(factory.CreateTrait(name, std::move(value)));
}

void AddTrait(Construction::Unit& unit, const Title& name, const View::Unit& value,
              Construction::UnitFactory& factory) {
    // The deep copy is complete before the trait set is touched, so a failing copy leaves the unit
    // as it was, and the value may even lie inside the unit being changed.
    AddTrait(unit, name, CopyUnit(value, factory), factory);
}

void AddTrait(Construction::Unit& unit, View::TraitPtr trait) {
    unit.GetTraits().Add(std::move(trait));
}

void AddNilTrait(Construction::Unit& unit, const Title& name, Construction::UnitFactory& factory) {
    AddTrait(unit, name, factory.CreateNil(), factory);
}

uint32_t RemoveTrait(Construction::Unit& unit, const Title& name) {
    return unit.GetTraits().Remove(name);
}

uint32_t RemoveTraitRecursively(Construction::Unit& unit, const Title& name) {
    TraitRemover remover(name);
    // The answer of Process is dropped on purpose; the total is gathered in the remover.
    remover.Process(unit);
    return remover.Count;
}

void CopyTraits(const View::Unit& source, Construction::Unit& target,
                Construction::UnitFactory& factory) {
    ApplySourceTraits(source, target, factory, false);
}

void CopyMissingTraits(const View::Unit& source, Construction::Unit& target,
                       Construction::UnitFactory& factory) {
    ApplySourceTraits(source, target, factory, true);
}

void AddTraitToProperty(Construction::Unit& unit, const Title& propertyName,
                        const Title& traitName, Construction::UnitFactory& factory) {
    // Checked before anything is made, so that a failing call leaves no trace.
    AddTraitToProperty(RequireComposite(unit), propertyName, traitName, factory);
}

void AddTraitToProperty(Construction::CompositeValue& value, const Title& propertyName,
                        const Title& traitName, Construction::UnitFactory& factory) {
    // The trait is made before the lookup, so a failing factory call cannot leave a half-done
    // edit. If the property turns out to be missing, the owning pointer destroys the unused trait
    // as the error leaves.
    View::TraitPtr trait = factory.CreateTrait(traitName, factory.CreateNil());
    Construction::Property* property = FindConstructionProperty(value, propertyName);
    if (!property)
        ThrowPropertyNotFound(propertyName);
    property->GetUnit().GetTraits().Add(std::move(trait));
}

// ---- property queries -------------------------------------------------------------------------

bool HasProperties(const View::Unit& unit) {
    const View::CompositeValue* value = FindComposite(unit);
    if (!value)
        return false;
    bool found = false;
    auto probe =
        MakeProcessor<const View::Property>([&](const View::Property&) { return found = true; });
    value->ForEach(probe);
    return found;
}

bool HasSingleProperty(const View::Unit& unit) {
    HasSingleCheck<const View::Property> check;
    // Unlike HasProperties, which answers false for another kind, this raises, so callers unsure
    // of the kind must test it first.
    RequireComposite(unit).ForEach(check);
    return check.Count == 1;
}

bool HasProperty(const View::Unit& unit, const Title& name) {
    return HasProperty(RequireComposite(unit), name);
}

bool HasProperty(const View::CompositeValue& value, const Title& name) {
    // The processor has nothing to do; the result is the answer of Find itself, which reports
    // whether the name exists whatever the processor returns.
    auto ignore = MakeProcessor<const View::Property>([](const View::Property&) { return false; });
    return value.Find(name, ignore);
}

const View::Property* FindViewProperty(const View::Unit& unit, const Title& name) {
    return FindViewProperty(RequireComposite(unit), name);
}

// The address of the stored property is handed out, so it must not be kept past a removal or
// replacement of that property.
const View::Property* FindViewProperty(const View::CompositeValue& value, const Title& name) {
    const View::Property* found = nullptr;
    auto keep = MakeProcessor<const View::Property>([&](const View::Property& property) {
        found = &property;
        return true;
    });
    value.Find(name, keep);
    return found;
}

Construction::Property* FindConstructionProperty(Construction::Unit& unit, const Title& name) {
    return FindConstructionProperty(RequireComposite(unit), name);
}

Construction::Property* FindConstructionProperty(Construction::CompositeValue& value,
                                                 const Title& name) {
    Construction::Property* found = nullptr;
    auto keep = MakeProcessor<Construction::Property>([&](Construction::Property& property) {
        found = &property;
        return true;
    });
    value.Find(name, keep);
    return found;
}

const View::Property& GetViewProperty(const View::Unit& unit, const Title& name) {
    return GetViewProperty(RequireComposite(unit), name);
}

const View::Property& GetViewProperty(const View::CompositeValue& value, const Title& name) {
    const View::Property* found = FindViewProperty(value, name);
    if (!found)
        ThrowPropertyNotFound(name);
    return *found;
}

Construction::Property& GetConstructionProperty(Construction::Unit& unit, const Title& name) {
    Construction::Property* found = FindConstructionProperty(unit, name);
    if (!found)
        ThrowPropertyNotFound(name);
    return *found;
}

// A missing property raises and does not count as a property without the trait, so false always
// means that the property exists.
bool PropertyHasTrait(const View::CompositeValue& value, const Title& propertyName,
                      const Title& traitName) {
    return HasTrait(GetViewProperty(value, propertyName).GetUnit(), traitName);
}

void ForEachProperty(const View::Unit& unit, ItemProcessor<const View::Property>& processor) {
    if (const View::CompositeValue* value = FindComposite(unit))
        value->ForEach(processor);
}

void ForEachProperty(Construction::Unit& unit, ItemProcessor<Construction::Property>& processor) {
    if (Construction::CompositeValue* value = FindComposite(unit))
        value->ForEach(processor);
}

// ---- property edits ---------------------------------------------------------------------------

void AddProperty(Construction::Unit& unit, const Title& name, Construction::UnitPtr value,
                 Construction::UnitFactory& factory) {
    AddProperty(RequireComposite(unit), name, std::move(value), factory);
}

void AddProperty(Construction::Unit& unit, const Title& name, const View::Unit& value,
                 Construction::UnitFactory& factory) {
    // Resolved before the copy, so a unit of the wrong kind fails without the cost of copying a
    // large tree. The copy in turn is finished before Set replaces anything, so the value may be
    // the current content of the very property being replaced.
    Construction::CompositeValue& composite = RequireComposite(unit);
    AddProperty(composite, name, CopyUnit(value, factory), factory);
}

void AddProperty(Construction::Unit& unit, Construction::PropertyPtr property) {
    RequireComposite(unit).Set(std::move(property));
}

void AddProperty(Construction::CompositeValue& value, Construction::PropertyPtr property) {
    value.Set(std::move(property));
}

void AddProperty(Construction::CompositeValue& value, const Title& name,
                 Construction::UnitPtr unit, Construction::UnitFactory& factory) {
    value.Set(factory.CreateProperty(name, std::move(unit)));
}

void AddNilProperty(Construction::CompositeValue& value, const Title& name,
                    Construction::UnitFactory& factory) {
    AddProperty(value, name, factory.CreateNil(), factory);
}

void DeletePropertyByName(Construction::Unit& unit, const Title& name) {
    RequireComposite(unit).Remove(name);
}

// ---- copies -----------------------------------------------------------------------------------

Construction::UnitPtr CopyCompositeOrCreate(const std::shared_ptr<const View::Unit>& source,
                                            Construction::UnitFactory& factory) {
    if (!source)
        return factory.CreateComposite();
    // Called only for its check; the returned value is ignored because the copy is taken from the
    // whole unit.
    RequireComposite(*source);
    return CopyUnit(*source, factory);
}

std::shared_ptr<Construction::Unit> MakeSharedCopy(const View::Unit& unit,
                                                   Construction::UnitFactory& factory) {
    // Ownership passes from the factory's pointer to the shared one, so the tree is copied once
    // and the result has no tie to the lifetime of the source.
    return std::shared_ptr<Construction::Unit>(CopyUnit(unit, factory));
}

// ---- value text -------------------------------------------------------------------------------

bool ValueToString(const View::Unit& unit, Common::String& out) {
    ValueText text(out);
    // The adaptor passes the unit's visit on to the matching overload of ValueText. It keeps a
    // pointer to text, which must therefore be declared first and outlive it.
    View::Detail::UnitVisitorAdaptor<ValueText> adaptor(&text);
    unit.Accept(adaptor);
    return text.Done;
}

}  // namespace Por::Util
