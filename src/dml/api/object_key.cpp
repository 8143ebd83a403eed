#include "dml/api/object_key.h"

#include "dml/api/errors.h"
#include "dml/api/key_patterns.h"
#include "por/pattern_match.h"
#include "por/property_trait_utils.h"
#include "por/unit_blob.h"
#include "por/unit_copy.h"
#include "por/unit_equality.h"
#include "por/unit_path_edit.h"
#include "por/unit_walk.h"
#include "por/value_kind.h"

#include <cstring>

namespace Dml {

namespace {

// The site of a key-function failure carries the name of the function the caller called, so the
// trace points at the entry the caller used even when a helper raised.
Common::LineTag NamedSite(Common::LineTag tag, const char* function) {
    tag.Function = function;
    return tag;
}

[[noreturn]] void ThrowNoIdentification(const Common::LineTag& tag) {
    Common::ThrowError(MakeIdentificationError(IdentificationNotFoundMessage, tag));
}

[[noreturn]] void ThrowNullPointer(const Common::LineTag& tag) {
    Common::ThrowError(MakeNullPointerError(tag));
}

// The key search: handed the units of the object depth by depth, it stops at the first unit
// carrying "PrimaryKey". Nothing is copied or allocated per visited unit.
class ExtractKeyObject final : public Por::ItemProcessor<const Por::View::Unit> {
public:
    bool Process(const Por::View::Unit& unit) override {
        auto takeFirst = Por::MakeProcessor<const Por::View::Trait>(
            [&](const Por::View::Trait& trait) {
                const Por::View::Unit& value = trait.GetUnit();
                if (Por::Util::GetValueTypeIndex(value) == Por::KindNil) {
                    Key = &unit;
                } else {
                    Key = &value;
                    FromValue = true;
                }
                return true;
            });
        unit.GetTraits().Find(KeyNames::PrimaryKey, takeFirst);
        return Key != nullptr;
    }

    const Por::View::Unit* Key = nullptr;
    // The key is the value of the trait, not the unit carrying it.
    bool FromValue = false;
};

// Reads the GUID of a GUID-valued unit; leaves Found false for every other kind.
class GuidReader final : public Por::View::NullVisitor {
public:
    using Por::View::NullVisitor::Visit;
    void Visit(const Por::View::ComplexValue<Common::Guid>& value) override {
        Value = value.Get();
        Found = true;
    }
    Common::Guid Value{};
    bool Found = false;
};

Common::Guid GuidFromDigest(const std::array<uint8_t, 16>& digest) {
    Common::Guid guid;
    static_assert(sizeof guid == 16);
    std::memcpy(&guid, digest.data(), sizeof guid);
    return guid;
}

}  // namespace

// ---- key search --------------------------------------------------------------------------------

const Por::View::Unit& GetObjectKey(const Por::View::Unit& object) {
    ExtractKeyObject search;
    Por::VisitUnitsBreadthFirst(object, search);
    if (search.Key == nullptr)
        ThrowNoIdentification(NamedSite(COMMON_LINE_TAG, "GetObjectKey"));
    return *search.Key;
}

bool HasObjectKey(const Por::View::Unit& object) {
    ExtractKeyObject search;
    return Por::VisitUnitsBreadthFirst(object, search);
}

Por::ConstUnit FindObjectKey(const Por::ConstUnit& object, Common::String& keyPath) {
    const Common::LineTag site = NamedSite(COMMON_LINE_TAG, "FindObjectKey");
    if (!object.IsValid())
        ThrowNullPointer(site);
    ExtractKeyObject search;
    Common::String path = Por::FindPathBreadthFirst(object.GetUnit(), search);
    if (search.Key == nullptr)
        ThrowNoIdentification(site);
    keyPath = path;
    if (search.FromValue) {
        Por::Construction::UnitFactory* factory =
            object.GetFactory() ? object.GetFactory() : Por::GetDefaultUnitFactory();
        std::shared_ptr<const Por::View::Unit> copy(Por::Util::CopyUnit(*search.Key, *factory));
        return Por::ConstUnit(std::move(copy));
    }
    return path.empty() ? object : object.ChildByPath(path);
}

Por::ConstUnit FindObjectKey(const Por::ConstUnit& object) {
    Common::String path;
    return FindObjectKey(object, path);
}

bool HasKeyTrait(const Por::View::Unit& unit) {
    return Por::Util::HasTrait(unit, KeyNames::PrimaryKey) ||
           Por::Util::HasTrait(unit, KeyNames::ForeignKey);
}

// ---- key views ---------------------------------------------------------------------------------

Por::View::ReplaceTraitUnit MakeForeignKeyView(const Por::View::Unit& unit) {
    return Por::View::ReplaceTraitUnit(unit, KeyNames::PrimaryKey, KeyNames::ForeignKey);
}

Por::View::ReplaceTraitUnit MakePrimaryKeyView(const Por::View::Unit& unit) {
    return Por::View::ReplaceTraitUnit(unit, KeyNames::ForeignKey, KeyNames::PrimaryKey);
}

// ---- key identity ------------------------------------------------------------------------------

Common::Guid ComputeKeyGuid(const Por::View::Unit& key) {
    GuidReader guid;
    key.Accept(guid);
    if (guid.Found && !HasKeyTrait(key))
        return guid.Value;
    if (Por::Util::IsComposite(key)) {
        Por::View::PropertyRemovingUnitDecorator withoutStamp(key, KeyNames::DmlTimeStamp);
        return GuidFromDigest(Por::Util::ComputeUnitHash(withoutStamp));
    }
    // The decorator shows every other kind unchanged, so the unit is hashed as it is.
    return GuidFromDigest(Por::Util::ComputeUnitHash(key));
}

Common::Guid ComputeKeyGuid(const Por::ConstUnit& key) {
    if (!key.IsValid())
        return Common::Guid{};
    return ComputeKeyGuid(key.GetUnit());
}

Common::Guid ComputeObjectKeyGuid(const Por::ConstUnit& object) {
    return ComputeKeyGuid(FindObjectKey(object));
}

// ---- key-keeping mask --------------------------------------------------------------------------

KeyAttentiveMask::KeyAttentiveMask(const Por::ConstUnit& mask)
    : Por::PositiveMask(mask), Factory(nullptr) {}

KeyAttentiveMask::KeyAttentiveMask(std::shared_ptr<const Por::View::Unit> mask,
                                   Por::Construction::UnitFactory* factory)
    : Por::PositiveMask(std::move(mask), factory), Factory(factory) {}

Por::Construction::UnitPtr KeyAttentiveMask::ApplyTo(const Por::View::Unit& unit) const {
    ExtractKeyObject search;
    const Common::String path = Por::FindPathBreadthFirst(unit, search);
    Por::Construction::UnitPtr masked = Por::PositiveMask::ApplyTo(unit);
    if (search.Key == nullptr)
        return masked;
    return Por::Util::PutUnitInLocation(std::move(masked), *search.Key, path, *Factory);
}

Por::Unit KeyAttentiveMask::ApplyTo(const Por::ConstUnit& unit) const {
    Common::String path;
    const Por::ConstUnit key = FindObjectKey(unit, path);
    Por::Unit masked = Por::PositiveMask::ApplyTo(unit);
    if (key.IsValid()) {
        Por::Construction::UnitFactory* factory =
            masked.GetFactory() ? masked.GetFactory() : Por::GetDefaultUnitFactory();
        Por::Construction::UnitPtr copy = key.CopyUnit(*factory);
        Por::Unit place = path.empty() ? masked : masked.ChildByPath(path);
        place.PutUnit(copy);
    }
    return masked;
}

// ---- identification ----------------------------------------------------------------------------

namespace Detail {

namespace {

class ObjectIdentificationImpl final : public ObjectIdentification {
public:
    ObjectIdentificationImpl(Common::String className, Common::String objectIdPath,
                             ViewSpec viewSpec)
        : ClassName(std::move(className)),
          ObjectIdPath(std::move(objectIdPath)),
          TypeViewSpec(std::move(viewSpec)) {}

    const Common::String& GetClassName() const override { return ClassName; }
    const Common::String& GetObjectIdPath() const override { return ObjectIdPath; }
    const ViewSpec& GetViewSpec() const override { return TypeViewSpec; }

private:
    const Common::String ClassName;
    const Common::String ObjectIdPath;
    const ViewSpec TypeViewSpec;
};

}  // namespace

std::shared_ptr<ObjectIdentification> MakeObjectIdentification(
    const Common::String& className, const Common::String& objectIdPath,
    Por::Construction::UnitFactory& factory) {
    return std::make_shared<ObjectIdentificationImpl>(className, objectIdPath,
                                                      MakeTypeViewSpec(className, factory));
}

std::shared_ptr<ObjectIdentification> MakeObjectIdentificationWithoutPattern(
    const Common::String& className, const Common::String& objectIdPath) {
    return std::make_shared<ObjectIdentificationImpl>(className, objectIdPath, ViewSpec{});
}

}  // namespace Detail

// ---- object patterns ---------------------------------------------------------------------------

namespace {

class UnitObjectID final : public ObjectPattern {
public:
    explicit UnitObjectID(std::shared_ptr<const Por::View::Unit> pattern)
        : Pattern(std::move(pattern)), KeyView(*Pattern, KeyNames::ObjectID) {}

    bool Matches(const Por::View::Unit& object) const override {
        return Por::Util::UnitsEqual(GetObjectKey(object), KeyView);
    }

private:
    std::shared_ptr<const Por::View::Unit> Pattern;
    // The pattern without its root trait "ObjectID": the key it names.
    Por::View::ExcludeTraitUnit KeyView;
};

class UnitSimilarity final : public ObjectPattern {
public:
    explicit UnitSimilarity(std::shared_ptr<const Por::View::Unit> pattern)
        : Pattern(std::move(pattern)) {}

    bool Matches(const Por::View::Unit& object) const override {
        return Por::MatchUnit(object, *Pattern);
    }

private:
    std::shared_ptr<const Por::View::Unit> Pattern;
};

class UnitMatchPatternFactory final : public PatternFactory {
public:
    std::unique_ptr<ObjectPattern> Create(
        const std::shared_ptr<const Por::View::Unit>& pattern) const override {
        if (!pattern)
            ThrowNullPointer(COMMON_LINE_TAG);
        if (Por::Util::HasTrait(*pattern, KeyNames::ObjectID))
            return std::make_unique<UnitObjectID>(pattern);
        return std::make_unique<UnitSimilarity>(pattern);
    }
};

}  // namespace

std::unique_ptr<PatternFactory> CreateUnitMatchPatternFactory() {
    return std::make_unique<UnitMatchPatternFactory>();
}

}  // namespace Dml
