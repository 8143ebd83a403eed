/*
 * Walks nested composites depth first as begin and end calls, and adapts or filters that stream on
 * its way to another walker. The filters keep a depth counter to find the end of a dropped
 * subtree, so each BeginUnit needs its matching EndUnit.
 */
#include "por/unit/composite_walk.h"

#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/value_kind.h"

namespace Por::Util {

namespace {

// Walks the properties of one composite into the walker, recursing into composite values.
class CompositeDriver final : public ItemProcessor<const View::Property>,
                              public View::CompositeVisitor {
public:
    using View::CompositeVisitor::Visit;

    explicit CompositeDriver(CompositeWalker& walker) : Walker(walker) {}

    void Visit(const View::CompositeValue& value) override { value.ForEach(*this); }

    // For {a: 1, b: {c: 2}} the walker gets a with its unit begun and ended, then b begun, c begun
    // and ended, and b ended. Arrays are reported but their elements are not entered. Answering
    // false keeps the iteration going.
    bool Process(const View::Property& property) override {
        const View::Unit& unit = property.GetUnit();
        Walker.BeginProperty(property.GetName());
        Walker.BeginUnit(unit);
        if (GetValueTypeIndex(unit) == KindComposite)
            unit.Accept(*this);
        Walker.EndUnit();
        return false;
    }

private:
    CompositeWalker& Walker;
};

}  // namespace

bool FilterUnitByTraitName::Filter(const View::Unit& unit) { return !HasTrait(unit, TraitName); }

void ProcessCompositeProperties(const View::Unit& unit, CompositeWalker& walker) {
    CompositeDriver driver(walker);
    walker.BeginUnit(unit);
    unit.Accept(driver);
    walker.EndUnit();
}

void CompositeWalker2UnitWalker::BeginUnit(const View::Unit& unit) {
    Target.BeginUnit();
    WalkValueFirstGuide inner;
    WalkNotRecursiveWithTraitsGuide guide(inner);
    // The target's unit stays open after this, so that the properties reported next fall inside it
    // until EndUnit.
    WalkUnitContent(unit, guide, Target);
}

void CompositeWalker2UnitWalker::BeginProperty(const Title& name) { Target.BeginProperty(name); }

void CompositeWalker2UnitWalker::EndUnit() { Target.EndUnit(); }

void FilteringCompositeWalker::BeginProperty(const Title& name) {
    // The name is held back until the filter has judged the unit, so a dropped property leaves no
    // name behind. Only its address is kept, so it must live until the next BeginUnit.
    if (SkipDepth == 0)
        PendingName = &name;
}

void FilteringCompositeWalker::BeginUnit(const View::Unit& unit) {
    if (SkipDepth != 0) {
        ++SkipDepth;
        return;
    }
    const Title* name = PendingName;
    PendingName = nullptr;
    if (!Filter.Filter(unit)) {
        // Counts the open units of the dropped subtree: 1 here, 2 inside a child, back to 0 at the
        // EndUnit of the rejected unit, which is itself swallowed.
        SkipDepth = 1;
        return;
    }
    if (name)
        Target.BeginProperty(*name);
    Target.BeginUnit(unit);
}

void FilteringCompositeWalker::EndUnit() {
    if (SkipDepth == 0)
        Target.EndUnit();
    else
        --SkipDepth;
}

// The factory receives this object half built, so CreateFilter may keep the reference but must not
// call back through it. Filter has to be initialized before ToFilter, which reads it.
FilteringWalker::FilteringWalker(UnitWalker& target, WalkingFilterFactory& factory)
    : UnitWalkerDelegate(target),
      TargetWalker(target),
      ToTarget(target),
      Filter(factory.CreateFilter(*this)),
      // A factory that makes no filter leaves the target's stream untouched.
      ToFilter(Filter ? *Filter : static_cast<UnitWalker&>(Sink)),
      Both(ToFilter, ToTarget) {
    Target = &Both;
}

FilteringWalker::~FilteringWalker() = default;

void FilteringWalker::BeginUnit() {
    if (ActiveDepth != 0)
        ++ActiveDepth;
    UnitWalkerDelegate::BeginUnit();
}

void FilteringWalker::EndUnit() {
    // Both targets are reconnected before the call below, so they receive the EndUnit that matches
    // the BeginUnit they saw before Activate.
    if (ActiveDepth != 0 && --ActiveDepth == 0) {
        ToTarget.SetTarget(TargetWalker);
        ToFilter.SetTarget(Filter ? *Filter : static_cast<UnitWalker&>(Sink));
    }
    UnitWalkerDelegate::EndUnit();
}

void FilteringWalker::Activate() {
    ActiveDepth = 1;
    // Nil must go out before the switch to Sink, or the unit already begun would reach the target
    // without this value. The depth of 1 stands for that open unit.
    UnitWalkerDelegate::Nil();
    ToTarget.SetTarget(Sink);
    ToFilter.SetTarget(Sink);
}

}  // namespace Por::Util
