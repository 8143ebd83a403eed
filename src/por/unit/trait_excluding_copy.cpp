/*
 * Copies a unit with one trait left out or replaced. Leaving out copies the value first, then
 * passes the source's own traits through a filter that compares both name and unit. Replacing
 * instead streams a walk of the source through a filter into a building walker, and the
 * accumulator behind it yields the new unit. That filter matches by name alone, at whatever depth
 * the walk announces the trait.
 */
#include "por/unit/trait_excluding_copy.h"

#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_accumulator.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_walk.h"

#include <cstring>

namespace Por::Util {

namespace {

// Adds to the target a deep copy of every trait except the excluded one (name and equal unit).
class ExcludingTraitCopy final : public ItemProcessor<const View::Trait> {
public:
    ExcludingTraitCopy(const Title& name, const View::Unit& value, Construction::Unit& target,
                       Construction::UnitFactory& factory)
        : Name(&name),
          Value(&value),
          Target(&target),
          Factory(&factory) {}

    bool Process(const View::Trait& trait) override {
        // Both must match: a trait of this name with a different unit is still copied. The cheap
        // name test runs first, so units are compared only when the names agree.
        if (std::strcmp(trait.GetName().GetText(), Name->GetText()) == 0 &&
            UnitsEqual(trait.GetUnit(), *Value))
            return false;
        AddTrait(*Target, trait.GetName(), CopyUnit(trait.GetUnit(), *Factory), *Factory);
        return false;
    }

private:
    // All four are borrowed, so the constructor's arguments must outlive the ForEach that uses
    // this object.
    const Title* Name;
    const View::Unit* Value;
    Construction::Unit* Target;
    Construction::UnitFactory* Factory;
};

// Forwards a walk to the target walker, except that a trait of the replaced name is announced
// under the new name with the replacement value walked in its place; the source's own unit of
// that trait, which the walk sends next, is swallowed by counting its unit depth.
class TraitReplacer final : public UnitWalker {
public:
    TraitReplacer(UnitWalker& target, const Title& name, const Title& newName,
                  const View::Unit& value)
        : Target(&target),
          Name(&name),
          NewName(&newName),
          Value(&value) {}

    void BeginUnit() override {
        if (Skipping)
            ++Depth;
        else
            Target->BeginUnit();
    }
    void EndUnit() override {
        if (!Skipping) {
            Target->EndUnit();
            return;
        }
        // Depth returns to 0 at the EndUnit that closes the old trait's unit. For a composite with
        // one property it runs 1, 2, 1, 0, and forwarding resumes with the event after that.
        if (--Depth == 0)
            Skipping = false;
    }
    void BeginProperty(const Title& name) override {
        if (!Skipping)
            Target->BeginProperty(name);
    }
    void BeginTrait(const Title& name) override {
        // Traits inside the swallowed unit are dropped whatever their name; a match there must not
        // emit the replacement a second time.
        if (Skipping)
            return;
        if (std::strcmp(name.GetText(), Name->GetText()) != 0) {
            Target->BeginTrait(name);
            return;
        }
        // Depth is 0 at this point, so the next BeginUnit this walker receives has to be the old
        // trait's unit. The flag does not affect the replacement's walk below, which bypasses this
        // object.
        Skipping = true;
        Target->BeginTrait(*NewName);
        // Straight into the target: traits of the old name inside the value stay as they are.
        WalkValueFirstGuide guide;
        WalkUnit(*Value, guide, *Target);
    }
    void Nil() override {
        Forward([&] { Target->Nil(); });
    }
    void Bool(bool v) override {
        Forward([&] { Target->Bool(v); });
    }
    void UInt8(uint8_t v) override {
        Forward([&] { Target->UInt8(v); });
    }
    void Int8(int8_t v) override {
        Forward([&] { Target->Int8(v); });
    }
    void UInt16(uint16_t v) override {
        Forward([&] { Target->UInt16(v); });
    }
    void Int16(int16_t v) override {
        Forward([&] { Target->Int16(v); });
    }
    void UInt32(uint32_t v) override {
        Forward([&] { Target->UInt32(v); });
    }
    void Int32(int32_t v) override {
        Forward([&] { Target->Int32(v); });
    }
    void UInt64(uint64_t v) override {
        Forward([&] { Target->UInt64(v); });
    }
    void Int64(int64_t v) override {
        Forward([&] { Target->Int64(v); });
    }
    void Double(double v) override {
        Forward([&] { Target->Double(v); });
    }
    void Blob(const Por::Blob& v) override {
        Forward([&] { Target->Blob(v); });
    }
    void Guid(const Common::Guid& v) override {
        Forward([&] { Target->Guid(v); });
    }
    void String(const Common::String& v) override {
        Forward([&] { Target->String(v); });
    }
    void Error(const Common::Error& v) override {
        Forward([&] { Target->Error(v); });
    }
    void BeginArray() override {
        Forward([&] { Target->BeginArray(); });
    }
    void BeginComposite() override {
        Forward([&] { Target->BeginComposite(); });
    }

private:
    // The one gate for value events: they carry no depth, so while skipping they are simply
    // dropped.
    template <typename F>
    void Forward(F&& call) {
        if (!Skipping)
            call();
    }

    UnitWalker* Target;
    const Title* Name;
    const Title* NewName;
    const View::Unit* Value;
    bool Skipping = false;
    int32_t Depth = 0;
};

}  // namespace

Construction::UnitPtr CopyExcludingTrait(const View::Unit& source, const Title& name,
                                         const View::Unit& value,
                                         Construction::UnitFactory& factory) {
    // The copy has to exist before the traits, because the filter adds each kept trait to it.
    Construction::UnitPtr copy = VisitUnitValue(source, factory);
    ExcludingTraitCopy traits(name, value, *copy, factory);
    source.GetTraits().ForEach(traits);
    return copy;
}

Construction::UnitPtr ReplaceTrait(const View::Unit& source, const Title& name,
                                   const Title& newName, const View::Unit& value,
                                   Construction::UnitFactory& factory) {
    // Declared from the end of the chain backwards, since each stage refers to the one after it:
    // replacer, building, accumulator. The result is taken only once the walk has finished.
    UnitAccumulator accumulator(&factory);
    UnitBuildingWalker building(accumulator);
    TraitReplacer replacer(building, name, newName, value);
    WalkValueFirstGuide guide;
    WalkUnit(source, guide, replacer);
    return accumulator.TakeResult();
}

}  // namespace Por::Util
