#pragma once
// Two selective walks over unit trees. The composite walk visits only the composite skeleton of
// a unit: every property of every nested composite, each property's unit handed whole to a
// CompositeWalker (arrays are not entered); FilteringCompositeWalker cuts subtrees out by a
// UnitFilter, and CompositeWalker2UnitWalker turns the visit into UnitWalker events.
// FilteringWalker sits between a unit walk and its target and lets a filter walker replace the
// value of a unit by Nil, dropping the rest of that unit. Walkers and filters are borrowed unless
// said otherwise; each object serves one walk at a time on one thread.
#include "por/unit/switching_unit_walker.h"
#include "por/utilities/unit_path.h"
#include "por/utilities/unit_walk.h"

#include <cstdint>
#include <memory>

namespace Por::Util {

// Receives a composite walk: BeginUnit(unit), then for a composite its properties as
// BeginProperty(name) followed by the property's BeginUnit ... EndUnit, then EndUnit. The unit
// and the name stay valid until the matching EndUnit.
class CompositeWalker : public Common::NonCopyable {
public:
    virtual ~CompositeWalker() = default;
    virtual void BeginUnit(const View::Unit& unit) = 0;
    virtual void BeginProperty(const Title& name) = 0;
    virtual void EndUnit() = 0;
};

// Answers true to keep a unit and its subtree.
class UnitFilter : public Common::NonCopyable {
public:
    virtual ~UnitFilter() = default;
    virtual bool Filter(const View::Unit& unit) = 0;
};

// Keeps the units that carry no trait of the name (the name is copied).
class FilterUnitByTraitName : public UnitFilter {
public:
    explicit FilterUnitByTraitName(const Title& traitName) : TraitName(traitName) {}
    bool Filter(const View::Unit& unit) override;

private:
    Title TraitName;
};

// Runs the composite walk of the unit into the walker: the root, then its properties in name
// order, recursively into composite property values. A unit that is not a composite raises the
// type mismatch (expected kind 16) after the walker has seen its BeginUnit.
void ProcessCompositeProperties(const View::Unit& unit, CompositeWalker& walker);

// Turns a composite walk into a valid unit event stream: each unit's value without contents (a
// scalar event, or a bare BeginArray / BeginComposite), then its traits in full, then its
// properties as they come.
class CompositeWalker2UnitWalker : public CompositeWalker {
public:
    explicit CompositeWalker2UnitWalker(UnitWalker& target) : Target(target) {}
    void BeginUnit(const View::Unit& unit) override;
    void BeginProperty(const Title& name) override;
    void EndUnit() override;

private:
    UnitWalker& Target;
};

// Forwards a composite walk, leaving out every unit the filter rejects together with its
// property name and everything below it, its own EndUnit included.
class FilteringCompositeWalker : public CompositeWalker {
public:
    FilteringCompositeWalker(UnitFilter& filter, CompositeWalker& target)
        : Filter(filter), Target(target) {}
    void BeginUnit(const View::Unit& unit) override;
    void BeginProperty(const Title& name) override;
    void EndUnit() override;

private:
    UnitFilter& Filter;
    CompositeWalker& Target;
    // The name of the property whose unit comes next; forwarded only when that unit is kept.
    const Title* PendingName = nullptr;
    // Open units inside a rejected one, the rejected one included; 0 while forwarding.
    uint32_t SkipDepth = 0;
};

// What a filter calls to have the unit it is looking at replaced by Nil.
class FilterActivator {
public:
    virtual ~FilterActivator() = default;
    virtual void Activate() = 0;
};

// Makes the filter walker of a FilteringWalker, bound to that walker's activator.
class WalkingFilterFactory : public Common::NonCopyable {
public:
    virtual ~WalkingFilterFactory() = default;
    virtual std::unique_ptr<UnitWalker> CreateFilter(FilterActivator& activator) = 0;
};

// Base of filter walkers: ignores every event; concrete filters override the events they look
// at and call ReplaceByNil from one of them (normally a value event).
class BaseValueFilter : public NullUnitWalker {
public:
    explicit BaseValueFilter(FilterActivator& activator) : Activator(activator) {}
    void ReplaceByNil() { Activator.Activate(); }

private:
    FilterActivator& Activator;
};

// Passes every event first to the filter (made by the factory, owned), then to the target. When
// the filter activates, both receive Nil and then nothing more of the current unit until its
// EndUnit, which both receive: the target sees BeginUnit, Nil, EndUnit for that unit, without
// its value's contents and its traits. The event the filter was handling does not reach the
// target.
class FilteringWalker : public UnitWalkerDelegate, public FilterActivator {
public:
    FilteringWalker(UnitWalker& target, WalkingFilterFactory& factory);
    ~FilteringWalker() override;

    void BeginUnit() override;
    void EndUnit() override;
    void Activate() override;

private:
    // Open units inside a suppressed unit, the suppressed one included; 0 outside.
    uint32_t ActiveDepth = 0;
    // Where both routes point while a unit is suppressed.
    NullUnitWalker Sink;
    UnitWalker& TargetWalker;
    SwitchingUnitWalker ToTarget;
    std::unique_ptr<UnitWalker> Filter;
    SwitchingUnitWalker ToFilter;
    // Feeds the filter's route first and the target's second; the delegate target.
    DualUnitWalker Both;
};

}  // namespace Por::Util
