#pragma once
// Changing a unit tree at a unit path: remove the property at a path, put a unit at a path
// (entering the composites that exist along it and creating the missing ones), and replace the
// unit or trait at a path by a copy of another unit. The unit put is always copied; nothing
// keeps a reference to it. A call that raises because of its path or of a non-composite along
// the path changes nothing and leaves an owning root with the caller. The tree needs exclusive
// access for the call.
#include "por/unit/unit_factory.h"

#include <memory>

namespace Por::Util {

// Deletes the property the path names from its parent composite; nothing when the path finds
// nothing. Tokens are read by the lenient lookup rules ('^' read like '.').
void RemoveAtPath(Construction::Unit* root, const Common::String& path);

// Puts a copy of the unit as the last property of the strict path (see WalkPath), replacing what
// was there; composites along the path are entered, missing ones (and Nil ones) created. The
// empty path overlays the unit onto the root. A null root starts a new composite. The root is
// taken over only once the path is accepted; a unit along the path that is neither a composite
// nor Nil raises the type mismatch (expected "composite"). Answers the new root.
Construction::UnitPtr PutUnitInLocation(Construction::UnitPtr&& root, const View::Unit& unit,
                                        const Common::String& path,
                                        Construction::UnitFactory& factory);

// The same on a shared root, changed in place: missing properties along the path become empty
// composites, and a present one that is not a composite raises 0xFA0001 "POR: An internal error
// has occurred." before anything changes. The empty path answers a new copy of the unit; a null
// root starts a new composite.
std::shared_ptr<Construction::Unit> PutUnitInLocationEx(std::shared_ptr<Construction::Unit> root,
                                                        const View::Unit& unit,
                                                        const Common::String& path,
                                                        Construction::UnitFactory& factory);

// Streams a copy of the unit into the root (taken over) along the path by the lenient token
// rules: a trait token always adds a new trait, a property token enters or opens a property.
// Removes nothing first. Answers the new root.
Construction::UnitPtr ConstructAtPath(const Common::String& path, Construction::UnitPtr&& root,
                                      const View::Unit& unit, Construction::UnitFactory& factory);

// Replaces the unit at the path by a copy of newUnit. A property token replaces the property of
// the parent; a trait token rebuilds the owner without the trait of that name equal to
// `current` (the unit now at the path), with the new trait added, and puts the rebuilt owner
// back the same way, up to the nearest property step. A path naming the root ("" or ".")
// answers a copy of newUnit. A missing parent raises 0xFA001B "POR: Branch '{0}' cannot be
// found." and leaves the root with the caller, unchanged.
Construction::UnitPtr CopyUnitToPath(const Common::String& path, Construction::UnitPtr&& root,
                                     const View::Unit& current, const View::Unit& newUnit,
                                     Construction::UnitFactory& factory);

}  // namespace Por::Util
