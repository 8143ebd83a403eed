/*
 * Reads units through handles made of a shared cell, which holds the root pointer, and a path
 * below that root. Navigation just lengthens the path; the reading methods resolve it afresh
 * through FindInRoot and turn a miss into an error, an empty result or false. Pointers meant to
 * outlast the call alias the root's shared pointer, so they hold the root and not the sub-unit.
 * Property handles stay on the same cell and see a replaced root, whereas array elements and trait
 * values become roots of new cells and do not.
 */
#include "por/unit/const_unit.h"

#include "common/format.h"
#include "common/string.h"
#include "por/unit/array_operations.h"
#include "por/utilities/pattern_match.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_blob.h"
#include "por/utilities/unit_compare.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_path.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/value_kind.h"
#include "por/unit/vocabulary_unit_factory.h"

#include <cinttypes>
#include <cstdio>

namespace Por {

// The pointer starts as null because the loader hands its result back through the reference
// parameter.
Construction::UnitFactory* GetDefaultUnitFactory() {
    Construction::UnitFactory* factory = nullptr;
    Detail::LoadDefaultUnitFactory(factory);
    return factory;
}

namespace Detail {

namespace {

// The tag is passed in rather than taken here, so each error carries the place of the function
// that built it and not of this helper.
Common::Error MakeError(uint32_t code, const Common::String& text, Common::LineTag tag) {
    return Common::MakeTraceLevelError(code, text, 1, tag);
}

// The pattern is localised before the placeholders are filled: the lookup needs the constant text,
// which a path already inserted would change.
Common::String Format(const char16_t* pattern, const Common::String& arg) {
    return Common::FormatPlaceholders(Common::String(Common::LocalizeMessage(pattern)), arg);
}

Common::String Format(const char16_t* pattern, const Common::String& arg0,
                      const Common::String& arg1) {
    return Common::FormatPlaceholders(Common::String(Common::LocalizeMessage(pattern)), arg0,
                                      arg1);
}

Common::String NameText(const Title& name) { return Common::FromUtf8(name.GetText()); }

}  // namespace

Common::Error ApplyingDiffToEmptyUnit() {
    return MakeError(ErrorCode::Generic,
                     Common::LocalizeMessage(u"POR: Trying to apply diff to empty unit."),
                     COMMON_LINE_TAG);
}

Common::Error InvalidIteratorAccessAttempt() {
    return MakeError(ErrorCode::Generic, Common::FromUtf8("Invalid iterator access attempt"),
                     COMMON_LINE_TAG);
}

Common::Error ArrayUnitIndexAccess(const Common::String& path, uint32_t index) {
    char number[16];
    // The index is printed as signed, so 4294967295 appears as -1. The longest result,
    // -2147483648, takes 11 characters and the terminator, which fits the 16 bytes.
    std::snprintf(number, sizeof number, "%" PRId32, static_cast<int32_t>(index));
    return MakeError(ErrorCode::Generic,
                     Format(u"POR: Cannot access array unit at '{0}' by index '{1}'.", path,
                            Common::FromUtf8(number)),
                     COMMON_LINE_TAG);
}

Common::Error UnitMissingPropertyAccess(const Common::String& path) {
    return MakeError(ErrorCode::Generic, Format(u"POR: Cannot access property by path '{0}'.", path),
                     COMMON_LINE_TAG);
}

Common::Error UnitArrayExpected(const Common::String& path) {
    return MakeError(ErrorCode::Generic,
                     Format(u"POR: Expected that path '{0}' contains an array.", path),
                     COMMON_LINE_TAG);
}

Common::Error MissingUnitAccess(const Common::String& path) {
    return MakeError(ErrorCode::Generic, Format(u"POR: There is no unit at '{0}'.", path),
                     COMMON_LINE_TAG);
}

Common::Error EmptyUnitHolder(const Common::String& path) {
    return MakeError(ErrorCode::Generic,
                     Format(u"POR: Cannot access unit at '{0}'. Unit holder is empty.", path),
                     COMMON_LINE_TAG);
}

Common::Error MatchTraitPatternNullPointer() {
    return MakeError(ErrorCode::Generic,
                     Common::LocalizeMessage(u"POR: MatchTraitPattern pointer is NULL."),
                     COMMON_LINE_TAG);
}

// The argument order must follow the pattern: the trait name fills {0} and the path {1}.
Common::Error EmptyUnitTraitAccess(const Title& name, const Common::String& path) {
    return MakeError(
        ErrorCode::Generic,
        Format(u"POR: Cannot access trait '{0}' because of empty unit at path '{1}'.",
               NameText(name), path),
        COMMON_LINE_TAG);
}

Common::Error UnitMissingTraitAccess(const Title& name, const Common::String& path) {
    return MakeError(ErrorCode::Generic,
                     Format(u"POR: Trait '{0}' cannot be found at '{1}'.", NameText(name), path),
                     COMMON_LINE_TAG);
}

Common::Error UnitCompositeExpected(const Common::String& path) {
    return MakeError(ErrorCode::Generic,
                     Common::FromUtf8("Composite unit expected: " + Common::ToUtf8(path)),
                     COMMON_LINE_TAG);
}

// Gives a raw pointer that owns nothing; it stays usable while the root lives and the unit remains
// in its tree. Callers that need to hold it longer wrap it with the root's shared pointer. An
// empty root and a failed lookup both give null, so callers that report them differently must test
// the cell first.
const View::Unit* FindInRoot(const std::shared_ptr<const View::Unit>& root,
                             const Common::String& path) {
    if (!root)
        return nullptr;
    // An empty path names the root itself and needs no lookup.
    if (path.empty())
        return root.get();
    try {
        return Util::FindUnitAtPath(path, root.get());
    } catch (const Common::Error&) {
        // Just Common::Error becomes "not found"; other exceptions, such as a failed allocation,
        // pass through to the caller.
        return nullptr;
    }
}

}  // namespace Detail

// Carries its own code, unlike the errors above, so a caller can tell a failed conversion from a
// failed access; Util::GetValue attaches the underlying error to it as the cause.
Common::Error MakeFailedToConvertError(const Common::String& path) {
    return Common::MakeTraceLevelError(
        ErrorCode::ConvertFailed,
        Common::FormatPlaceholders(Common::FromUtf8("Failed to convert unit at '{0}'"), path), 1,
        COMMON_LINE_TAG);
}

namespace {

// The outer pointer is set even for an empty handle, with a null unit inside. The methods below
// rely on this when they dereference Cell without a test.
Detail::ConstCell NewCell(std::shared_ptr<const View::Unit> unit = nullptr) {
    return std::make_shared<std::shared_ptr<const View::Unit>>(std::move(unit));
}

// Tells whether the text brings its own step sign, in which case ChildByPath must not put a '.'
// before it.
bool IsRelativePath(const Common::String& text) {
    return !text.empty() && (text[0] == u'.' || text[0] == u'^');
}

// The property iterator of a composite, taken inside the visit; false for any other kind.
bool TakeProperties(const View::Unit& unit, Iterator<const View::Property>& properties) {
    // Overriding one Visit hides the inherited overloads of that name, so the using declaration
    // brings them back for the other kinds.
    struct Reach final : View::NullVisitor {
        using View::NullVisitor::Visit;
        explicit Reach(Iterator<const View::Property>& out) : Out(out) {}
        Iterator<const View::Property>& Out;
        bool Found = false;
        void Visit(const View::CompositeValue& value) override {
            Out = value.GetProperties();
            Found = true;
        }
    } reach(properties);
    unit.Accept(reach);
    return reach.Found;
}

// The state of one property iteration. The handle copy names the properties handed out; the
// shared unit keeps the composite being iterated (and its root) alive even when another handle
// replaces the root meanwhile.
struct IteratorState {
    ConstUnit Handle;
    // Declared before Properties, so it is destroyed after it and the iterator does not outlive
    // the composite it walks. IterateProperties fills the fields by position, so their order
    // matters there too.
    std::shared_ptr<const View::Unit> Composite;
    Iterator<const View::Property> Properties;
    ConstUnit::PropertyItem Current;

    // The value handle is built from the name and the original handle's path, not from the
    // property under the iterator. If the root is replaced during the iteration, names still come
    // from the old composite while the handles resolve in the new tree. The returned pair lives in
    // the state and is overwritten by the next Get.
    static ConstUnit::PropertyItem& Get(void* state) {
        auto* self = static_cast<IteratorState*>(state);
        if (!self->Properties.IsValid())
            Common::ThrowError(Detail::InvalidIteratorAccessAttempt());
        Title name = self->Properties.Get().GetName();
        // Must come before the move below, which empties the name.
        self->Current.second = self->Handle.GetProperty(name);
        self->Current.first = std::move(name);
        return self->Current;
    }
    static void Next(void* state) { static_cast<IteratorState*>(state)->Properties.Next(); }
    static bool Valid(void* state) {
        return static_cast<IteratorState*>(state)->Properties.IsValid();
    }
};

}  // namespace

ConstUnit::ConstUnit() : ConstUnit(GetDefaultUnitFactory()) {}

ConstUnit::ConstUnit(Construction::UnitFactory* factory) : Cell(NewCell()), Factory(factory) {}

// An empty pointer is accepted and gives a handle that is not valid.
ConstUnit::ConstUnit(std::shared_ptr<const View::Unit> unit)
    : Cell(NewCell(std::move(unit))), Factory(GetDefaultUnitFactory()) {}

// The no-op deleter lets a borrowed unit travel in the same cell type as an owned one; the
// reference count then says nothing about how long the unit lives.
ConstUnit::ConstUnit(const View::Unit& unit)
    : Cell(NewCell(std::shared_ptr<const View::Unit>(&unit, Detail::BorrowedUnitDeleter()))),
      Factory(GetDefaultUnitFactory()) {}

// An empty cell and a path that leads nowhere raise the same error here; ArrayIterator and
// ConstTrait tell them apart.
const View::Unit& ConstUnit::GetUnit() const {
    const View::Unit* unit = Find();
    if (!unit)
        Common::ThrowError(Detail::UnitMissingPropertyAccess(Path));
    return *unit;
}

std::shared_ptr<const View::Unit> ConstUnit::ShareUnit() const {
    const View::Unit* unit = Find();
    // A miss is answered with a plain null, since aliasing a null unit would give a pointer that
    // tests false yet still keeps the root alive.
    return unit ? Alias(unit) : nullptr;
}

uint32_t ConstUnit::GetValueType() const {
    const View::Unit* unit = Find();
    // KindNone lies outside the real kinds, so IsNil, IsArray and IsComposite are all false for a
    // missing unit: missing is not the same as Nil.
    return unit ? Util::GetValueTypeIndex(*unit) : KindNone;
}

bool ConstUnit::IsNil() const { return GetValueType() == KindNil; }
bool ConstUnit::IsArray() const { return GetValueType() == KindArray; }
bool ConstUnit::IsComposite() const { return GetValueType() == KindComposite; }

bool ConstUnit::HasProperties() const {
    const View::Unit* unit = Find();
    return unit && Util::HasProperties(*unit);
}

bool ConstUnit::HasTraits() const {
    const View::Unit* unit = Find();
    return unit && Util::HasAnyTrait(*unit);
}

// Succeeds even when the property does not exist; the miss shows when the new handle is read.
ConstUnit ConstUnit::GetProperty(const Title& name) const {
    return ConstUnit(Cell, Util::AppendPropertyToPath(Path, name), Factory);
}

// The first character picks the meaning: "a" is a property name, ".a.b" a path. A null pointer
// counts as an empty name.
ConstUnit ConstUnit::Child(const char* text) const {
    if (text && (text[0] == '.' || text[0] == '^'))
        return ChildByPath(Common::FromUtf8(text));
    return GetProperty(Title(std::string(text ? text : "")));
}

// With Path ".a", the text "b.c" gives ".a.b.c", ".b" gives ".a.b" and "^t" gives ".a^t". Empty
// text gives a copy of this handle.
ConstUnit ConstUnit::ChildByPath(const Common::String& relative) const {
    if (relative.empty())
        return *this;
    if (IsRelativePath(relative))
        return ConstUnit(Cell, Path + relative, Factory);
    return ConstUnit(Cell, Path + u"." + relative, Factory);
}

bool ConstUnit::HasChild(const char* text) const {
    if (text && (text[0] == '.' || text[0] == '^'))
        return HasChild(Common::FromUtf8(text));
    return HasChild(Title(std::string(text ? text : "")));
}

bool ConstUnit::HasChild(const Title& name) const {
    return Detail::FindInRoot(*Cell, Path + Util::MakePropertyPathToken(name)) != nullptr;
}

// The text is appended as it stands, without the '.' that ChildByPath adds, so it must begin with
// its own step sign. Empty text asks whether this handle itself resolves.
bool ConstUnit::HasChild(const Common::String& relative) const {
    return Detail::FindInRoot(*Cell, Path + relative) != nullptr;
}

ConstTrait ConstUnit::GetTrait(const Title& name) const {
    return ConstTrait(Cell, Factory, Path, name);
}

uint64_t ConstUnit::GetArraySize() const {
    const View::Unit& unit = GetUnit();
    if (!Util::IsArray(unit))
        Common::ThrowError(Detail::UnitArrayExpected(Path));
    // The qualification is needed, because inside the class the plain name finds this member and
    // not the free function.
    return Por::GetArraySize(unit);
}

// The index is not checked here; IsValid, GetElement and GetUnit of the iterator each deal with
// one beyond the end.
ConstUnit::ArrayIterator ConstUnit::GetArrayIterator(uint32_t index) const {
    return ArrayIterator(Cell, Factory, Path, index);
}

Iterator<ConstUnit::PropertyItem> ConstUnit::IterateProperties() const {
    // The composite is resolved once and held in the state, so the walk goes on over the same unit
    // even if the cell gets another root.
    auto state = std::make_shared<IteratorState>(IteratorState{*this, ShareUnit(), {}, {}});
    if (!state->Composite)
        Common::ThrowError(Detail::UnitMissingPropertyAccess(Path));
    const View::Unit& unit = *state->Composite;
    if (Util::GetValueTypeIndex(unit) != KindComposite)
        Common::ThrowError(Detail::UnitCompositeExpected(Path));
    // The kind has been checked already; this catches a unit that reports a composite but does not
    // present one when visited.
    if (!TakeProperties(unit, state->Properties))
        Util::Detail::ThrowStructureMismatch();
    return MakeIterator<PropertyItem>(std::move(state));
}

// Dereferences the factory, so a handle made with a null factory must use the other overload.
Construction::UnitPtr ConstUnit::CopyUnit() const { return CopyUnit(*Factory); }

Construction::UnitPtr ConstUnit::CopyUnit(Construction::UnitFactory& factory) const {
    std::shared_ptr<const View::Unit> unit = ShareUnit();
    return unit ? Util::CopyUnit(*unit, factory) : nullptr;
}

bool ConstUnit::IsEqual(const ConstUnit& other) const {
    std::shared_ptr<const View::Unit> mine = ShareUnit();
    std::shared_ptr<const View::Unit> theirs = other.ShareUnit();
    // The pointers are passed on even when null, which leaves it to the comparison to order
    // missing units against present ones.
    return Util::CompareUnitPointers(mine.get(), theirs.get()) == 0;
}

bool ConstUnit::Matches(const ConstUnit& pattern) const {
    return MatchConstUnit(ConstUnit(*this), ConstUnit(pattern));
}

Common::String ConstUnit::ToText() const {
    std::shared_ptr<const View::Unit> unit = ShareUnit();
    // A missing unit gives empty text here, while ConstUnitToString gives "Null unit".
    return unit ? Util::UnitToString(*unit) : Common::String();
}

std::string ConstUnit::ToUtf8Text() const { return Common::ToUtf8(ToText()); }

void ConstUnit::WriteBlob(std::vector<uint8_t>& blob) const {
    std::shared_ptr<const View::Unit> unit = ShareUnit();
    if (unit)
        Util::WriteUnitBlob(*unit, blob);
}

// Writes the whole blob to measure it, which costs as much as WriteBlob; a caller that needs the
// bytes too should write once and take the size from the buffer. A handle that is not valid gives
// 0.
size_t ConstUnit::GetBlobSize() const {
    std::vector<uint8_t> scratch;
    WriteBlob(scratch);
    return scratch.size();
}

// --- ArrayIterator ----------------------------------------------------------------------------

const View::Unit& ConstUnit::ArrayIterator::ResolveArray() const {
    // Tested before the lookup, because FindInRoot returns null for an empty cell as well and the
    // two cases raise different errors.
    if (!*Cell)
        Common::ThrowError(Detail::EmptyUnitHolder(Path));
    const View::Unit* unit = Detail::FindInRoot(*Cell, Path);
    if (!unit)
        Common::ThrowError(Detail::MissingUnitAccess(Path));
    if (!Util::IsArray(*unit))
        Common::ThrowError(Detail::UnitArrayExpected(Path));
    return *unit;
}

// With three elements, index 2 is valid and 3 is not. A missing or non-array unit raises instead
// of giving false, so a loop cannot mistake it for an empty array.
bool ConstUnit::ArrayIterator::IsValid() const {
    return Index < Por::GetArraySize(ResolveArray());
}

const View::Unit& ConstUnit::ArrayIterator::GetElement() const {
    if (!*Cell)
        Common::ThrowError(Detail::EmptyUnitHolder(Path));
    const View::Unit* unit = Detail::FindInRoot(*Cell, Path);
    if (!unit)
        Common::ThrowError(Detail::MissingUnitAccess(Path));
    // The unit goes to the element lookup without the kind check of ResolveArray; a null result is
    // reported together with the index.
    const View::Unit* element = Por::GetArrayElement(*unit, Index);
    if (!element)
        Common::ThrowError(Detail::ArrayUnitIndexAccess(Path, Index));
    return *element;
}

// The result has a new cell with an empty path and the default factory, not the iterator's. Paths
// in its errors therefore start at the element.
ConstUnit ConstUnit::ArrayIterator::GetUnit() const {
    const View::Unit& array = ResolveArray();
    if (Index >= Por::GetArraySize(array))
        return ConstUnit();
    const View::Unit* element = Por::GetArrayElement(array, Index);
    return ConstUnit(std::shared_ptr<const View::Unit>(*Cell, element));
}

// --- ConstTrait -------------------------------------------------------------------------------

bool ConstTrait::HasOwner() const { return Detail::FindInRoot(*Cell, Path) != nullptr; }

const View::Unit& ConstTrait::GetOwnerUnit() const {
    if (!*Cell)
        Common::ThrowError(Detail::EmptyUnitTraitAccess(Name, Path));
    const View::Unit* owner = Detail::FindInRoot(*Cell, Path);
    if (!owner)
        Common::ThrowError(Detail::UnitMissingTraitAccess(Name, Path));
    return *owner;
}

// An empty cell is tested here because GetOwnerUnit would raise for it; a missing owner below a
// present root still raises.
bool ConstTrait::Exists() const {
    if (!*Cell)
        return false;
    return Util::HasTrait(GetOwnerUnit(), Name);
}

ConstUnit ConstTrait::GetUnit() const {
    const View::Unit* owner = Detail::FindInRoot(*Cell, Path);
    if (!owner)
        return ConstUnit();
    // Only the first trait of the name is kept; its unit lives in the tree, not in the visit.
    const View::Unit* first = nullptr;
    // Returning false lets the search go on, as ForEachValue relies on, so later traits of the
    // name arrive here too and the test on first keeps them from replacing the first one.
    auto collector = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
        if (!first)
            first = &trait.GetUnit();
        return false;
    });
    owner->GetTraits().Find(Name, collector);
    if (!first)
        return ConstUnit();
    return ConstUnit(std::shared_ptr<const View::Unit>(*Cell, first));
}

void ConstTrait::ForEachValue(const std::function<void(const ConstUnit&)>& visit) const {
    const View::Unit* owner = Detail::FindInRoot(*Cell, Path);
    if (!owner)
        return;
    // Collected first: the visitor may change the tree the traits live in.
    std::vector<const View::Unit*> values;
    // Repeated traits of the name are each stored, in the order Find reports them.
    auto collector = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
        values.push_back(&trait.GetUnit());
        return false;
    });
    owner->GetTraits().Find(Name, collector);
    for (const View::Unit* value : values)
        visit(ConstUnit(std::shared_ptr<const View::Unit>(*Cell, value)));
}

// --- free functions ---------------------------------------------------------------------------

bool MatchConstUnit(const ConstUnit& source, const ConstUnit& pattern) {
    // Both handles are resolved once and held for the whole match, so the two roots stay alive
    // until it ends.
    std::shared_ptr<const View::Unit> s = source.ShareUnit();
    std::shared_ptr<const View::Unit> p = pattern.ShareUnit();
    if (!s || !p)
        return !s && !p;
    return MatchUnit(*s, *p);
}

namespace Util {

Common::String ConstUnitToString(const ConstUnit& unit) {
    std::shared_ptr<const View::Unit> shared = unit.ShareUnit();
    return shared ? UnitToString(*shared) : Common::String(u"Null unit");
}

Common::String DescribeConstUnit(const ConstUnit& unit) {
    std::shared_ptr<const View::Unit> shared = unit.ShareUnit();
    return shared ? DescribeUnit(*shared) : Common::String(u"Null unit");
}

void WriteConstUnitBlob(const ConstUnit& unit, std::vector<uint8_t>& blob) {
    // Goes through GetUnit and so raises for a missing unit, where ConstUnit::WriteBlob leaves the
    // blob as it is.
    WriteUnitBlob(unit.GetUnit(), blob);
}

}  // namespace Util
}  // namespace Por
