#include "por/utilities/unit_path_edit.h"

#include "common/format.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/trait_excluding_copy.h"
#include "por/unit/unit_accumulator.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_path.h"
#include "por/unit/value_kind.h"

#include <vector>

namespace Por::Util {

namespace {

// The strict tokens of a path; WalkPath raises its path errors before handing any on.
std::vector<Title> StrictTokens(const Common::String& path) {
    struct Collector final : PathWalker {
        void OnProperty(const Title& name) override { Tokens.push_back(name); }
        std::vector<Title> Tokens;
    } collector;
    WalkPath(path, collector);
    return std::move(collector.Tokens);
}

Construction::Unit* ExistingProperty(Construction::Unit& unit, const Title& name) {
    if (!IsComposite(unit))
        return nullptr;
    Construction::Property* property = FindConstructionProperty(unit, name);
    return property ? &property->GetUnit() : nullptr;
}

// The unit of the property the last token names, when every composite before it exists.
Construction::Unit* FindLastProperty(Construction::Unit& root, const std::vector<Title>& tokens) {
    Construction::Unit* current = &root;
    for (size_t i = 0; i < tokens.size() && current; ++i)
        current = ExistingProperty(*current, tokens[i]);
    return current;
}

// Deletes the property named by the last token when every composite before it exists. Works on
// the same strict tokens the put walks, so the property removed is the one being replaced even
// when a name holds '^' or a doubled separator.
void RemoveLastProperty(Construction::Unit& root, const std::vector<Title>& tokens) {
    if (tokens.empty())
        return;
    Construction::Unit* parent = &root;
    for (size_t i = 0; i + 1 < tokens.size() && parent; ++i)
        parent = ExistingProperty(*parent, tokens[i]);
    if (parent && IsComposite(*parent))
        DeletePropertyByName(*parent, tokens.back());
}

// Whether the builder can enter every existing unit along the path: each must be a composite
// or a Nil (which the builder replaces by a composite); below a missing or Nil one everything is
// new. Raises the type mismatch the builder would raise half-way.
void CheckBuilderPath(Construction::Unit* root, const std::vector<Title>& tokens) {
    Construction::Unit* current = root;
    for (size_t i = 0; i < tokens.size() && current; ++i) {
        const uint32_t kind = GetValueTypeIndex(*current);
        if (kind == KindNil)
            return;
        if (kind != KindComposite)
            Detail::ThrowTypeMismatch(KindComposite, kind);
        current = ExistingProperty(*current, tokens[i]);
    }
}

// Enters the path one property at a time, creating missing properties as empty composites. The
// name of the last token stays pending: the caller adds the unit under it. A checking walker
// only verifies that every present unit along the path is a composite.
class PutUnitInLocationExWalker final : public PathWalker {
public:
    PutUnitInLocationExWalker(Construction::Unit* root, Construction::UnitFactory& factory,
                              const Common::String& path, bool checkOnly)
        : Factory(&factory),
          Path(&path),
          Current(root),
          CheckOnly(checkOnly) {}

    void OnProperty(const Title& name) override {
        if (Current && Pending.GetText()[0] != '\0') {
            if (!HasProperty(*Current, Pending)) {
                if (CheckOnly)
                    Current = nullptr;  // everything below is created
                else
                    AddProperty(*Current, Pending, Factory->CreateComposite(), *Factory);
            }
            if (Current) {
                Current = &GetConstructionProperty(*Current, Pending).GetUnit();
                if (!IsComposite(*Current)) {
                    Por::Detail::Trace(
                        4, Common::FormatPlaceholders(
                               Common::String(u"Path {0} contains non composite unit '{1}'"), *Path,
                               Common::FromUtf8(Pending.GetText())));
                    Common::ThrowError(Common::MakeTraceLevelError(
                        ErrorCode::Generic,
                        Common::LocalizeMessage(u"POR: An internal error has occurred."), 1,
                        COMMON_LINE_TAG));
                }
            }
        }
        Pending = name;
    }

    Construction::Unit* GetCurrent() const { return Current; }
    const Title& GetPending() const { return Pending; }

private:
    Construction::UnitFactory* Factory;
    const Common::String* Path;
    Construction::Unit* Current;
    Title Pending;
    bool CheckOnly;
};

// Replays already checked tokens into a walker.
void Replay(const std::vector<Title>& tokens, PathWalker& walker) {
    for (const Title& token : tokens)
        walker.OnProperty(token);
}

}  // namespace

void RemoveAtPath(Construction::Unit* root, const Common::String& path) {
    if (!FindConstructionUnitAtPath(path, root))
        return;
    Common::String parentPath = path;
    const Title token = SplitLastPathToken(parentPath);
    if (token.GetText()[0] == '\0')
        return;
    DeletePropertyByName(GetConstructionUnitAtPath(parentPath, root), token);
}

Construction::UnitPtr PutUnitInLocation(Construction::UnitPtr&& root, const View::Unit& unit,
                                        const Common::String& path,
                                        Construction::UnitFactory& factory) {
    // Everything that can reject the call is checked before the old unit is removed and before
    // the root is taken over: a refused put must not cost the caller any data.
    const std::vector<Title> tokens = StrictTokens(path);
    CheckBuilderPath(root.get(), tokens);
    // The unit may live inside the property about to be removed: it is copied first.
    Construction::UnitPtr copy;
    if (root && !tokens.empty() && FindLastProperty(*root, tokens))
        copy = CopyUnit(unit, factory);
    if (root)
        RemoveLastProperty(*root, tokens);

    UnitBuilderRef builder = CreateUnitBuilderOver(std::move(root), &factory);
    for (const Title& token : tokens)
        builder.BeginComposite().BeginProperty(token);
    builder.Insert(copy ? *copy : unit);
    for (size_t i = 0; i < tokens.size(); ++i)
        builder.EndUnit();
    return builder.GetUnit();
}

std::shared_ptr<Construction::Unit> PutUnitInLocationEx(std::shared_ptr<Construction::Unit> root,
                                                        const View::Unit& unit,
                                                        const Common::String& path,
                                                        Construction::UnitFactory& factory) {
    if (path.empty())
        return MakeSharedCopy(unit, factory);
    const std::vector<Title> tokens = StrictTokens(path);
    if (root) {
        if (!IsComposite(*root))
            Detail::ThrowTypeMismatch(KindComposite, GetValueTypeIndex(*root));
        PutUnitInLocationExWalker check(root.get(), factory, path, true);
        Replay(tokens, check);
    }
    // Copied before the old property goes, in case the unit lives inside it.
    Construction::UnitPtr copy = CopyUnit(unit, factory);
    if (root)
        RemoveLastProperty(*root, tokens);
    else
        root = std::shared_ptr<Construction::Unit>(factory.CreateComposite());
    PutUnitInLocationExWalker walker(root.get(), factory, path, false);
    Replay(tokens, walker);
    AddProperty(*walker.GetCurrent(), walker.GetPending(), std::move(copy), factory);
    return root;
}

Construction::UnitPtr ConstructAtPath(const Common::String& path, Construction::UnitPtr&& root,
                                      const View::Unit& unit, Construction::UnitFactory& factory) {
    const std::vector<Detail::PathStep> steps = Detail::SplitLenientPath(path);
    UnitBuilderRef builder = CreateUnitBuilderOver(std::move(root), &factory);
    for (const Detail::PathStep& step : steps) {
        if (step.IsTrait)
            builder.BeginTrait(step.Name);
        else
            builder.BeginComposite().BeginProperty(step.Name);
    }
    builder.Insert(unit);
    for (size_t i = 0; i < steps.size(); ++i)
        builder.EndUnit();
    return builder.GetUnit();
}

Construction::UnitPtr CopyUnitToPath(const Common::String& path, Construction::UnitPtr&& root,
                                     const View::Unit& current, const View::Unit& newUnit,
                                     Construction::UnitFactory& factory) {
    Common::String parentPath = path;
    bool isTrait = false;
    const Title token = SplitLastPathToken(parentPath, &isTrait);
    if (token.GetText()[0] == '\0') {
        // The path names the root itself: the new unit becomes the root. (Treating the empty
        // token as a property name would file the new root under "" inside the old one.)
        Construction::UnitPtr copy = CopyUnit(newUnit, factory);
        Construction::UnitPtr old = std::move(root);
        return copy;
    }
    Construction::Unit& parent = GetConstructionUnitAtPath(parentPath, root.get());
    if (!isTrait) {
        // Copied before the old property goes, in case the new unit lives inside it.
        Construction::UnitPtr copy = CopyUnit(newUnit, factory);
        DeletePropertyByName(parent, token);
        AddProperty(parent, token, std::move(copy), factory);
        return std::move(root);
    }
    Construction::UnitPtr rebuilt = CopyExcludingTrait(parent, token, current, factory);
    AddTrait(*rebuilt, token, newUnit, factory);
    return CopyUnitToPath(parentPath, std::move(root), parent, *rebuilt, factory);
}

}  // namespace Por::Util
