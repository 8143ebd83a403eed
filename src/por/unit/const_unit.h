#pragma once
// Por::ConstUnit is the read-only value handle of a unit: a shared root cell plus a unit path
// below the root, resolved on every access, so a handle follows changes made through any
// handle sharing the cell. Copies share the cell and never copy units. Companions: ConstTrait
// (one named trait of a handle), ConstUnit::ArrayIterator (one element of an array handle) and
// the property iteration. Failed accesses raise Common::Error (0xFA0001); the tests (IsValid,
// IsNil, HasChild...) never raise. Not synchronised: one thread per handle and tree at a time;
// reference counts are atomic, so copies may be released anywhere.
#include "por/unit/module_error.h"
#include "por/unit/unit_factory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Por {

class Unit;
class ConstTrait;

// The process-wide default unit factory, made on first use (also before main) and deleted at exit.
Construction::UnitFactory* GetDefaultUnitFactory();

namespace Detail {

// The deleter of a handle made over a unit it only borrows: the caller keeps the unit alive, so
// deleting does nothing. Holders that must outlive the caller recognise it and copy the unit.
struct BorrowedUnitDeleter {
    void operator()(const View::Unit*) const {}
};

// A root cell: shared by every handle copy; replacing the pointer inside changes the root that
// all of them see. An empty pointer is an empty handle.
using ConstCell = std::shared_ptr<std::shared_ptr<const View::Unit>>;
using MutableCell = std::shared_ptr<std::shared_ptr<Construction::Unit>>;

// The errors of the handles (code 0xFA0001 unless noted).
Common::Error ApplyingDiffToEmptyUnit();
Common::Error InvalidIteratorAccessAttempt();
Common::Error ArrayUnitIndexAccess(const Common::String& path, uint32_t index);
Common::Error UnitMissingPropertyAccess(const Common::String& path);
Common::Error UnitArrayExpected(const Common::String& path);
Common::Error MissingUnitAccess(const Common::String& path);
Common::Error EmptyUnitHolder(const Common::String& path);
Common::Error MatchTraitPatternNullPointer();
Common::Error EmptyUnitTraitAccess(const Title& name, const Common::String& path);
Common::Error UnitMissingTraitAccess(const Title& name, const Common::String& path);
Common::Error UnitCompositeExpected(const Common::String& path);

// The unit at the path below the root, or null; a lookup that raises (a trait step to a missing
// or repeated trait, an index out of range) counts as not found.
const View::Unit* FindInRoot(const std::shared_ptr<const View::Unit>& root,
                             const Common::String& path);

}  // namespace Detail

// 0xFA0018 "Failed to convert unit at '{0}'" with the path.
Common::Error MakeFailedToConvertError(const Common::String& path);

class ConstUnit {
public:
    class ArrayIterator;
    using PropertyItem = std::pair<Title, ConstUnit>;

    // An empty handle with the default factory, or with the given one.
    ConstUnit();
    explicit ConstUnit(Construction::UnitFactory* factory);
    // A new cell holding the unit (may be empty).
    explicit ConstUnit(std::shared_ptr<const View::Unit> unit);
    // A borrowed unit: the caller keeps it alive while the handle and its copies are used.
    explicit ConstUnit(const View::Unit& unit);

    ConstUnit(const ConstUnit&) = default;
    ConstUnit(ConstUnit&&) noexcept = default;
    ConstUnit& operator=(const ConstUnit&) = default;
    ConstUnit& operator=(ConstUnit&&) noexcept = default;
    virtual ~ConstUnit() = default;

    // The cell holds a unit and the path resolves.
    bool IsValid() const { return Find() != nullptr; }
    explicit operator bool() const { return IsValid(); }
    Construction::UnitFactory* GetFactory() const { return Factory; }
    const Common::String& GetPath() const { return Path; }

    // The resolved unit; UnitMissingPropertyAccess when nothing is found.
    const View::Unit& GetUnit() const;
    // The resolved unit sharing the root's ownership; empty when not valid. For a sub-unit the
    // pointer keeps the root alive, not the sub-unit: once the sub-unit is removed or replaced
    // in its tree (through any handle) the pointer dangles, though the root still lives.
    std::shared_ptr<const View::Unit> ShareUnit() const;
    // The kind 0..16 of the resolved unit; 17 when not valid.
    uint32_t GetValueType() const;
    bool IsNil() const;
    bool IsArray() const;
    bool IsComposite() const;
    bool HasProperties() const;
    bool HasTraits() const;

    // Navigation: new handles on the same cell and factory; nothing is resolved.
    ConstUnit GetProperty(const Title& name) const;
    // Text beginning with '.' or '^' is a relative path, any other text a property name.
    ConstUnit Child(const char* text) const;
    ConstUnit Child(const std::string& text) const { return Child(text.c_str()); }
    ConstUnit ChildByPath(const Common::String& relative) const;
    bool HasChild(const char* text) const;
    bool HasChild(const Title& name) const;
    bool HasChild(const Common::String& relative) const;

    ConstTrait GetTrait(const Title& name) const;

    // The element count; UnitMissingPropertyAccess or UnitArrayExpected.
    uint64_t GetArraySize() const;
    ArrayIterator GetArrayIterator(uint32_t index) const;

    // The properties of the composite as (name, handle) pairs: while IsValid, Get, then Next.
    Iterator<PropertyItem> IterateProperties() const;

    // A deep copy of the resolved unit; null when not valid.
    Construction::UnitPtr CopyUnit() const;
    Construction::UnitPtr CopyUnit(Construction::UnitFactory& factory) const;

    // Equal units by the unit order; two handles that do not resolve are equal.
    bool IsEqual(const ConstUnit& other) const;
    bool operator==(const ConstUnit& other) const { return IsEqual(other); }
    bool operator!=(const ConstUnit& other) const { return !IsEqual(other); }
    // This unit matches the pattern handle (MatchConstUnit).
    bool Matches(const ConstUnit& pattern) const;

    // Diffs; this handle is never changed and each result is a new handle. ApplyDiff: a copy
    // of this unit (this handle's factory; empty when it does not resolve) with the diff applied
    // as Unit::ApplyDiff does; just the copy when the diff does not resolve.
    Unit ApplyDiff(const ConstUnit& diff) const;
    // The same with the diff's traits hidden (Unit::ApplyDiffHidingTraits).
    Unit ApplyDiffHidingTraits(const ConstUnit& diff) const;
    // The packed diff from this unit to the other (made with this handle's factory); when the
    // other does not resolve, a copy of this unit instead. ApplyingDiffToEmptyUnit when this
    // handle does not resolve but the other does.
    Unit MakeDiff(const ConstUnit& other) const;

    // The text dump of the unit; empty when not valid.
    Common::String ToText() const;
    std::string ToUtf8Text() const;
    // Appends the unit's blob; nothing when not valid.
    void WriteBlob(std::vector<uint8_t>& blob) const;
    size_t GetBlobSize() const;

protected:
    friend class ConstTrait;
    friend class Unit;

    ConstUnit(Detail::ConstCell cell, Common::String path, Construction::UnitFactory* factory)
        : Cell(std::move(cell)), Path(std::move(path)), Factory(factory) {}

    const View::Unit* Find() const { return Detail::FindInRoot(*Cell, Path); }
    // A pointer to a unit of this tree that keeps the root alive.
    std::shared_ptr<const View::Unit> Alias(const View::Unit* unit) const {
        return std::shared_ptr<const View::Unit>(*Cell, unit);
    }

    Detail::ConstCell Cell;
    Common::String Path;
    Construction::UnitFactory* Factory;
};

// One element of an array handle; the index is fixed when it is made.
class ConstUnit::ArrayIterator {
public:
    // Index below the element count; raises like the array value (EmptyUnitHolder,
    // MissingUnitAccess, UnitArrayExpected).
    bool IsValid() const;
    // The element: out of range raises 0xFA000F, a unit that is not an array
    // ArrayUnitIndexAccess.
    const View::Unit& GetElement() const;
    // A handle rooted at the element, keeping the array's root alive; empty beyond the end.
    ConstUnit GetUnit() const;
    Construction::UnitFactory* GetFactory() const { return Factory; }
    uint32_t GetIndex() const { return Index; }

protected:
    friend class ConstUnit;
    friend class Unit;
    ArrayIterator(Detail::ConstCell cell, Construction::UnitFactory* factory, Common::String path,
                  uint32_t index)
        : Cell(std::move(cell)), Factory(factory), Path(std::move(path)), Index(index) {}

    const View::Unit& ResolveArray() const;

    Detail::ConstCell Cell;
    Construction::UnitFactory* Factory;
    Common::String Path;
    uint32_t Index;
};

// One named trait of a handle; nothing is resolved when it is made.
class ConstTrait {
public:
    // The cell holds a unit and the owner path resolves.
    bool HasOwner() const;
    // EmptyUnitTraitAccess on an empty cell, UnitMissingTraitAccess when the owner is missing.
    const View::Unit& GetOwnerUnit() const;
    // False for an empty cell; raises like GetOwnerUnit for a missing owner.
    bool Exists() const;
    // The first trait of the name as a handle rooted at it; empty when there is none.
    ConstUnit GetUnit() const;
    // Hands every trait of the name, in set order, to the visitor as a handle rooted at it;
    // nothing when the owner does not resolve. The visitor's errors pass through.
    void ForEachValue(const std::function<void(const ConstUnit&)>& visit) const;
    Construction::UnitFactory* GetFactory() const { return Factory; }
    const Title& GetName() const { return Name; }

protected:
    friend class ConstUnit;
    friend class Unit;
    ConstTrait(Detail::ConstCell cell, Construction::UnitFactory* factory, Common::String path,
               Title name)
        : Cell(std::move(cell)), Factory(factory), Path(std::move(path)), Name(std::move(name)) {}

    Detail::ConstCell Cell;
    Construction::UnitFactory* Factory;
    Common::String Path;
    Title Name;
};

// Source and pattern handles: one of the two not valid gives false, neither valid true,
// otherwise MatchUnit of the two units.
bool MatchConstUnit(const ConstUnit& source, const ConstUnit& pattern);

namespace Util {

// The dump (or the description) of the unit; "Null unit" when the handle is not valid.
Common::String ConstUnitToString(const ConstUnit& unit);
Common::String DescribeConstUnit(const ConstUnit& unit);
// Appends the blob of the unit, which must exist (GetUnit raises otherwise).
void WriteConstUnitBlob(const ConstUnit& unit, std::vector<uint8_t>& blob);

namespace Detail {

// Runs the value getter and copies its result inside the visit: a decorating view may hand
// out a value that lives only for the visit.
template <typename T>
class CopyingValueGetter final : public View::UnitReader {
public:
    std::optional<T> Value;

    void Visit(const View::NilValue& value) override { Take(value); }
#define POR_COPYING_GETTER_SCALAR(S, K, N) \
    void Visit(const View::ScalarValue<S>& value) override { Take(value); }
    POR_FOR_EACH_SCALAR_KIND(POR_COPYING_GETTER_SCALAR)
#undef POR_COPYING_GETTER_SCALAR
#define POR_COPYING_GETTER_COMPLEX(S, K, N) \
    void Visit(const View::ComplexValue<S>& value) override { Take(value); }
    POR_FOR_EACH_COMPLEX_KIND(POR_COPYING_GETTER_COMPLEX)
#undef POR_COPYING_GETTER_COMPLEX
    void Visit(const View::ArrayValue& value) override { Take(value); }
    void Visit(const View::CompositeValue& value) override { Take(value); }

private:
    template <typename V>
    void Take(const V& value) {
        UnitValueGetter<T, TypeMismatchHandlers::Throw<T>> getter;
        getter.Visit(value);
        Value.emplace(getter.Get());
    }
};

}  // namespace Detail

// The typed value of the unit; any failure (missing unit, other kind) raises
// MakeFailedToConvertError with the path, the failure attached as its cause.
template <typename T>
T GetValue(const ConstUnit& unit) {
    try {
        Detail::CopyingValueGetter<T> getter;
        unit.GetUnit().Accept(getter);
        if (!getter.Value)
            Detail::ThrowTypeMismatch(KindOfType<T>, KindNone);
        return std::move(*getter.Value);
    } catch (const Common::Error& cause) {
        Common::Error error = MakeFailedToConvertError(unit.GetPath());
        error.SetSubError(cause);
        Common::ThrowError(error);
    }
}

}  // namespace Util
}  // namespace Por
