#pragma once
// Three tools over units. Overlay: a unit streamed over an existing one through a continuing
// accumulator, merging its contents in. Map lookups: a name looked up in a map unit, which is
// either a composite (the property of that name) or an array of {first: key String, second:
// value} composites as the serializer writes maps. Data accessors: cursors that step from unit
// to named child through those lookups without failing on a missing step, and fail only when
// the unit is finally asked for, naming the first missing step. Accessors borrow the units they
// point at (the const one may share the root's ownership); one thread at a time.
#include "por/unit/unit_factory.h"

#include <memory>

namespace Por::Util {

// ---- overlay ----------------------------------------------------------------------------------

// Streams the overlay into the base (taken over) by the rules of the continuing accumulator:
// existing properties are entered, scalars assigned, array elements overwritten in order then
// appended, Nil replaced, traits added. Answers the base.
Construction::UnitPtr OverlayUnit(Construction::UnitPtr&& base, const View::Unit& overlay,
                                  Construction::UnitFactory& factory);
// OverlayUnit over a deep copy of the base; the base itself is not changed.
Construction::UnitPtr CopyAndOverlayUnit(const View::Unit& base, const View::Unit& overlay,
                                         Construction::UnitFactory& factory);

// ---- map lookups ------------------------------------------------------------------------------

// The unit of the composite's property of that name, or of the "second" of the first array
// element whose "first" (read as a String; another kind reads as "") equals the name byte for
// byte; that element without "second" ends the search with null. Null for a null unit and for
// any other kind. Raises nothing.
const View::Unit* FindProperty(const View::Unit* map, const Title& name);
Construction::Unit* FindChild(Construction::Unit* map, const Title& name);

// ---- accessors --------------------------------------------------------------------------------

class ConstDataAccessor {
public:
    // At the unit (null allowed); the root's owner, when given, is shared by every step.
    explicit ConstDataAccessor(const View::Unit* unit);
    explicit ConstDataAccessor(std::shared_ptr<const View::Unit> root);

    // The accessor at the named child (FindProperty); on a missing step a null accessor carrying
    // the name of the first step that failed.
    ConstDataAccessor GetProperty(const Title& name) const;
    bool IsValid() const { return Unit != nullptr; }
    // Raises 0xFA0020 "POR: Element '{0}' cannot be found." naming the first missing step.
    void EnsureUnitIsValid() const;
    const View::Unit& GetUnit() const;
    // Takes over the other's owner, unit and name.
    void Assign(ConstDataAccessor&& other);

private:
    ConstDataAccessor(std::shared_ptr<const View::Unit> owner, const View::Unit* unit,
                      Title missing);

    std::shared_ptr<const View::Unit> Owner;
    const View::Unit* Unit = nullptr;
    Title Missing;
};

class DataAccessor {
public:
    explicit DataAccessor(Construction::Unit* unit)
        : Unit(unit) {}

    // The accessor at the child FindChild finds; a null accessor stays null.
    DataAccessor GetChild(const Title& name) const { return DataAccessor(FindChild(Unit, name)); }
    bool IsValid() const { return Unit != nullptr; }
    // Raises 0xFA0016 "POR: The array element cannot be found.".
    void EnsureUnitIsValid() const;
    Construction::Unit& GetUnit() const;

private:
    Construction::Unit* Unit;
};

}  // namespace Por::Util
