/*
 * Merges one unit into another, looks names up in map-shaped units, and steps through named
 * children with cursors that postpone failure. The const and the mutable lookup share one
 * template, which accepts a composite or an array of first/second composites, and the cursors call
 * these lookups at every step. A step that finds nothing yields a cursor holding null, and an
 * error is raised only once the unit itself is asked for. The const cursor hands its owner pointer
 * on with each step, so a root given as a shared pointer lives as long as a cursor derived from
 * it.
 */
#include "por/unit/data_accessor.h"

#include "common/format.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_accumulator.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_walk.h"
#include "por/unit/visitor_adaptor.h"

#include <cstring>
#include <string>
#include <type_traits>

namespace Por::Util {

namespace {

// The key of a map element: its String text in UTF-8 up to the first U+0000; any other kind
// reads as the empty key.
std::string ReadKey(const View::Unit& unit) {
    struct Reader final : View::NullVisitor {
        using View::NullVisitor::Visit;
        // Points into the unit being read rather than copying; still null after the visit when the
        // unit was not a String.
        const Common::String* Text = nullptr;
        void Visit(const View::ComplexValue<Common::String>& value) override {
            Text = &value.Get();
        }
    } reader;
    unit.Accept(reader);
    if (!reader.Text)
        return std::string();
    const Common::String& text = *reader.Text;
    // The text "ab", U+0000, "cd" gives "ab", the same cut that the strcmp in FindMapElement would
    // make.
    return Common::ToUtf8(text.substr(0, text.find(u'\0')));
}

// The property of that name of a composite unit; null for a missing one or another kind.
template <typename U>
U* PropertyUnit(U& unit, const Title& name) {
    if (!IsComposite(unit))
        return nullptr;
    // Only the branch that fits the constness of U is compiled, so a const unit is never passed to
    // the construction lookup.
    if constexpr (std::is_const_v<U>) {
        const View::Property* property = FindViewProperty(unit, name);
        return property ? &property->GetUnit() : nullptr;
    } else {
        Construction::Property* property = FindConstructionProperty(unit, name);
        return property ? &property->GetUnit() : nullptr;
    }
}

// Looks a name up in a composite (by property) or in an array of key/value composites.
template <typename U>
U* FindMapElement(U* map, const Title& name) {
    if (!map)
        return nullptr;
    if (IsComposite(*map))
        return PropertyUnit(*map, name);
    if (!IsArray(*map))
        return nullptr;
    U* result = nullptr;
    // False moves on to the next element and true ends the walk. An element that is not a
    // composite, or has no "first", is skipped. With {first: "a", second: 1} before {first: "a",
    // second: 2}, looking up "a" gives the unit holding 1.
    auto scan = MakeProcessor<U>([&](U& element) {
        U* key = PropertyUnit(element, Title("first"));
        if (!key || std::strcmp(ReadKey(*key).c_str(), name.GetText()) != 0)
            return false;
        // The first matching key decides, even when it has no value.
        result = PropertyUnit(element, Title("second"));
        return true;
    });
    // A const unit takes a reader and a mutable one a builder, so each case needs its own visitor.
    // Both override just the array visit, the kind already established above.
    if constexpr (std::is_const_v<U>) {
        struct Reach final : View::NullVisitor {
            using View::NullVisitor::Visit;
            explicit Reach(ItemProcessor<const View::Unit>& processor)
                : Processor(processor) {}
            void Visit(const View::ArrayValue& value) override { value.ForEach(Processor); }
            ItemProcessor<const View::Unit>& Processor;
        } reach(scan);
        map->Accept(reach);
    } else {
        struct Reach final : Construction::NullVisitor {
            using Construction::NullVisitor::Visit;
            explicit Reach(ItemProcessor<Construction::Unit>& processor)
                : Processor(processor) {}
            void Visit(Construction::ArrayValue& value) override { value.ForEach(Processor); }
            ItemProcessor<Construction::Unit>& Processor;
        } reach(scan);
        map->Accept(reach);
    }
    return result;
}

}  // namespace

// ---- overlay ----------------------------------------------------------------------------------

Construction::UnitPtr OverlayUnit(Construction::UnitPtr&& base, const View::Unit& overlay,
                                  Construction::UnitFactory& factory) {
    UnitAccumulator accumulator(std::move(base), &factory);
    UnitBuildingWalker building(accumulator);
    WalkValueFirstGuide guide;
    // The walk reads the overlay and drives the building walker, which writes into the accumulator
    // that now owns the base. The result may be taken only after the walk has ended.
    WalkUnit(overlay, guide, building);
    return accumulator.TakeResult();
}

Construction::UnitPtr CopyAndOverlayUnit(const View::Unit& base, const View::Unit& overlay,
                                         Construction::UnitFactory& factory) {
    // The temporary copy is handed straight over as the base to write into, which is why the
    // caller's base stays unchanged.
    return OverlayUnit(CopyUnit(base, factory), overlay, factory);
}

// ---- map lookups ------------------------------------------------------------------------------

const View::Unit* FindProperty(const View::Unit* map, const Title& name) {
    return FindMapElement<const View::Unit>(map, name);
}

Construction::Unit* FindChild(Construction::Unit* map, const Title& name) {
    return FindMapElement<Construction::Unit>(map, name);
}

// ---- accessors --------------------------------------------------------------------------------

ConstDataAccessor::ConstDataAccessor(const View::Unit* unit)
    : Unit(unit) {}

// Unit is read from Owner, not from root, which has been moved from by then. This relies on Owner
// being declared before Unit in the class, since members are initialised in declaration order.
ConstDataAccessor::ConstDataAccessor(std::shared_ptr<const View::Unit> root)
    : Owner(std::move(root)),
      Unit(Owner.get()) {}

ConstDataAccessor::ConstDataAccessor(std::shared_ptr<const View::Unit> owner,
                                     const View::Unit* unit, Title missing)
    : Owner(std::move(owner)),
      Unit(unit),
      Missing(std::move(missing)) {}

ConstDataAccessor ConstDataAccessor::GetProperty(const Title& name) const {
    // A cursor that is already null passes its recorded name on unchanged. For the steps a, b, c
    // where b is missing, the step to c still carries "b", so the error names the place where the
    // path broke.
    if (!Unit)
        return ConstDataAccessor(Owner, nullptr, Missing);
    if (const View::Unit* found = FindProperty(Unit, name))
        return ConstDataAccessor(Owner, found, Title());
    // A copy that owns its text: the name may be a temporary of the caller.
    return ConstDataAccessor(Owner, nullptr, Title(std::string(name.GetText())));
}

void ConstDataAccessor::EnsureUnitIsValid() const {
    if (!Unit)
        ThrowModuleError(Common::MakeTraceLevelError(
            ErrorCode::ElementNotFound,
            Common::FormatPlaceholders(
                Common::String(Common::LocalizeMessage(u"POR: Element '{0}' cannot be found.")),
                Common::FromUtf8(Missing.GetText())),
            1, COMMON_LINE_TAG));
}

const View::Unit& ConstDataAccessor::GetUnit() const {
    EnsureUnitIsValid();
    return *Unit;
}

// The other cursor is spent afterwards: it gives up its share of the owner while its raw unit
// pointer stays set.
void ConstDataAccessor::Assign(ConstDataAccessor&& other) {
    Owner = std::move(other.Owner);
    Unit = other.Unit;
    Missing = std::move(other.Missing);
}

// This cursor records no names while stepping, so its message cannot tell which step failed.
void DataAccessor::EnsureUnitIsValid() const {
    if (!Unit)
        ThrowModuleError(Common::MakeTraceLevelError(
            ErrorCode::ArrayElementNotFound,
            Common::LocalizeMessage(u"POR: The array element cannot be found."), 1,
            COMMON_LINE_TAG));
}

// Const applies to the cursor, not to what it points at: the unit handed out can be modified.
Construction::Unit& DataAccessor::GetUnit() const {
    EnsureUnitIsValid();
    return *Unit;
}

}  // namespace Por::Util
