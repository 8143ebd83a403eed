#include "dml/api/object_key.h"

#include "dml/api/errors.h"
#include "dml/api/key_patterns.h"
#include "por/utilities/pattern_match.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_blob.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_path_edit.h"
#include "por/utilities/unit_path.h"
#include "por/unit/value_kind.h"
#include "serialize/por_deserializer.h"

#include <cstring>
#include <string>
#include <vector>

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

// The key search. Units are checked in the order they are discovered breadth-first (the root,
// then the units one level down, each level in depth-first order), so the search stops at the
// key without listing the rest of its level. Each discovered unit that is not the key is queued
// with its parent and name for the path, in a per-thread buffer: after the first calls nothing is
// allocated or copied per visited unit. Trait values are never entered.
struct KeyHit {
    const Por::View::Unit* Key = nullptr;
    // The key is the value of the trait, not the unit carrying it.
    bool FromValue = false;
};

class KeySearch {
public:
    // The key of the object; path (when given) receives the dotted path of the unit carrying
    // "PrimaryKey". Answers false when the object has no key.
    static bool Run(const Por::View::Unit& object, KeyHit& hit, Common::String* path) {
        thread_local std::vector<Entry> shared;
        thread_local bool sharedInUse = false;
        // A search started from inside another one on this thread (through a view that searches
        // keys itself) works in a buffer of its own.
        std::vector<Entry> own;
        struct Lease {
            Lease(std::vector<Entry>& entries, bool& inUse, bool leased)
                : Entries(entries), InUse(inUse), Leased(leased) {
                InUse = InUse || Leased;
            }
            ~Lease() {
                Entries.clear();
                if (Entries.capacity() > KeptCapacity)
                    std::vector<Entry>().swap(Entries);
                if (Leased)
                    InUse = false;
            }
            std::vector<Entry>& Entries;
            bool& InUse;
            const bool Leased;
        } lease(sharedInUse ? own : shared, sharedInUse, !sharedInUse);
        return KeySearch(lease.Entries).Find(object, hit, path);
    }

private:
    struct Entry {
        const Por::View::Unit* Unit;
        size_t Parent;
        const Por::Title* Name;  // null for an array element
        uint64_t Index;
    };
    static constexpr size_t None = static_cast<size_t>(-1);
    // A buffer grown beyond this by one huge object is given back afterwards.
    static constexpr size_t KeptCapacity = 4096;

    explicit KeySearch(std::vector<Entry>& entries) : Entries(entries) { Entries.clear(); }

    bool Find(const Por::View::Unit& object, KeyHit& hit, Common::String* path) {
        if (Check(object, hit)) {
            if (path)
                path->clear();
            return true;
        }
        Entries.push_back(Entry{&object, None, nullptr, 0});
        for (size_t head = 0; head < Entries.size(); ++head) {
            Entry found{};
            if (Expand(head, hit, found)) {
                if (path)
                    *path = PathOf(found);
                return true;
            }
        }
        return false;
    }

    // Checks each child of the entry as it is met; the first carrying the key ends the listing.
    bool Expand(size_t parent, KeyHit& hit, Entry& found) {
        struct Children final : Por::View::NullVisitor {
            using Por::View::NullVisitor::Visit;
            Children(KeySearch& search, size_t parent, KeyHit& hit, Entry& found)
                : Search(search), Parent(parent), Hit(hit), Found(found) {}
            void Visit(const Por::View::ArrayValue& value) override {
                uint64_t index = 0;
                auto each =
                    Por::MakeProcessor<const Por::View::Unit>([&](const Por::View::Unit& element) {
                        return Meet(Entry{&element, Parent, nullptr, index++});
                    });
                value.ForEach(each);
            }
            void Visit(const Por::View::CompositeValue& value) override {
                auto each = Por::MakeProcessor<const Por::View::Property>(
                    [&](const Por::View::Property& property) {
                        return Meet(Entry{&property.GetUnit(), Parent, &property.GetName(), 0});
                    });
                value.ForEach(each);
            }
            bool Meet(const Entry& entry) {
                if (Search.Check(*entry.Unit, Hit)) {
                    Found = entry;
                    Done = true;
                    return true;
                }
                Search.Entries.push_back(entry);
                return false;
            }
            KeySearch& Search;
            size_t Parent;
            KeyHit& Hit;
            Entry& Found;
            bool Done = false;
        } children(*this, parent, hit, found);
        Entries[parent].Unit->Accept(children);
        return children.Done;
    }

    // The unit carries "PrimaryKey": a Nil value makes the unit the key, any other value is it.
    static bool Check(const Por::View::Unit& unit, KeyHit& hit) {
        auto takeFirst =
            Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& trait) {
                const Por::View::Unit& value = trait.GetUnit();
                if (Por::Util::GetValueTypeIndex(value) == Por::KindNil) {
                    hit.Key = &unit;
                    hit.FromValue = false;
                } else {
                    hit.Key = &value;
                    hit.FromValue = true;
                }
                return true;
            });
        unit.GetTraits().Find(KeyNames::PrimaryKey, takeFirst);
        return hit.Key != nullptr;
    }

    Common::String PathOf(const Entry& found) const {
        std::vector<const Entry*> chain{&found};
        for (size_t i = found.Parent; i != None && Entries[i].Parent != None; i = Entries[i].Parent)
            chain.push_back(&Entries[i]);
        Common::String path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if ((*it)->Name) {
                Por::Util::AppendPropertyToken(path, *(*it)->Name);
            } else {
                path += u'.';
                path += Common::FromUtf8(std::to_string((*it)->Index));
            }
        }
        return path;
    }

    std::vector<Entry>& Entries;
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

Common::String ReadObjectClassName(const Por::ConstUnit& object) {
    Common::String name;
    try {
        object.GetTrait(KeyNames::Is).ForEachValue([&](const Por::ConstUnit& value) {
            if (name.empty())
                name = Common::FromUtf8(Por::Serialization::ReadRootString(value));
        });
    } catch (const Common::Error&) {
        return Common::String();
    }
    return name;
}

// ---- key search --------------------------------------------------------------------------------

const Por::View::Unit& GetObjectKey(const Por::View::Unit& object) {
    KeyHit hit;
    if (!KeySearch::Run(object, hit, nullptr))
        ThrowNoIdentification(NamedSite(COMMON_LINE_TAG, "GetObjectKey"));
    return *hit.Key;
}

bool HasObjectKey(const Por::View::Unit& object) {
    KeyHit hit;
    return KeySearch::Run(object, hit, nullptr);
}

Por::ConstUnit FindObjectKey(const Por::ConstUnit& object, Common::String& keyPath) {
    const Common::LineTag site = NamedSite(COMMON_LINE_TAG, "FindObjectKey");
    if (!object.IsValid())
        ThrowNullPointer(site);
    KeyHit hit;
    Common::String path;
    if (!KeySearch::Run(object.GetUnit(), hit, &path))
        ThrowNoIdentification(site);
    keyPath = path;
    if (hit.FromValue) {
        Por::Construction::UnitFactory* factory =
            object.GetFactory() ? object.GetFactory() : Por::GetDefaultUnitFactory();
        std::shared_ptr<const Por::View::Unit> copy(Por::Util::CopyUnit(*hit.Key, *factory));
        return Por::ConstUnit(std::move(copy));
    }
    return path.empty() ? object : object.ChildByPath(path);
}

Por::ConstUnit FindObjectKey(const Por::ConstUnit& object) {
    Common::String path;
    return FindObjectKey(object, path);
}

Common::String DescribeObjectKey(const Por::ConstUnit& object) {
    const Por::ConstUnit key = FindObjectKey(object);
    if (key.GetValueType() == Por::KindGuid)
        return Common::FromUtf8(Common::GuidToText(Por::Util::GetValue<Common::Guid>(key)));
    if (key.GetValueType() == Por::KindString)
        return u"'" + Por::Util::GetValue<Common::String>(key) + u"'";
    return u"identity " + Common::FromUtf8(Common::GuidToText(ComputeKeyGuid(key)));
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
    // The same identity as ComputeKeyGuid(FindObjectKey(object)), hashed in place: the key found
    // is the unit FindObjectKey's handle resolves to, or the trait value it copies.
    const Common::LineTag site = NamedSite(COMMON_LINE_TAG, "FindObjectKey");
    if (!object.IsValid())
        ThrowNullPointer(site);
    KeyHit hit;
    if (!KeySearch::Run(object.GetUnit(), hit, nullptr))
        ThrowNoIdentification(site);
    return ComputeKeyGuid(*hit.Key);
}

// ---- key-keeping mask --------------------------------------------------------------------------

KeyAttentiveMask::KeyAttentiveMask(const Por::ConstUnit& mask)
    : Por::PositiveMask(mask), Factory(nullptr) {}

KeyAttentiveMask::KeyAttentiveMask(std::shared_ptr<const Por::View::Unit> mask,
                                   Por::Construction::UnitFactory* factory)
    : Por::PositiveMask(std::move(mask), factory), Factory(factory) {}

Por::Construction::UnitPtr KeyAttentiveMask::ApplyTo(const Por::View::Unit& unit) const {
    KeyHit hit;
    Common::String path;
    const bool found = KeySearch::Run(unit, hit, &path);
    Por::Construction::UnitPtr masked = Por::PositiveMask::ApplyTo(unit);
    if (!found)
        return masked;
    return Por::Util::PutUnitInLocation(std::move(masked), *hit.Key, path, *Factory);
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
