/*
 * Implements the mutable handle: a path plus two shared cells, Cell for const reading and Mutable
 * for editing, which hold the same root. Child handles share the cells and only extend the path,
 * so a root replaced through SetRoot is seen by all of them, while Detach gives a handle cells of
 * its own. Value setters build a unit and pass it to PutUnit, which replaces the root or places
 * the unit at the path. Traits and array iterators resolve the path again on each access.
 */
#include "por/unit/mutable_unit.h"

#include "common/error_text.h"
#include "common/string.h"
#include "por/unit/array_operations.h"
#include "por/unit/in_memory_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_blob.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_path.h"
#include "por/utilities/unit_path_edit.h"
#include "por/utilities/unit_walk.h"

namespace Por {

namespace {

// The outer pointer is what handles share, the inner one is the root. Writing through the outer
// pointer changes the root for each handle on the cell, even from empty to filled.
Detail::ConstCell NewConstCell(std::shared_ptr<const View::Unit> root = nullptr) {
    return std::make_shared<std::shared_ptr<const View::Unit>>(std::move(root));
}

Detail::MutableCell NewMutableCell(std::shared_ptr<Construction::Unit> root = nullptr) {
    return std::make_shared<std::shared_ptr<Construction::Unit>>(std::move(root));
}

// Null can mean an empty cell as well as a path that finds nothing; callers that report the two
// differently test the cell first. The result is borrowed from the tree in the cell.
Construction::Unit* FindMutableIn(const Detail::MutableCell& cell, const Common::String& path) {
    if (!*cell)
        return nullptr;
    if (path.empty())
        return cell->get();
    return Util::FindConstructionUnitAtPath(path, cell->get());
}

std::shared_ptr<Construction::Unit> Share(Construction::UnitPtr&& unit) {
    return std::shared_ptr<Construction::Unit>(std::move(unit));
}

}  // namespace

Unit::Unit() : Unit(GetDefaultUnitFactory()) {}

// An empty handle still gets real cells, so that child handles made from it see a root that is set
// later.
Unit::Unit(Construction::UnitFactory* factory)
    : ConstUnit(NewConstCell(), Common::String(), factory), Mutable(NewMutableCell()) {}

// The base is initialised before the member, so the const cell copies the pointer and only then
// may the mutable cell take it by move.
Unit::Unit(std::shared_ptr<Construction::Unit> unit)
    : ConstUnit(NewConstCell(unit), Common::String(), GetDefaultUnitFactory()),
      Mutable(NewMutableCell(std::move(unit))) {}

Unit::Unit(Construction::UnitPtr&& unit) : Unit(Share(std::move(unit))) {}

Unit::Unit(NilUnitTag) : Unit(Share(GetDefaultUnitFactory()->CreateNil())) {}
Unit::Unit(ArrayUnitTag) : Unit(Share(GetDefaultUnitFactory()->CreateArray())) {}
Unit::Unit(CompositeUnitTag) : Unit(Share(GetDefaultUnitFactory()->CreateComposite())) {}

Unit::Unit(const View::Unit& unit) : Unit(Share(Util::CopyUnit(unit, *GetDefaultUnitFactory()))) {}

// An empty source gives an empty handle that still uses the source's factory.
Unit::Unit(const ConstUnit& unit) : Unit(unit.GetFactory()) {
    Construction::UnitPtr copy = unit.CopyUnit();
    if (copy)
        SetRoot(Share(std::move(copy)));
}

Unit::Unit(const ArrayIterator& element) : Unit() {
    if (!element.IsValid())
        return;
    Construction::Unit& unit = element.GetElement();
    // The aliasing pointer points at the element but owns the whole root. The element becomes this
    // handle's root: edits inside it reach the array's tree, while replacing the root here leaves
    // the array as it was.
    Detach(std::shared_ptr<Construction::Unit>(*element.Mutable, &unit));
}

Construction::Unit* Unit::FindMutable() const { return FindMutableIn(Mutable, Path); }

// Writes into the existing cells, so handles sharing them follow. Both cells must change together,
// or reads and edits would see different trees.
void Unit::SetRoot(std::shared_ptr<Construction::Unit> root) {
    *Cell = root;
    *Mutable = std::move(root);
}

// Other handles on the old cells keep the old tree. The path is cleared because the new root is
// itself the unit meant.
void Unit::Detach(std::shared_ptr<Construction::Unit> root) {
    Cell = NewConstCell(root);
    Mutable = NewMutableCell(std::move(root));
    Path.clear();
}

std::shared_ptr<Construction::Unit> Unit::ShareUnit() const {
    if (!IsValid())
        return nullptr;
    Construction::Unit* unit = FindMutable();
    if (!unit)
        Common::ThrowError(Detail::UnitMissingPropertyAccess(Path));
    // Points at the inner unit but shares ownership of the root, so the result stays alive even if
    // the cell gets another root.
    return std::shared_ptr<Construction::Unit>(*Mutable, unit);
}

Construction::ArrayValue& Unit::GetArrayValue() const {
    Construction::Unit* unit = FindMutable();
    if (!unit)
        Common::ThrowError(Detail::UnitMissingPropertyAccess(Path));
    if (!Util::IsArray(*unit))
        Common::ThrowError(Detail::UnitArrayExpected(Path));
    return *GetConstructionArrayValue(*unit);
}

Unit Unit::FirstLeaf() const {
    const View::Unit* unit = Find();
    if (!unit)
        Common::ThrowError(Detail::MissingUnitAccess(Path));
    Common::String relative;
    // SearchUnit leaves its answer in relative, counted from this unit; if that stays empty,
    // ChildByPath returns this same handle.
    Util::SearchUnit(*unit, relative);
    return ChildByPath(relative);
}

// The tree is not read here, so the handle may name a property that does not exist yet.
Unit Unit::GetProperty(const Title& name) const {
    return Unit(Cell, Mutable, Util::AppendPropertyToPath(Path, name), Factory);
}

Unit Unit::Child(const char* text) const {
    // Only a leading '.' or '^' marks a path: ".a.b" is appended as it stands, while "a.b" becomes
    // a single property name. Null text counts as an empty name.
    if (text && (text[0] == '.' || text[0] == '^'))
        return ChildByPath(Common::FromUtf8(text));
    return GetProperty(Title(std::string(text ? text : "")));
}

// With Path ".a", both "b" and ".b" give ".a.b", and "^t" gives ".a^t".
Unit Unit::ChildByPath(const Common::String& relative) const {
    if (relative.empty())
        return *this;
    if (relative[0] == u'.' || relative[0] == u'^')
        return Unit(Cell, Mutable, Path + relative, Factory);
    return Unit(Cell, Mutable, Path + u"." + relative, Factory);
}

Unit::ArrayIterator Unit::GetArrayIterator(uint32_t index) const {
    return ArrayIterator(*this, index);
}

Trait Unit::GetTrait(const Title& name) const { return Trait(*this, name); }

// Null removes what the handle names. At the root the unit is moved from; below it the unit is
// passed by reference and stays with the caller.
void Unit::PutUnit(Construction::UnitPtr& unit) {
    if (Path.empty()) {
        SetRoot(Share(std::move(unit)));
        return;
    }
    if (!unit) {
        RemoveHere();
        return;
    }
    // The returned root goes into both cells, so handles sharing them follow even when it is a
    // different unit.
    SetRoot(Util::PutUnitInLocationEx(*Mutable, *unit, Path, *Factory));
}

void Unit::SetString(const char* utf8, size_t count) {
    Common::String text;
    // With a zero count the pointer is not touched, so it may be null. Otherwise the count sets
    // the length and no terminator is needed.
    if (count != 0)
        text = Common::FromUtf8(std::string(utf8, count));
    Construction::UnitPtr unit = Construction::InMemoryUnitFactory::Instance().CreateString(text);
    PutUnit(unit);
}

void Unit::SetError(const void* bytes, size_t count) {
    Common::Error error;
    // Zero bytes store a default-constructed error instead of being deserialized.
    if (count != 0)
        error = Common::DeserializeStoredError(bytes, static_cast<uint32_t>(count));
    Construction::UnitPtr unit = Construction::InMemoryUnitFactory::Instance().CreateError(error);
    PutUnit(unit);
}

void Unit::SetBlob(const uint8_t* bytes, size_t count) {
    Blob blob(bytes, bytes + count);
    Construction::UnitPtr unit = Construction::InMemoryUnitFactory::Instance().CreateBlob(blob);
    PutUnit(unit);
}

// Decodes the bytes into a unit tree and puts that in place, whereas SetBlob stores the bytes
// themselves as one value.
void Unit::LoadBlob(const std::vector<uint8_t>& blob) {
    Construction::UnitPtr unit = Util::UnitFromBlob(blob, *Factory);
    PutUnit(unit);
}

void Unit::LoadBlob(const uint8_t* bytes, size_t count) {
    Construction::UnitPtr unit = Util::UnitFromBlobBytes(bytes, count, *Factory);
    PutUnit(unit);
}

// At the root the shared cells are emptied in place, so the other handles on them become empty
// too. Below the root, a path that does not resolve is left alone.
void Unit::RemoveHere() {
    if (Path.empty()) {
        *Cell = nullptr;
        *Mutable = nullptr;
        return;
    }
    if (Construction::Unit* root = Mutable->get(); root && FindMutable())
        Util::RemoveAtPath(root, Path);
}

void Unit::Remove() { RemoveHere(); }

void Unit::Assign(const Unit& source) {
    if (!source.IsValid()) {
        RemoveHere();
        return;
    }
    if (Path.empty()) {
        // Shares the source's tree: both handles edit the same units from now on.
        Cell = source.Cell;
        Mutable = source.Mutable;
        // The path may lead inside the source's tree, in which case the next write edits there and
        // does not replace the root.
        Path = source.Path;
        return;
    }
    // Copied in full before PutUnit edits anything, so the source may lie in the same tree.
    Construction::UnitPtr copy = Util::CopyUnit(*source.ConstUnit::ShareUnit(), *Factory);
    PutUnit(copy);
}

// A const source is copied even at the root, since sharing its tree would let this handle edit it.
// The local pointer keeps the source alive until the copy is done.
void Unit::Assign(const ConstUnit& source) {
    std::shared_ptr<const View::Unit> unit = source.ShareUnit();
    if (!unit) {
        RemoveHere();
        return;
    }
    Construction::UnitPtr copy = Util::CopyUnit(*unit, *Factory);
    PutUnit(copy);
}

void Unit::Assign(const View::Unit& source) {
    Construction::UnitPtr copy = Util::CopyUnit(source, *Factory);
    PutUnit(copy);
}

Unit Unit::CopyFrom(const View::Unit& unit) {
    // The copy is finished before the old cells are let go, so the unit may belong to this
    // handle's own tree.
    Detach(Share(Util::CopyUnit(unit, *Factory)));
    return *this;
}

Unit Unit::Reset(const View::Unit* unit) {
    if (unit)
        return CopyFrom(*unit);
    Detach(nullptr);
    return *this;
}

Unit Unit::Reset(const Unit& source) {
    // Held here so that the source outlives the copy, even when it is this very handle.
    std::shared_ptr<const View::Unit> unit = source.ConstUnit::ShareUnit();
    return Reset(unit.get());
}

// The factories are not exchanged: each handle goes on creating units with its own.
void Unit::Swap(Unit& other) {
    std::swap(Cell, other.Cell);
    std::swap(Mutable, other.Mutable);
    std::swap(Path, other.Path);
}

void Unit::ApplyConstraint(Detail::ValueConstraint* constraint) {
    if (!constraint)
        Common::ThrowError(Detail::MatchTraitPatternNullPointer());
    constraint->Apply(*this);
}

void Unit::ApplySourceTraits(const ConstUnit& source) {
    // The target is checked first, so an invalid one raises even when the source is empty. An
    // empty source changes nothing.
    if (!IsValid())
        Common::ThrowError(Detail::MissingUnitAccess(Path));
    std::shared_ptr<const View::Unit> unit = source.ShareUnit();
    if (unit)
        Util::CopyTraits(*unit, *ShareUnit(), *Factory);
}

void Unit::ApplyMissingSourceTraits(const ConstUnit& source) {
    if (!IsValid())
        Common::ThrowError(Detail::MissingUnitAccess(Path));
    std::shared_ptr<const View::Unit> unit = source.ShareUnit();
    if (unit)
        Util::CopyMissingTraits(*unit, *ShareUnit(), *Factory);
}

// --- ArrayIterator ----------------------------------------------------------------------------

Construction::Unit& Unit::ArrayIterator::GetElement() const {
    // An empty holder, an unresolved path and a missing element each raise their own error.
    if (!*Mutable)
        Common::ThrowError(Detail::EmptyUnitHolder(Path));
    Construction::Unit* unit = FindMutableIn(Mutable, Path);
    if (!unit)
        Common::ThrowError(Detail::MissingUnitAccess(Path));
    Construction::Unit* element = GetConstructionArrayElement(*unit, Index);
    if (!element)
        Common::ThrowError(Detail::ArrayUnitIndexAccess(Path, Index));
    return *element;
}

// --- Trait ------------------------------------------------------------------------------------

Construction::Unit& Trait::GetOwnerUnit() const {
    if (!*Mutable)
        Common::ThrowError(Detail::EmptyUnitTraitAccess(Name, Path));
    Construction::Unit* owner = FindMutableIn(Mutable, Path);
    if (!owner)
        Common::ThrowError(Detail::UnitMissingTraitAccess(Name, Path));
    return *owner;
}

void Trait::AssignText(const char* text) {
    Construction::Unit& owner = GetOwnerUnit();
    // Null text is stored as an empty string.
    Construction::UnitPtr value = Factory->CreateString(Common::FromUtf8(text ? text : ""));
    Util::AddTrait(owner, Name, std::move(value), *Factory);
}

void Trait::AssignUnit(const Unit& unit) {
    std::shared_ptr<const View::Unit> value = unit.ConstUnit::ShareUnit();
    // An empty source returns before the owner is resolved, so it neither changes the trait nor
    // raises for a missing owner.
    if (!value)
        return;
    Construction::Unit& owner = GetOwnerUnit();
    Util::AddTrait(owner, Name, Util::CopyUnit(*value, *Factory), *Factory);
}

void Trait::Remove() { Util::RemoveTrait(GetOwnerUnit(), Name); }

uint32_t Trait::RemoveRecursively() { return Util::RemoveTraitRecursively(GetOwnerUnit(), Name); }

}  // namespace Por
