#pragma once
// Por::Unit is the handle through which units are built and edited in place: a ConstUnit (every
// read works unchanged) that also holds the root as a modifiable unit in a second shared cell.
// Both cells always hold the same root; copies share both, so a root put or removed through one
// handle is seen by every sharer, while CopyFrom, Reset and the constructor from a ConstUnit
// give the handle new cells. Por::Trait and Por::Unit::ArrayIterator are the modifiable trait
// and element accessors. Not synchronised: handles sharing cells are used by one thread at a
// time; reference counts are atomic.
#include "por/unit/const_unit.h"

#include <cstddef>
#include <span>

namespace Por {

class Trait;

namespace Detail {

// A change that callers apply to a handle (typed composites, key makers...).
class ValueConstraint : public Common::NonCopyable {
public:
    virtual ~ValueConstraint() = default;
    virtual void Apply(Unit& unit) = 0;
};

}  // namespace Detail

// Tags of the constructors that start from a new Nil, Array or Composite unit.
struct NilUnitTag {};
struct ArrayUnitTag {};
struct CompositeUnitTag {};
inline constexpr NilUnitTag NilUnit{};
inline constexpr ArrayUnitTag ArrayUnit{};
inline constexpr CompositeUnitTag CompositeUnit{};

class Unit : public ConstUnit {
public:
    class ArrayIterator;

    // Empty handles with the default factory, or with the given one.
    Unit();
    explicit Unit(Construction::UnitFactory* factory);
    // The unit shared with the caller, or taken over.
    explicit Unit(std::shared_ptr<Construction::Unit> unit);
    explicit Unit(Construction::UnitPtr&& unit);
    // A new Nil, empty Array or empty Composite root made by the default factory.
    explicit Unit(NilUnitTag);
    explicit Unit(ArrayUnitTag);
    explicit Unit(CompositeUnitTag);
    // A deep copy of the unit made with the default factory.
    explicit Unit(const View::Unit& unit);
    // A deep copy of what the const handle resolves to (its factory); empty when it does not.
    explicit Unit(const ConstUnit& unit);
    // The element at the iterator's index, shared with its array's root; empty beyond the end.
    explicit Unit(const ArrayIterator& element);

    Unit(const Unit&) = default;
    Unit(Unit&&) noexcept = default;
    Unit& operator=(const Unit&) = default;
    Unit& operator=(Unit&&) noexcept = default;

    // The modifiable unit at the path, keeping the root alive (not the sub-unit: removed or
    // replaced in its tree, the sub-unit goes while the root lives); empty when not valid;
    // UnitMissingPropertyAccess when only a trait step reaches it.
    std::shared_ptr<Construction::Unit> ShareUnit() const;
    // The modifiable array value; UnitMissingPropertyAccess or UnitArrayExpected.
    Construction::ArrayValue& GetArrayValue() const;
    // The first unit down the first properties that is not a composite with properties.
    Unit FirstLeaf() const;

    // Navigation; results share both cells and the factory.
    Unit GetProperty(const Title& name) const;
    Unit Child(const char* text) const;
    Unit Child(const std::string& text) const { return Child(text.c_str()); }
    Unit ChildByPath(const Common::String& relative) const;
    ArrayIterator GetArrayIterator(uint32_t index) const;
    Trait GetTrait(const Title& name) const;

    // Places the unit here: at the root it is taken over (the pointer is left empty) and every
    // sharer sees it; below the root a copy is placed, creating the root and the composites on
    // the way as needed, and the caller keeps the unit. A null unit below the root removes.
    void PutUnit(Construction::UnitPtr& unit);
    void SetString(const char* utf8, size_t count);
    void SetError(const void* bytes, size_t count);
    void SetError(std::span<const uint8_t> bytes) { SetError(bytes.data(), bytes.size()); }
    void SetBlob(const uint8_t* bytes, size_t count);
    void SetBlob(std::span<const uint8_t> bytes) { SetBlob(bytes.data(), bytes.size()); }
    void LoadBlob(const std::vector<uint8_t>& blob);
    void LoadBlob(const uint8_t* bytes, size_t count);

    // At the root a valid source is shared (no copy); below it a copy is put. A source that
    // does not resolve removes this unit.
    void Assign(const Unit& source);
    void Assign(const ConstUnit& source);
    void Assign(const View::Unit& source);

    // Applies the diff to this unit and puts the result here. A diff marked "PackedDiff" is
    // merged (Por::Merge; ApplyingDiffToEmptyUnit when this handle does not resolve); any
    // other diff is overlaid onto a copy of this unit, or copied when this handle does not
    // resolve. The handle changes only when the whole result is built.
    void ApplyDiff(const View::Unit& diff);
    // The same from a diff handle; nothing happens when it does not resolve. Answers a copy of
    // this handle.
    Unit ApplyDiff(const Unit& diff);
    // As ApplyDiff, but the diff's traits do not reach the result: a packed diff is merged with
    // Por::MergeHidingTraits, any other diff is read without traits at every level.
    void ApplyDiffHidingTraits(const View::Unit& diff);
    Unit ApplyDiffHidingTraits(const Unit& diff);

    // New cells holding a copy (CopyFrom), or nothing (Reset with null or an invalid source).
    Unit CopyFrom(const View::Unit& unit);
    Unit Reset(const View::Unit* unit);
    Unit Reset(const Unit& source);

    // Below the root: deletes the unit when present. At the root: empties every sharer.
    void Remove();
    // Exchanges roots and paths; each handle keeps its factory.
    void Swap(Unit& other);
    // Null raises MatchTraitPatternNullPointer.
    void ApplyConstraint(Detail::ValueConstraint* constraint);
    // Copies the source's traits onto this unit (MissingUnitAccess when this is not valid).
    void ApplySourceTraits(const ConstUnit& source);
    void ApplyMissingSourceTraits(const ConstUnit& source);

private:
    friend class Trait;

    void ApplyDiffUnit(const View::Unit& diff, bool withDiffTraits);

    Unit(Detail::ConstCell cell, Detail::MutableCell mutableCell, Common::String path,
         Construction::UnitFactory* factory)
        : ConstUnit(std::move(cell), std::move(path), factory), Mutable(std::move(mutableCell)) {}

    Construction::Unit* FindMutable() const;
    // Stores the root into both cells in place.
    void SetRoot(std::shared_ptr<Construction::Unit> root);
    // New cells holding the root.
    void Detach(std::shared_ptr<Construction::Unit> root);
    void RemoveHere();

    Detail::MutableCell Mutable;
};

class Unit::ArrayIterator : public ConstUnit::ArrayIterator {
public:
    // The modifiable element; errors as the const accessor's.
    Construction::Unit& GetElement() const;

private:
    friend class Unit;
    ArrayIterator(const Unit& array, uint32_t index)
        : ConstUnit::ArrayIterator(array.Cell, array.Factory, array.Path, index),
          Mutable(array.Mutable) {}

    Detail::MutableCell Mutable;
};

class Trait : public ConstTrait {
public:
    // The owner as a modifiable unit; errors as ConstTrait::GetOwnerUnit.
    Construction::Unit& GetOwnerUnit() const;
    // Adds a String trait of the name (null gives the empty text); adding does not replace.
    void AssignText(const char* text);
    void AssignText(const std::string& text) { AssignText(text.c_str()); }
    // Adds a copy of the unit as a trait of the name; nothing when it does not resolve.
    void AssignUnit(const Unit& unit);
    void Remove();
    // Also below the owner; answers how many were removed.
    uint32_t RemoveRecursively();

private:
    friend class Unit;
    Trait(const Unit& owner, const Title& name)
        : ConstTrait(owner.Cell, owner.Factory, owner.Path, name), Mutable(owner.Mutable) {}

    Detail::MutableCell Mutable;
};

}  // namespace Por
