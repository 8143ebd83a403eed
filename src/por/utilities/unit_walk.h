#pragma once
// The walk driver turns a unit tree into UnitWalker events, with a guide choosing at every unit
// whether and in which order its value and its traits are reported; and three searches over unit
// trees: a breadth-first visit, a breadth-first search for the property path of the first match,
// and a descent along first properties. Everything runs on the caller's stack and keeps no
// state; the tree must stay unchanged during the call. Walkers and processors are borrowed.
#include "por/unit/unit_walker.h"

namespace Por::Util {

// The two ways out of one unit; a guide takes them in the order it wants.
class TraitValueCrossroad : public Common::NonCopyable {
public:
    virtual ~TraitValueCrossroad() = default;
    // Reports the value; an array's elements or a composite's properties only when recursive.
    virtual void WalkValue(bool recursive) = 0;
    // Reports every trait in full.
    virtual void WalkTraits() = 0;
};

// Called once for every unit the walk enters (trait units, elements and properties included).
class TraitValueGuide : public Common::NonCopyable {
public:
    virtual ~TraitValueGuide() = default;
    virtual void Direct(TraitValueCrossroad& crossroad) = 0;
};

// Value with everything below it, then traits: the order of the stored blob format.
class WalkValueFirstGuide final : public TraitValueGuide {
public:
    void Direct(TraitValueCrossroad& crossroad) override;
};

// The top unit's value without the contents of its array or composite, then its traits; every
// later unit goes to the inner guide. Good for one top-level unit.
class WalkNotRecursiveWithTraitsGuide final : public TraitValueGuide {
public:
    explicit WalkNotRecursiveWithTraitsGuide(TraitValueGuide& inner) : Inner(inner) {}
    void Direct(TraitValueCrossroad& crossroad) override;

private:
    bool First = true;
    TraitValueGuide& Inner;
};

// BeginUnit, what the guide directs, EndUnit.
void WalkUnit(const View::Unit& unit, TraitValueGuide& guide, UnitWalker& walker);
// The same without BeginUnit and EndUnit, for callers that emit those themselves.
void WalkUnitContent(const View::Unit& unit, TraitValueGuide& guide, UnitWalker& walker);

// Forwards every event to the target unchanged; the base of walkers that intercept some events.
class UnitWalkerDelegate : public UnitWalker {
public:
    explicit UnitWalkerDelegate(UnitWalker& target) : Target(&target) {}

    void BeginUnit() override { Target->BeginUnit(); }
    void EndUnit() override { Target->EndUnit(); }
    void BeginProperty(const Title& name) override { Target->BeginProperty(name); }
    void BeginTrait(const Title& name) override { Target->BeginTrait(name); }
    void Nil() override { Target->Nil(); }
    void Bool(bool value) override { Target->Bool(value); }
    void UInt8(uint8_t value) override { Target->UInt8(value); }
    void Int8(int8_t value) override { Target->Int8(value); }
    void UInt16(uint16_t value) override { Target->UInt16(value); }
    void Int16(int16_t value) override { Target->Int16(value); }
    void UInt32(uint32_t value) override { Target->UInt32(value); }
    void Int32(int32_t value) override { Target->Int32(value); }
    void UInt64(uint64_t value) override { Target->UInt64(value); }
    void Int64(int64_t value) override { Target->Int64(value); }
    void Double(double value) override { Target->Double(value); }
    void Blob(const Por::Blob& value) override { Target->Blob(value); }
    void Guid(const Common::Guid& value) override { Target->Guid(value); }
    void String(const Common::String& value) override { Target->String(value); }
    void Error(const Common::Error& value) override { Target->Error(value); }
    void BeginArray() override { Target->BeginArray(); }
    void BeginComposite() override { Target->BeginComposite(); }

protected:
    UnitWalker* Target;
};

// Appends to the path "." and the first property's escaped name, level after level, until a
// unit without properties (any non-composite, or an empty composite).
void SearchUnit(const View::Unit& unit, Common::String& path);

}  // namespace Por::Util

namespace Por {

// Hands the root, then the units one level below it, and so on (array elements and property
// values; traits are never entered), each level in depth-first order, until the processor
// answers true. Answers true when the processor stopped the visit.
bool VisitUnitsBreadthFirst(const View::Unit& unit, ItemProcessor<const View::Unit>& processor);

// The same visit; answers the path of the unit the processor stopped at: ".name" per property
// (names escaped as path tokens) and ".index" per array element. Empty when the match is the
// root or nothing matched (the processor's own state tells which).
Common::String FindPathBreadthFirst(const View::Unit& unit,
                                    ItemProcessor<const View::Unit>& processor);

}  // namespace Por
