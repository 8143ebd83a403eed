#pragma once
// Unit paths name one unit inside a unit tree: each token is introduced by '.' (a property name
// of a composite, or the decimal index of an array element) or by '^' (the name of a trait of
// the unit reached so far); inside a name '.' is written "&d;" and '^' "&r;"; the empty path is
// the root. Here: the token text, lenient lookups on read-only and modifiable trees, the strict
// path walk, and the enumeration of the paths of sub-units that carry a trait. Everything is
// stateless and runs on the caller's thread; the tree must not change during a call.
#include "por/unit/unit_walker.h"

#include <memory>
#include <vector>

namespace Por::Util {

// ---- token text -------------------------------------------------------------------------------

// Every '.' written "&d;", then every '^' written "&r;".
Common::String EscapePathToken(const Common::String& name);
// In place: every "&d;" becomes '.', then every "&r;" becomes '^'. Inserted text is never
// scanned again.
void UnescapePathToken(Common::String& token);
// "." and the escaped name (a title without text gives ".").
Common::String MakePropertyPathToken(const Title& name);
// The parent path, ".", the escaped name, as a new string.
Common::String AppendPropertyToPath(const Common::String& path, const Title& name);
// Appends "." and the escaped name to the path in place; answers the path.
Common::String& AppendPropertyToken(Common::String& path, const Title& name);
// Whether the path starts with '.' (false for the empty path).
bool IsPathSeparatorFirst(const Common::String& path);
// "." and the text.
Common::String PrependPathSeparator(const Common::String& text);
// Cuts the last token off the path and answers it unescaped; the path becomes its parent. A
// doubled separator ("a..b") belongs to a name, a trailing separator stays in the token. When
// asked, *isTrait tells whether the cut separator was '^' (untouched when there was none). An
// empty path or a lone separator gives an empty token and stays as it is.
Title SplitLastPathToken(Common::String& path, bool* isTrait = nullptr);

// ---- lookups ----------------------------------------------------------------------------------

// The unit at the path, or null: a missing property, an index token that is not a number, a
// property step on a scalar and a null start give null. "" and "." give the root and a trailing
// separator is ignored; a first token may lack its separator. Raises for a trait step to a
// missing or repeated trait (0xFA001D, 0xFA001C) and for an index not below the element count or
// beyond 32 bits (0xFA000F "POR: Out of range.").
const View::Unit* FindUnitAtPath(const Common::String& path, const View::Unit* unit);
bool HasUnitAtPath(const Common::String& path, const View::Unit* unit);
bool ConstUnitHasPath(const Common::String& path, const std::shared_ptr<const View::Unit>& unit);
// As FindUnitAtPath; nothing at the path raises 0xFA001B "POR: Branch '{0}' cannot be found.".
const View::Unit& GetUnitAtPath(const Common::String& path, const View::Unit* unit);
// The modifiable unit at the path, or null. '^' is read like '.': traits are not reached this
// way, every token is a property name or an array index.
Construction::Unit* FindConstructionUnitAtPath(const Common::String& path,
                                               Construction::Unit* unit);
// As FindConstructionUnitAtPath, then CheckBranchValidity.
Construction::Unit& GetConstructionUnitAtPath(const Common::String& path, Construction::Unit* unit);
// Raises 0xFA001B "POR: Branch '{0}' cannot be found." with the path when the unit is null.
void CheckBranchValidity(const void* unit, const Common::String& path);

// ---- strict walk ------------------------------------------------------------------------------

// The callback of WalkPath; names are borrowed for the call.
class PathWalker : public Common::NonCopyable {
public:
    virtual ~PathWalker() = default;
    virtual void OnProperty(const Title& name) = 0;
    // Reserved; WalkPath never calls it.
    virtual void OnReserved() {}
    // The one call made for the empty path.
    virtual void OnEmptyPath() {}
};

// Checks the whole path before the first call: it must be empty or start with '.', must not be
// "." and must not end with '.'; the three faults raise 0xFA0001 naming the path, and then the
// walker hears nothing. Only '.' separates: '^' is a character of the name, and an empty token
// between two '.' is handed on as an empty name.
void WalkPath(const Common::String& path, PathWalker& walker);

// ---- trait paths ------------------------------------------------------------------------------

// Receives the paths found by EnumerateTraitPaths; true ends the enumeration.
class PathConsumer : public Common::NonCopyable {
public:
    virtual ~PathConsumer() = default;
    virtual bool OnPath(const Common::String& path) = 0;
};

// Depth first, pre-order: the path of every unit below the root (properties, array elements
// and, with descendIntoTraits, traits) that carries a trait of that name. The root itself is not
// tested.
void EnumerateTraitPaths(const View::Unit& unit, const Title& traitName, PathConsumer& consumer,
                         bool descendIntoTraits);
void CollectTraitPaths(const View::Unit& unit, const Title& traitName,
                       std::vector<Common::String>& paths, bool descendIntoTraits);

// ---- found units ------------------------------------------------------------------------------

// A path and the unit found there (borrowed; the tree must outlive the location).
class UnitLocation {
public:
    UnitLocation() = default;
    void Assign(const char16_t* path, size_t length, const View::Unit* unit);
    bool IsEmpty() const { return Unit == nullptr; }
    const Common::String& GetText() const { return Path; }
    // Raises 0xFA001E "POR unit empty." on an empty location.
    const View::Unit& GetUnit() const;

private:
    Common::String Path;
    const View::Unit* Unit = nullptr;
};

// A walker that ignores every event: the base of value filters and the sink of a switched-off
// one.
class NullUnitWalker : public UnitWalker {
public:
    void BeginUnit() override {}
    void EndUnit() override {}
    void BeginProperty(const Title&) override {}
    void BeginTrait(const Title&) override {}
    void Nil() override {}
    void Bool(bool) override {}
    void UInt8(uint8_t) override {}
    void Int8(int8_t) override {}
    void UInt16(uint16_t) override {}
    void Int16(int16_t) override {}
    void UInt32(uint32_t) override {}
    void Int32(int32_t) override {}
    void UInt64(uint64_t) override {}
    void Int64(int64_t) override {}
    void Double(double) override {}
    void Blob(const Por::Blob&) override {}
    void Guid(const Common::Guid&) override {}
    void String(const Common::String&) override {}
    void Error(const Common::Error&) override {}
    void BeginArray() override {}
    void BeginComposite() override {}
};

namespace Detail {
// The lenient steps of a path as the lookups take them: the unescaped name and whether it is a
// trait step. "" and "." give no step.
struct PathStep {
    Title Name;
    bool IsTrait = false;
};
std::vector<PathStep> SplitLenientPath(const Common::String& path);
}  // namespace Detail

}  // namespace Por::Util
