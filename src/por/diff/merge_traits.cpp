// The trait merge: fills the trait set of the new unit of one merge level from the object's
// traits and the diff's traits at that level (see por/diff/merge.h).
#include "por/diff/diff_unit.h"
#include "por/diff/merge.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/diff/value_cast_visitor.h"

namespace Por::Util {

namespace {

// The merge failure, tagged with the raise site.
Common::Error MakeError(Common::LineTag tag) {
    return Detail::MakeMergeError(Common::LocalizeMessage(u"POR: Failed to merge object update."),
                                  tag.File, tag.Function, tag.Line, tag.Tag);
}

// Applies one full trait record ("FullDiff") to an object trait: it applies when its
// "PreviousValue" is the object trait's unit (and not the "Added" placeholder); then its
// "NewValue" either removes the trait or is merged into it.
class FullDiffMergeOrRemove final : public View::CompositeVisitor {
public:
    using View::CompositeVisitor::Visit;

    FullDiffMergeOrRemove(const View::Unit& objectUnit, Construction::UnitFactory& factory)
        : ObjectUnit(objectUnit), Factory(factory) {}

    void Visit(const View::CompositeValue& record) override {
        bool matched = false;
        auto previous = MakeProcessor<const View::Property>([&](const View::Property& property) {
            const View::Unit& unit = property.GetUnit();
            matched = !HasTrait(unit, DiffMarker::Added) && UnitsEqual(ObjectUnit, unit);
            return true;
        });
        if (!record.Find(DiffMarker::PreviousValue, previous))
            ThrowModuleError(MakeError(COMMON_LINE_TAG));
        if (!matched)
            return;
        Found = true;
        auto next = MakeProcessor<const View::Property>([&](const View::Property& property) {
            const View::Unit& unit = property.GetUnit();
            if (HasTrait(unit, DiffMarker::Removed))
                Removed = true;
            else
                Result = Detail::InternalMerge(ObjectUnit, unit, Factory, false, true);
            return true;
        });
        if (!record.Find(DiffMarker::NewValue, next))
            ThrowModuleError(MakeError(COMMON_LINE_TAG));
    }

    bool Found = false;
    bool Removed = false;
    Construction::UnitPtr Result;

private:
    const View::Unit& ObjectUnit;
    Construction::UnitFactory& Factory;
};

// Looks at the diff's traits named like one object trait. At most one record applies: a full
// record that applies ends the search; a removed-trait or nested-diff record may not be
// followed by another one of the same name other than an added trait.
class DestinationTraitProcessor final : public ItemProcessor<const View::Trait> {
public:
    DestinationTraitProcessor(const View::Unit& objectUnit, Construction::UnitFactory& factory)
        : ObjectUnit(objectUnit), Factory(factory) {}

    bool Process(const View::Trait& trait) override {
        const View::Unit& unit = trait.GetUnit();
        if (HasTrait(unit, DiffMarker::FullDiff)) {
            if (Found)
                ThrowModuleError(MakeError(COMMON_LINE_TAG));
            FullDiffMergeOrRemove record(ObjectUnit, Factory);
            unit.Accept(record);
            Found = record.Found;
            Removed = record.Removed;
            Result = std::move(record.Result);
            return Found;
        }
        if (HasTrait(unit, DiffMarker::Added))
            return false;
        if (Found)
            ThrowModuleError(MakeError(COMMON_LINE_TAG));
        Found = true;
        if (HasTrait(unit, DiffMarker::Removed))
            Removed = true;
        else
            Result = Detail::InternalMerge(ObjectUnit, unit, Factory, false, true);
        return false;
    }

    bool Found = false;
    bool Removed = false;
    Construction::UnitPtr Result;

private:
    const View::Unit& ObjectUnit;
    Construction::UnitFactory& Factory;
};

// Each object trait is kept, changed or dropped by the diff's records of its name.
class SourceTraitMergeCopyRemove final : public ItemProcessor<const View::Trait> {
public:
    SourceTraitMergeCopyRemove(const View::Traits& diffTraits, Construction::UnitFactory& factory,
                               Construction::Traits& resultTraits)
        : DiffTraits(diffTraits), Factory(factory), ResultTraits(resultTraits) {}

    bool Process(const View::Trait& trait) override {
        DestinationTraitProcessor destination(trait.GetUnit(), Factory);
        DiffTraits.Find(trait.GetName(), destination);
        if (!destination.Found)
            ResultTraits.Add(
                Factory.CreateTrait(trait.GetName(), CopyUnit(trait.GetUnit(), Factory)));
        else if (!destination.Removed && destination.Result)
            ResultTraits.Add(Factory.CreateTrait(trait.GetName(), std::move(destination.Result)));
        return false;
    }

private:
    const View::Traits& DiffTraits;
    Construction::UnitFactory& Factory;
    Construction::Traits& ResultTraits;
};

// Adds the traits that addition records and added traits of the diff bring.
class AddedTraitsCollector final : public ItemProcessor<const View::Trait> {
public:
    AddedTraitsCollector(Construction::UnitFactory& factory, Construction::Traits& resultTraits)
        : Factory(factory), ResultTraits(resultTraits) {}

    bool Process(const View::Trait& trait) override {
        try {
            Collect(trait);
        } catch (const Common::Error& cause) {
            Common::Error error = MakeError(COMMON_LINE_TAG);
            error.SetSubError(cause);
            ThrowModuleError(error);
        }
        return false;
    }

private:
    void Collect(const View::Trait& trait) {
        const View::Unit& unit = trait.GetUnit();
        if (HasTrait(unit, DiffMarker::FullDiff)) {
            Detail::UnitValueCastVisitor<const View::CompositeValue, View::NullVisitor> cast;
            unit.Accept(cast);
            if (!cast.Result)
                Detail::ThrowStructureMismatch();
            if (PropertyHasTrait(*cast.Result, DiffMarker::PreviousValue, DiffMarker::Added)) {
                auto take = MakeProcessor<const View::Property>([&](const View::Property& p) {
                    ResultTraits.Add(
                        Factory.CreateTrait(trait.GetName(), CopyUnit(p.GetUnit(), Factory)));
                    return true;
                });
                // A missing "NewValue" raises the property lookup's own error.
                if (!cast.Result->Find(DiffMarker::NewValue, take))
                    GetViewProperty(*cast.Result, DiffMarker::NewValue);
            }
        } else if (HasTrait(unit, DiffMarker::Added)) {
            Construction::UnitPtr copy = CopyUnit(unit, Factory);
            RemoveTrait(*copy, DiffMarker::Added);
            ResultTraits.Add(Factory.CreateTrait(trait.GetName(), std::move(copy)));
        }
    }

    Construction::UnitFactory& Factory;
    Construction::Traits& ResultTraits;
};

}  // namespace

void MergeTraits(const View::Unit& object, const View::Unit& diff, Construction::Unit& result,
                 Construction::UnitFactory& factory, bool withDiffTraits) {
    Construction::Traits& resultTraits = result.GetTraits();
    SourceTraitMergeCopyRemove sources(diff.GetTraits(), factory, resultTraits);
    object.GetTraits().ForEach(sources);
    if (withDiffTraits) {
        AddedTraitsCollector additions(factory, resultTraits);
        diff.GetTraits().ForEach(additions);
    }
}

}  // namespace Por::Util
