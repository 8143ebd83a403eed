#include "por/utilities/unit_path.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "por/unit/array_operations.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/visitor_adaptor.h"

#include <string>
#include <string_view>

namespace Por::Util {

namespace {

bool IsSeparator(char16_t c) { return c == u'.' || c == u'^'; }

[[noreturn]] void ThrowPathError(uint32_t code, const char16_t* pattern, const Common::String& path,
                                 Common::LineTag tag) {
    ThrowModuleError(Common::MakeTraceLevelError(
        code, Common::FormatPlaceholders(Common::String(Common::LocalizeMessage(pattern)), path), 1,
        tag));
}

void ReplaceAll(Common::String& text, std::u16string_view from, std::u16string_view to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != Common::String::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// The end of the token that starts at pos (just behind its separator, or at the start of a path
// without one). A separator directly at pos belongs to the token; a doubled separator ("..",
// "^^") is part of a name; a separator that is the path's last character ends the token.
size_t FindTokenEnd(const Common::String& path, size_t pos) {
    const size_t size = path.size();
    if (pos >= size)
        return size;
    size_t i = IsSeparator(path[pos]) ? pos + 1 : pos;
    for (;;) {
        while (i < size && !IsSeparator(path[i]))
            ++i;
        if (i >= size || i + 1 == size)
            return i;
        if (path[i + 1] == path[i]) {
            i += 2;
            continue;
        }
        return i;
    }
}

Title MakeNameToken(Common::String token) {
    UnescapePathToken(token);
    return Title(token);
}

// The array index of a token: not a number gives false (the step finds nothing); a number beyond
// 32 bits is out of range rather than cut to its low bits, which would reach another element.
bool ParseIndex(const Common::String& token, uint64_t& index) {
    uint64_t value = 0;
    if (!Common::Text16ToNumber(value, token.c_str(), 10))
        return false;
    if (value > 0xFFFFFFFFull)
        Por::Detail::ThrowOutOfRange(COMMON_LINE_TAG);
    index = value;
    return true;
}

// The title of a path token. A token without '&' in plain ASCII, as nearly all are, is copied
// byte by byte into the caller's buffer and referenced from there: the title is only looked up
// with and dies with the step. Any other token is unescaped and converted.
Title TokenTitle(std::u16string_view token, std::string& buffer) {
    for (char16_t c : token)
        if (c >= 0x80 || c == u'&')
            return MakeNameToken(Common::String(token));
    buffer.resize(token.size());
    for (size_t i = 0; i < token.size(); ++i)
        buffer[i] = static_cast<char>(token[i]);
    return Title::Reference(buffer.c_str(), 0);
}

// The array index of a token.
bool ParseIndexToken(std::u16string_view token, uint64_t& index) {
    Common::String text(token);
    if (token.find(u'&') != std::u16string_view::npos)
        UnescapePathToken(text);
    return ParseIndex(text, index);
}

// One lenient step: a trait, an array element or a property; null when there is nothing.
const View::Unit* StepView(const View::Unit& unit, std::u16string_view token, bool trait,
                           std::string& buffer) {
    if (trait)
        return &GetUniqueTraitByName(unit, TokenTitle(token, buffer));
    // One visit tells an array from a composite and reaches the composite's value.
    struct Reach final : View::NullVisitor {
        using View::NullVisitor::Visit;
        bool Array = false;
        const View::CompositeValue* Composite = nullptr;
        void Visit(const View::ArrayValue&) override { Array = true; }
        void Visit(const View::CompositeValue& value) override { Composite = &value; }
    } reach;
    unit.Accept(reach);
    if (reach.Array) {
        uint64_t index = 0;
        if (!ParseIndexToken(token, index))
            return nullptr;
        return GetArrayElement(unit, index);
    }
    const View::CompositeValue* composite = reach.Composite;
    if (!composite)
        return nullptr;
    const View::Property* property = FindViewProperty(*composite, TokenTitle(token, buffer));
    return property ? &property->GetUnit() : nullptr;
}

Construction::Unit* StepConstruction(Construction::Unit& unit, std::u16string_view token,
                                     std::string& buffer) {
    if (IsArray(unit)) {
        uint64_t index = 0;
        if (!ParseIndexToken(token, index))
            return nullptr;
        return GetConstructionArrayElement(unit, index);
    }
    if (!IsComposite(unit))
        return nullptr;
    Construction::Property* property = FindConstructionProperty(unit, TokenTitle(token, buffer));
    return property ? &property->GetUnit() : nullptr;
}

// One step of a lenient path, read at pos (inside the path): an optional '^' (a trait) or '.',
// then the token up to the next separator. Begin == End for an empty token.
struct LenientToken {
    size_t Begin;
    size_t End;
    bool Trait;
};

LenientToken ReadLenientToken(const Common::String& path, size_t pos) {
    LenientToken token{pos, pos, false};
    if (path[pos] == u'^') {
        token.Trait = true;
        ++token.Begin;
    } else if (path[pos] == u'.') {
        ++token.Begin;
    }
    token.End = FindTokenEnd(path, token.Begin);
    return token;
}

// The lenient walk shared by both lookups: Step(unit, token, isTrait) answers the next unit.
template <typename U, typename Step>
U* Lookup(const Common::String& path, U* unit, Step step) {
    size_t pos = 0;
    const size_t size = path.size();
    std::string buffer;  // the text of plain name tokens, reused step after step
    for (;;) {
        if (!unit)
            return nullptr;
        if (pos >= size)
            return unit;
        const LenientToken token = ReadLenientToken(path, pos);
        if (token.End == token.Begin)
            return unit;
        U* next = step(*unit,
                       std::u16string_view(path).substr(token.Begin, token.End - token.Begin),
                       token.Trait, buffer);
        if (token.End >= size)
            return next;
        unit = next;
        pos = token.End;
    }
}

// Cuts the next strict token (behind the '.' at pos) and unescapes it; a '.' that ends the path
// is refused. Answers the position of the next '.' or the path's end.
size_t AdvanceAndUnescape(const Common::String& path, size_t pos, std::vector<Title>& tokens) {
    size_t next = path.find(u'.', pos);
    if (next == Common::String::npos)
        next = path.size();
    else if (next + 1 == path.size())
        ThrowPathError(ErrorCode::Generic,
                       u"POR: There is an invalid separator at the end of path '{0}'.", path,
                       COMMON_LINE_TAG);
    tokens.push_back(MakeNameToken(path.substr(pos, next - pos)));
    return next;
}

class PathCollector final : public PathConsumer {
public:
    explicit PathCollector(std::vector<Common::String>& paths)
        : Paths(paths) {}
    bool OnPath(const Common::String& path) override {
        Paths.push_back(path);
        return false;
    }

private:
    std::vector<Common::String>& Paths;
};

// Hands the children of one unit (elements, properties, then traits) to the common step, which
// reports the child when it carries the trait and then enumerates the child's own children.
class TraitPathEnumerator final : public ItemProcessor<const View::Property>,
                                  public ItemProcessor<const View::Unit>,
                                  public ItemProcessor<const View::Trait> {
public:
    TraitPathEnumerator(const Title& traitName, const Common::String& path, PathConsumer& consumer,
                        bool descendIntoTraits)
        : TraitName(&traitName),
          Path(&path),
          Consumer(&consumer),
          DescendIntoTraits(descendIntoTraits) {}

    // Answers true when the consumer ended the enumeration.
    bool EnumerateChildrenOf(const View::Unit& unit) {
        struct Children final : View::NullVisitor {
            using View::NullVisitor::Visit;
            explicit Children(TraitPathEnumerator& owner)
                : Owner(owner) {}
            void Visit(const View::ArrayValue& value) override {
                value.ForEach(static_cast<ItemProcessor<const View::Unit>&>(Owner));
            }
            void Visit(const View::CompositeValue& value) override {
                value.ForEach(static_cast<ItemProcessor<const View::Property>&>(Owner));
            }
            TraitPathEnumerator& Owner;
        } children(*this);
        unit.Accept(children);
        if (DescendIntoTraits && !Stopped)
            unit.GetTraits().ForEach(static_cast<ItemProcessor<const View::Trait>&>(*this));
        return Stopped;
    }

    bool Process(const View::Property& property) override {
        return Step(EscapePathToken(Common::FromUtf8(property.GetName().GetText())),
                    property.GetUnit(), false);
    }
    bool Process(const View::Trait& trait) override {
        return Step(EscapePathToken(Common::FromUtf8(trait.GetName().GetText())), trait.GetUnit(),
                    true);
    }
    bool Process(const View::Unit& element) override {
        return Step(Common::FromUtf8(std::to_string(NextIndex++)), element, false);
    }

private:
    bool Step(const Common::String& token, const View::Unit& child, bool trait) {
        Common::String childPath = *Path;
        childPath += trait ? u'^' : u'.';
        childPath += token;
        if (HasTrait(child, *TraitName) && Consumer->OnPath(childPath)) {
            Stopped = true;
            return true;
        }
        TraitPathEnumerator inner(*TraitName, childPath, *Consumer, DescendIntoTraits);
        Stopped = inner.EnumerateChildrenOf(child);
        return Stopped;
    }

    const Title* TraitName;
    const Common::String* Path;
    PathConsumer* Consumer;
    bool DescendIntoTraits;
    uint64_t NextIndex = 0;
    bool Stopped = false;
};

}  // namespace

namespace Detail {

std::vector<PathStep> SplitLenientPath(const Common::String& path) {
    std::vector<PathStep> steps;
    size_t pos = 0;
    const size_t size = path.size();
    while (pos < size) {
        const LenientToken token = ReadLenientToken(path, pos);
        if (token.End == token.Begin)
            break;
        steps.push_back(
            PathStep{MakeNameToken(path.substr(token.Begin, token.End - token.Begin)), token.Trait});
        pos = token.End;
    }
    return steps;
}

}  // namespace Detail

// ---- token text -------------------------------------------------------------------------------

Common::String EscapePathToken(const Common::String& name) {
    Common::String escaped;
    escaped.reserve(name.size());
    for (char16_t c : name) {
        if (c == u'.')
            escaped += u"&d;";
        else if (c == u'^')
            escaped += u"&r;";
        else
            escaped += c;
    }
    return escaped;
}

void UnescapePathToken(Common::String& token) {
    ReplaceAll(token, u"&d;", u".");
    ReplaceAll(token, u"&r;", u"^");
}

Common::String MakePropertyPathToken(const Title& name) {
    Common::String token;
    return AppendPropertyToken(token, name);
}

Common::String AppendPropertyToPath(const Common::String& path, const Title& name) {
    Common::String result = path;
    return AppendPropertyToken(result, name);
}

Common::String& AppendPropertyToken(Common::String& path, const Title& name) {
    path += u'.';
    path += EscapePathToken(Common::FromUtf8(name.Text));
    return path;
}

bool IsPathSeparatorFirst(const Common::String& path) { return !path.empty() && path[0] == u'.'; }

Common::String PrependPathSeparator(const Common::String& text) { return u"." + text; }

Title SplitLastPathToken(Common::String& path, bool* isTrait) {
    const size_t size = path.size();
    if (size == 0 || (size == 1 && IsSeparator(path[0])))
        return Title(Common::String());
    // The last character is never a split point, even when it is a separator.
    size_t split = Common::String::npos;
    for (size_t i = size - 1; i-- > 0;) {
        if (!IsSeparator(path[i]))
            continue;
        if (i > 0 && path[i - 1] == path[i]) {
            --i;  // a doubled separator: go on in front of the pair
            continue;
        }
        split = i;
        break;
    }
    Common::String token;
    if (split == Common::String::npos) {
        token = path;
        path.clear();
    } else {
        token = path.substr(split + 1);
        if (isTrait)
            *isTrait = path[split] == u'^';
        path.resize(split);
    }
    return MakeNameToken(std::move(token));
}

// ---- lookups ----------------------------------------------------------------------------------

const View::Unit* FindUnitAtPath(const Common::String& path, const View::Unit* unit) {
    return Lookup(path, unit,
                  [](const View::Unit& current, std::u16string_view token, bool trait,
                     std::string& buffer) { return StepView(current, token, trait, buffer); });
}

bool HasUnitAtPath(const Common::String& path, const View::Unit* unit) {
    return FindUnitAtPath(path, unit) != nullptr;
}

bool ConstUnitHasPath(const Common::String& path, const std::shared_ptr<const View::Unit>& unit) {
    return HasUnitAtPath(path, unit.get());
}

const View::Unit& GetUnitAtPath(const Common::String& path, const View::Unit* unit) {
    const View::Unit* found = FindUnitAtPath(path, unit);
    CheckBranchValidity(found, path);
    return *found;
}

Construction::Unit* FindConstructionUnitAtPath(const Common::String& path,
                                               Construction::Unit* unit) {
    return Lookup(path, unit, [](Construction::Unit& current, std::u16string_view token, bool,
                                 std::string& buffer) {
        return StepConstruction(current, token, buffer);
    });
}

Construction::Unit& GetConstructionUnitAtPath(const Common::String& path,
                                              Construction::Unit* unit) {
    Construction::Unit* found = FindConstructionUnitAtPath(path, unit);
    CheckBranchValidity(found, path);
    return *found;
}

void CheckBranchValidity(const void* unit, const Common::String& path) {
    if (!unit)
        ThrowPathError(ErrorCode::BranchNotFound, u"POR: Branch '{0}' cannot be found.", path,
                       COMMON_LINE_TAG);
}

// ---- strict walk ------------------------------------------------------------------------------

void WalkPath(const Common::String& path, PathWalker& walker) {
    if (path.empty()) {
        walker.OnEmptyPath();
        return;
    }
    if (path[0] != u'.')
        ThrowPathError(ErrorCode::Generic,
                       u"POR: Beginning of unit path '{0}' contains an incorrect symbol.", path,
                       COMMON_LINE_TAG);
    if (path.size() == 1)
        ThrowPathError(ErrorCode::Generic, u"POR: Unit path '{0}' contains an empty token.", path,
                       COMMON_LINE_TAG);
    // The whole path is checked before the walker hears a token, so that a walker that changes
    // a tree never acts on a path that turns out to be malformed.
    std::vector<Title> tokens;
    for (size_t pos = 1;;) {
        const size_t next = AdvanceAndUnescape(path, pos, tokens);
        if (next >= path.size())
            break;
        pos = next + 1;
    }
    for (const Title& token : tokens)
        walker.OnProperty(token);
}

// ---- trait paths ------------------------------------------------------------------------------

void EnumerateTraitPaths(const View::Unit& unit, const Title& traitName, PathConsumer& consumer,
                         bool descendIntoTraits) {
    const Common::String root;
    TraitPathEnumerator enumerator(traitName, root, consumer, descendIntoTraits);
    enumerator.EnumerateChildrenOf(unit);
}

void CollectTraitPaths(const View::Unit& unit, const Title& traitName,
                       std::vector<Common::String>& paths, bool descendIntoTraits) {
    PathCollector collector(paths);
    EnumerateTraitPaths(unit, traitName, collector, descendIntoTraits);
}

// ---- found units ------------------------------------------------------------------------------

void UnitLocation::Assign(const char16_t* path, size_t length, const View::Unit* unit) {
    Path.assign(path, length);
    Unit = unit;
}

const View::Unit& UnitLocation::GetUnit() const {
    if (!Unit)
        Common::ThrowError(Common::MakeTraceLevelError(
            ErrorCode::EmptyUnit, Common::LocalizeMessage(u"POR unit empty."), 1, COMMON_LINE_TAG));
    return *Unit;
}

}  // namespace Por::Util
