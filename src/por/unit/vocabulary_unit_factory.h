#pragma once
// The vocabulary unit factory: the process's default unit factory. It makes the same in-memory
// units as InMemoryUnitFactory, but the names of the traits and properties it creates are interned
// in one shared StringVocabulary (object trees repeat the same few hundred names), and String
// values equal to one of a set of frequent texts share one copy of that text. The default factory
// is made on first use (also during static initialisation) and deleted at exit. Interning is
// thread-safe: the fixed names are read without a lock, names interned earlier at run time under
// a shared lock, new names added under the exclusive lock; units made by the factory follow the
// ordinary unit rules (one writer, no sharing of a tree across threads).
#include "por/unit/in_memory_unit.h"

#include <boost/unordered_map.hpp>

#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace Por::Construction {

// Interned names and the shared String values. Entries are never removed while the vocabulary
// lives; each holder keeps its title or string alive by its own shared reference, except where
// the vocabulary lasts until the process ends (the default factory's): its entries carry no
// reference, so that units made on several threads do not all count the same few names.
class StringVocabulary : public Common::NonCopyable {
public:
    using Entry = std::pair<const Title*, std::shared_ptr<const Title>>;
    using SharedString = std::pair<const Common::String*, std::shared_ptr<const Common::String>>;

    // Fills the fixed name table and the predefined values. A lasting vocabulary must never be
    // destroyed: the titles and strings it hands out are referenced by plain pointers.
    explicit StringVocabulary(bool lasting = false);

    // The interned entry equal to the title: from the fixed table without locking, otherwise from
    // the growing table under the shared lock, or newly added to it (as a copy of the text) under
    // the exclusive lock. The entry's Hash is always computed.
    Entry Intern(const Title& title);

    // The predefined value equal to the text (same code units); {null, empty} when there is none.
    SharedString FindPredefined(const Common::String& text) const;

    // Whether the vocabulary lasts until the process ends (its entries carry no reference).
    bool IsLasting() const { return Lasting; }

    // How many names the growing table holds (for diagnostics and tests).
    size_t GetGrowingSize();

private:
    // The lookup key: the entry's text (kept alive by the entry) and its name hash.
    struct Key {
        const char* Text;
        uint64_t Hash;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const { return static_cast<size_t>(key.Hash); }
    };
    struct KeyEqual {
        bool operator()(const Key& a, const Key& b) const;
    };
    using Table = boost::unordered_map<Key, std::shared_ptr<const Title>, KeyHash, KeyEqual>;

    // The entry of a title of the tables: with a reference unless the vocabulary lasts.
    Entry Share(const std::shared_ptr<const Title>& title) const;

    std::shared_mutex Lock;  // guards Growing
    Table Fixed;    // filled by the constructor, read-only afterwards
    Table Growing;  // every other name interned at run time
    const bool Lasting;
    // Sorted by length in code units, then by the code units' bytes as stored in memory.
    std::vector<SharedString> Predefined;
};

// Makes units through the in-memory holders, with names interned in the vocabulary and shared
// predefined strings. Not polymorphic: TypedFactoryAdaptor turns it into a UnitFactory.
class VocabularyUnitFactory {
public:
    explicit VocabularyUnitFactory(std::shared_ptr<StringVocabulary> vocabulary)
        : Vocabulary(std::move(vocabulary)) {}

    UnitPtr CreateNil() { return InMemoryUnitFactory::Instance().CreateNil(); }
#define POR_VOCABULARY_CREATE_SCALAR(T, K, N) \
    UnitPtr Create##N(T value) { return InMemoryUnitFactory::Instance().Create##N(value); }
    POR_FOR_EACH_SCALAR_KIND(POR_VOCABULARY_CREATE_SCALAR)
#undef POR_VOCABULARY_CREATE_SCALAR
    UnitPtr CreateBlob(const Blob& value) { return InMemoryUnitFactory::Instance().CreateBlob(value); }
    UnitPtr CreateGuid(const Common::Guid& value) {
        return InMemoryUnitFactory::Instance().CreateGuid(value);
    }
    // A predefined text gives a unit sharing that text; any other text a private copy.
    UnitPtr CreateString(const Common::String& value);
    UnitPtr CreateError(const Common::Error& value) {
        return InMemoryUnitFactory::Instance().CreateError(value);
    }
    UnitPtr CreateArray() { return InMemoryUnitFactory::Instance().CreateArray(); }
    UnitPtr CreateComposite() { return InMemoryUnitFactory::Instance().CreateComposite(); }
    // The name is interned first; a null unit then raises 0xFA000B and nothing is created.
    View::TraitPtr CreateTrait(const Title& name, UnitPtr&& unit);
    PropertyPtr CreateProperty(const Title& name, UnitPtr&& unit);

    StringVocabulary& GetVocabulary() const { return *Vocabulary; }

private:
    std::shared_ptr<StringVocabulary> Vocabulary;
};

// A trait whose name is an interned title.
class VocabularyTraitHolder : public View::Trait {
public:
    // A null unit raises 0xFA000B and leaves the unit pointer with the caller.
    VocabularyTraitHolder(StringVocabulary::Entry name, UnitPtr&& unit);
    const Title& GetName() const override { return *Name; }
    const View::Unit& GetUnit() const override { return *Value; }

private:
    const Title* Name;
    std::shared_ptr<const Title> NameOwner;
    UnitPtr Value;
};

// A property whose name is an interned title.
class VocabularyPropertyHolder : public Property {
public:
    // A null unit raises 0xFA000B and leaves the unit pointer with the caller.
    VocabularyPropertyHolder(StringVocabulary::Entry name, UnitPtr&& unit);
    const Title& GetName() const override { return *Name; }
    const View::Unit& GetUnit() const override { return *Value; }
    Unit& GetUnit() override { return *Value; }

private:
    const Title* Name;
    std::shared_ptr<const Title> NameOwner;
    UnitPtr Value;
};

// A String value that shares its text with other units until Set gives it a private one.
class VocabularyStringValue : public ComplexValue<Common::String> {
public:
    explicit VocabularyStringValue(StringVocabulary::SharedString text)
        : Text(text.first), TextOwner(std::move(text.second)) {}
    const Common::String& Get() const override { return *Text; }
    // Makes a new private string; units that shared the old one keep it.
    void Set(const Common::String& value) override;

private:
    const Common::String* Text;
    std::shared_ptr<const Common::String> TextOwner;
};

// A new vocabulary factory with a new vocabulary, or with the given one.
std::unique_ptr<UnitFactory> CreateVocabularyUnitFactory();
std::unique_ptr<UnitFactory> CreateVocabularyUnitFactory(
    std::shared_ptr<StringVocabulary> vocabulary);

}  // namespace Por::Construction

namespace Por::Detail {

// Implements the factory interface Base (whose units are U) by forwarding every operation to an
// F held by pointer; F need not be polymorphic. The pointed-to factory must outlive the adaptor.
template <typename F, typename Base, typename U>
class TypedFactoryAdaptor : public Base {
public:
    using UnitPointer = std::unique_ptr<U>;

    explicit TypedFactoryAdaptor(F* factory) : Factory(factory) {}

    UnitPointer CreateNil() override { return Factory->CreateNil(); }
#define POR_ADAPT_CREATE_SCALAR(T, K, N) \
    UnitPointer Create##N(T value) override { return Factory->Create##N(value); }
    POR_FOR_EACH_SCALAR_KIND(POR_ADAPT_CREATE_SCALAR)
#undef POR_ADAPT_CREATE_SCALAR
#define POR_ADAPT_CREATE_COMPLEX(T, K, N) \
    UnitPointer Create##N(const T& value) override { return Factory->Create##N(value); }
    POR_FOR_EACH_COMPLEX_KIND(POR_ADAPT_CREATE_COMPLEX)
#undef POR_ADAPT_CREATE_COMPLEX
    UnitPointer CreateArray() override { return Factory->CreateArray(); }
    UnitPointer CreateComposite() override { return Factory->CreateComposite(); }
    View::TraitPtr CreateTrait(const Title& name, UnitPointer&& unit) override {
        return Factory->CreateTrait(name, std::move(unit));
    }
    Construction::PropertyPtr CreateProperty(const Title& name, UnitPointer&& unit) override {
        return Factory->CreateProperty(name, std::move(unit));
    }

protected:
    F* Factory;
};

// Stores the process-wide default factory, made on the first call and deleted at exit.
void LoadDefaultUnitFactory(Construction::UnitFactory*& factory);

}  // namespace Por::Detail

namespace Por::Construction {

template <typename F>
class TypedFactoryAdaptor
    : public Por::Detail::TypedFactoryAdaptor<F, UnitFactory, Unit> {
public:
    explicit TypedFactoryAdaptor(F* factory)
        : Por::Detail::TypedFactoryAdaptor<F, UnitFactory, Unit>(factory) {}
};

}  // namespace Por::Construction
