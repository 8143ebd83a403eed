#pragma once
// View decorators: units that stand for another unit and change what a reader sees of it
// (a trait hidden, added or replaced, a top-level property removed, no traits at any depth)
// without copying or changing it. Copy a view with Por::Util::CopyUnit when a real unit is
// needed. A decorator borrows the decorated unit, which must outlive it and stay unchanged
// while it is used (one property-removing form shares ownership instead). Everything a
// decorator hands out that it made itself (Nil traits, value, property and unit wrappers) is
// kept by the decorator for its own lifetime, so handles may keep the addresses they are given.
// Several threads may read one decorator made for ViewSharing::Threads (the default), or
// different decorators over one unit; one made for ViewSharing::OneThread is read by the thread
// that made it only, and one made for ViewSharing::Transient also by no handle (see there).
#include "por/unit/delegating_unit_reader.h"
#include "por/unit/in_memory_unit.h"

#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace Por {

namespace View {

// How a view is read.
enum class ViewSharing {
    // By any number of threads at once; what it hands out stays at its address while it lives.
    Threads,
    // By the thread that made it only; what it hands out stays at its address while it lives.
    OneThread,
    // By the thread that made it, within one call, and never through a handle: the wrappers it
    // hands out live only while the visit or processor call that receives them runs. The views
    // the library makes and drops inside one operation (copies, comparisons, merges).
    Transient,
};

}  // namespace View

namespace View::Detail {

// Keeps the wrappers a decorator hands out, one per wrapped object (and, where two objects
// make it, per pair) and wrapper type, so every caller sees the same wrapper at the same address
// for as long as the decorator lives. Wrappers are made in place in an arena and found by
// address; they are destroyed with the store, in reverse order of making. A store shared by
// threads takes a mutex per lookup; a one-thread store takes none.
class DecorationStore : public Common::NonCopyable {
public:
    explicit DecorationStore(ViewSharing sharing = ViewSharing::Threads) : Sharing(sharing) {}
    ~DecorationStore() {
        for (auto made = Made.rbegin(); made != Made.rend(); ++made)
            made->Destroy(made->Object);
    }

    // Calls `use` with the wrapper of type T for the key: the one kept for it, made as
    // T(args...) the first time the key is asked for, or in a transient store one made for this
    // call only.
    template <typename T, typename Use, typename... Args>
    decltype(auto) Hand(const void* first, const void* second, Use&& use, Args&&... args) {
        if (Sharing == ViewSharing::Transient) {
            T wrapper(std::forward<Args>(args)...);
            return use(wrapper);
        }
        return use(Obtain<T>(first, second, std::forward<Args>(args)...));
    }

    // The wrapper of type T kept for the key, made as T(args...) the first time the key is
    // asked for. Not for a transient store.
    template <typename T, typename... Args>
    T& Obtain(const void* first, const void* second, Args&&... args) {
        const Key key{first, second, &TypeTag<T>::Id};
        if (Sharing != ViewSharing::Threads)
            return FindOrMake<T>(key, std::forward<Args>(args)...);
        std::lock_guard<std::mutex> lock(Mutex);
        return FindOrMake<T>(key, std::forward<Args>(args)...);
    }

private:
    // One address per wrapper type: the key's third part, compared without type names.
    template <typename T>
    struct TypeTag {
        static constexpr char Id = 0;
    };
    struct Key {
        const void* First;
        const void* Second;
        const void* Type;
        bool operator==(const Key& other) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            const auto a = reinterpret_cast<uintptr_t>(key.First);
            const auto b = reinterpret_cast<uintptr_t>(key.Second);
            const auto c = reinterpret_cast<uintptr_t>(key.Type);
            return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^
                                       (c >> 3));
        }
    };
    struct MadeWrapper {
        void* Object;
        void (*Destroy)(void*);
    };

    template <typename T, typename... Args>
    T& FindOrMake(const Key& key, Args&&... args) {
        auto found = Items.find(key);
        if (found != Items.end())
            return *static_cast<T*>(found->second);
        void* place = Arena.allocate(sizeof(T), alignof(T));
        T* item = new (place) T(std::forward<Args>(args)...);
        Made.push_back(MadeWrapper{item, [](void* object) { static_cast<T*>(object)->~T(); }});
        Items.emplace(key, item);
        return *item;
    }

    const ViewSharing Sharing;
    std::mutex Mutex;
    std::pmr::monotonic_buffer_resource Arena;
    std::pmr::unordered_map<Key, void*, KeyHash> Items{&Arena};
    std::pmr::vector<MadeWrapper> Made{&Arena};
};

// Raises 0x00FA0001 "POR: This view cannot iterate its properties by iterator; use ForEach or
// Find." for the composite views that hand out no property iterator.
[[noreturn]] void ThrowPropertyIteratorUnsupported(Common::LineTag tag);

}  // namespace View::Detail

// A trait named `name` whose unit is the trait's own in-memory Nil unit without traits.
class NilTraitHolder : public View::Trait {
public:
    explicit NilTraitHolder(const Title& name) : Name(name) {}
    const Title& GetName() const override { return Name; }
    const View::Unit& GetUnit() const override { return Nil; }

private:
    Title Name;
    Object<NilValueHolder> Nil;
};

namespace View {

// The empty trait set shared by the whole process; never changes.
const Traits& GetEmptyTraits();

// ---- trait sets ------------------------------------------------------------------------------

// With `hide` set: the inner traits whose name differs from the name; clear: only those whose
// name equals it. Names compare by text.
class SieveTraits : public Traits {
public:
    SieveTraits(const Traits& inner, const Title& name, bool hide)
        : Inner(&inner), Name(name), Hide(hide) {}
    void ForEach(ItemProcessor<const Trait>& processor) const override;
    void Find(const Title& name, ItemProcessor<const Trait>& processor) const override;

private:
    const Traits* Inner;
    Title Name;
    bool Hide;
};

// The inner traits without those of the name.
class ExcludingTraits : public SieveTraits {
public:
    ExcludingTraits(const Traits& inner, const Title& name) : SieveTraits(inner, name, true) {}
};

// The inner traits plus the extra trait at its place in (name, unit) order; not added when an
// equal trait is present. A processor that stops the enumeration never receives the extra
// trait afterwards. The extra trait is borrowed.
class ExpandingTraits : public Traits {
public:
    ExpandingTraits(const Traits& inner, const Trait& extra) : Inner(&inner), Extra(&extra) {}
    void ForEach(ItemProcessor<const Trait>& processor) const override;
    void Find(const Title& name, ItemProcessor<const Trait>& processor) const override;

private:
    const Traits* Inner;
    const Trait* Extra;
};

// The inner traits plus a Nil trait of the name, placed and deduplicated like ExpandingTraits.
// The Nil trait is the decorator's own and lives as long as it.
class ExpandingNilTraits : public Traits {
public:
    ExpandingNilTraits(const Traits& inner, const Title& name)
        : Holder(name), Expanding(inner, Holder) {}
    void ForEach(ItemProcessor<const Trait>& processor) const override {
        Expanding.ForEach(processor);
    }
    void Find(const Title& name, ItemProcessor<const Trait>& processor) const override {
        Expanding.Find(name, processor);
    }

private:
    NilTraitHolder Holder;
    ExpandingTraits Expanding;
};

// The inner traits without those of the removed name, plus a Nil trait of the added name.
class ReplacingTraits : public Traits {
public:
    ReplacingTraits(const Traits& inner, const Title& removed, const Title& added)
        : Excluding(inner, removed), Expanding(Excluding, added) {}
    void ForEach(ItemProcessor<const Trait>& processor) const override {
        Expanding.ForEach(processor);
    }
    void Find(const Title& name, ItemProcessor<const Trait>& processor) const override {
        Expanding.Find(name, processor);
    }

private:
    ExcludingTraits Excluding;
    ExpandingNilTraits Expanding;
};

// A trait over a borrowed name and unit.
class WeakTrait : public Trait {
public:
    WeakTrait(const Title& name, const Unit& unit) : Name(&name), Value(&unit) {}
    const Title& GetName() const override { return *Name; }
    const Unit& GetUnit() const override { return *Value; }

private:
    const Title* Name;
    const Unit* Value;
};

// ---- units -----------------------------------------------------------------------------------

// Shows the inner unit unchanged; the base of decorators that replace one side of it.
class DelegatingUnit : public Unit {
public:
    explicit DelegatingUnit(const Unit& inner) : Inner(&inner) {}
    void Accept(UnitReader& reader) const override { Inner->Accept(reader); }
    const Traits& GetTraits() const override { return Inner->GetTraits(); }

protected:
    const Unit* Inner;
};

// The inner unit seen through a SieveTraits over its traits.
class SieveTraitsUnit : public DelegatingUnit {
public:
    SieveTraitsUnit(const Unit& inner, const Title& name, bool hide)
        : DelegatingUnit(inner), Sieve(inner.GetTraits(), name, hide) {}
    const Traits& GetTraits() const override { return Sieve; }

private:
    SieveTraits Sieve;
};

// The inner unit without its own traits of the name; units below it are unchanged.
class ExcludeTraitUnit : public SieveTraitsUnit {
public:
    ExcludeTraitUnit(const Unit& inner, const Title& name) : SieveTraitsUnit(inner, name, true) {}
};

// The inner unit's value without any trait of its own.
class HideTraitsUnit : public Unit {
public:
    explicit HideTraitsUnit(const Unit& inner) : Inner(&inner) {}
    void Accept(UnitReader& reader) const override { Inner->Accept(reader); }
    const Traits& GetTraits() const override { return GetEmptyTraits(); }

private:
    const Unit* Inner;
};

// The inner unit with one more trait (borrowed), unless an equal trait is already there.
class UnitWithExtraTrait : public Unit {
public:
    UnitWithExtraTrait(const Unit& inner, const Trait& extra)
        : Inner(&inner), Expanding(inner.GetTraits(), extra) {}
    void Accept(UnitReader& reader) const override { Inner->Accept(reader); }
    const Traits& GetTraits() const override { return Expanding; }

private:
    const Unit* Inner;
    ExpandingTraits Expanding;
};

// The inner unit with every trait of the removed name left out and a Nil trait of the added
// name shown, whether or not a removed trait was there.
class ReplaceTraitUnit : public Unit {
public:
    ReplaceTraitUnit(const Unit& inner, const Title& removed, const Title& added)
        : Inner(&inner), Replacing(inner.GetTraits(), removed, added) {}
    void Accept(UnitReader& reader) const override { Inner->Accept(reader); }
    const Traits& GetTraits() const override { return Replacing; }

private:
    const Unit* Inner;
    ReplacingTraits Replacing;
};

// The inner unit whose own composite value hides the property of the name (ForEach, Find and
// the property iterator skip it); any other kind is shown unchanged, and the properties handed
// out are the inner ones, so nested composites keep a property of the same name.
class PropertyRemovingUnitDecorator : public Unit {
public:
    class Reader;
    class Value;
    struct IteratorState;

    // Borrows the unit.
    PropertyRemovingUnitDecorator(const Unit& inner, const Title& name);
    // Shares ownership of the unit for the decorator's lifetime.
    PropertyRemovingUnitDecorator(std::shared_ptr<const Unit> inner, const Title& name);
    ~PropertyRemovingUnitDecorator() override;

    void Accept(UnitReader& reader) const override;
    const Traits& GetTraits() const override { return Inner->GetTraits(); }

private:
    const Unit* Inner;
    Title Name;
    std::shared_ptr<const Unit> Owner;
    mutable Detail::DecorationStore Wrappers;
};

// Processes the inner properties, skipping (and continuing past) the one of the removed name.
class SkippingProcessor : public ItemProcessor<const Property> {
public:
    SkippingProcessor(ItemProcessor<const Property>& target, const Title& name)
        : Target(&target), Name(&name) {}
    bool Process(const Property& property) override;

private:
    ItemProcessor<const Property>* Target;
    const Title* Name;
};

// ---- recursive decoration --------------------------------------------------------------------

// Views in which every unit reached, at any depth (array elements and property units), is seen
// through the unit decorator D (a unit built over a borrowed unit): UnitDecorator<HideTraitsUnit>
// shows the whole tree without a trait anywhere. The wrappers made on the way are kept by the
// top decorator's store. GetProperties of a decorated composite raises: enumerate with ForEach or
// Find.
namespace RecursiveDecoration {

template <typename D>
class UnitDecorator : public Unit {
public:
    // The top of a decoration: keeps the wrappers of everything below it.
    explicit UnitDecorator(const Unit& inner, ViewSharing sharing = ViewSharing::Threads)
        : Own(std::make_unique<Detail::DecorationStore>(sharing)), Store(Own.get()),
          Decorated(inner) {}
    // A unit inside a decoration; the store belongs to the top decorator.
    UnitDecorator(const Unit& inner, Detail::DecorationStore& store)
        : Store(&store), Decorated(inner) {}

    void Accept(UnitReader& reader) const override;
    const Traits& GetTraits() const override { return Decorated.GetTraits(); }

private:
    std::unique_ptr<Detail::DecorationStore> Own;
    Detail::DecorationStore* Store;
    D Decorated;
};

// Hands each element to the target as a decorated unit.
template <typename D>
class UnitProcessorDecorator : public ItemProcessor<const Unit> {
public:
    UnitProcessorDecorator(ItemProcessor<const Unit>& target, Detail::DecorationStore& store)
        : Target(&target), Store(&store) {}
    bool Process(const Unit& unit) override {
        return Store->template Hand<UnitDecorator<D>>(
            &unit, nullptr, [this](UnitDecorator<D>& decorated) { return Target->Process(decorated); },
            unit, *Store);
    }

private:
    ItemProcessor<const Unit>* Target;
    Detail::DecorationStore* Store;
};

template <typename D>
class ArrayValueDecorator : public ArrayValue {
public:
    ArrayValueDecorator(const ArrayValue& inner, Detail::DecorationStore& store)
        : Inner(&inner), Store(&store) {}
    bool IsEmpty() const override { return Inner->IsEmpty(); }
    uint64_t Size() const override { return Inner->Size(); }
    void Front(ItemProcessor<const Unit>& processor) const override {
        UnitProcessorDecorator<D> decorator(processor, *Store);
        Inner->Front(decorator);
    }
    void Back(ItemProcessor<const Unit>& processor) const override {
        UnitProcessorDecorator<D> decorator(processor, *Store);
        Inner->Back(decorator);
    }
    void At(uint64_t index, ItemProcessor<const Unit>& processor) const override {
        UnitProcessorDecorator<D> decorator(processor, *Store);
        Inner->At(index, decorator);
    }
    void ForEach(ItemProcessor<const Unit>& processor) const override {
        UnitProcessorDecorator<D> decorator(processor, *Store);
        Inner->ForEach(decorator);
    }

private:
    const ArrayValue* Inner;
    Detail::DecorationStore* Store;
};

// The inner property's name with its unit decorated.
template <typename D>
class PropertyDecorator : public Property {
public:
    PropertyDecorator(const Property& inner, Detail::DecorationStore& store)
        : Inner(&inner), Decorated(inner.GetUnit(), store) {}
    const Title& GetName() const override { return Inner->GetName(); }
    const Unit& GetUnit() const override { return Decorated; }

private:
    const Property* Inner;
    UnitDecorator<D> Decorated;
};

template <typename D>
class PropertyProcessorDecorator : public ItemProcessor<const Property> {
public:
    PropertyProcessorDecorator(ItemProcessor<const Property>& target,
                               Detail::DecorationStore& store)
        : Target(&target), Store(&store) {}
    bool Process(const Property& property) override {
        return Store->template Hand<PropertyDecorator<D>>(
            &property, nullptr,
            [this](PropertyDecorator<D>& decorated) { return Target->Process(decorated); }, property,
            *Store);
    }

private:
    ItemProcessor<const Property>* Target;
    Detail::DecorationStore* Store;
};

template <typename D>
class CompositeValueDecorator : public CompositeValue {
public:
    CompositeValueDecorator(const CompositeValue& inner, Detail::DecorationStore& store)
        : Inner(&inner), Store(&store) {}
    void ForEach(ItemProcessor<const Property>& processor) const override {
        PropertyProcessorDecorator<D> decorator(processor, *Store);
        Inner->ForEach(decorator);
    }
    bool Find(const Title& name, ItemProcessor<const Property>& processor) const override {
        PropertyProcessorDecorator<D> decorator(processor, *Store);
        return Inner->Find(name, decorator);
    }
    // Not supported: raises rather than iterating nothing.
    Iterator<const Property> GetProperties() const override {
        Detail::ThrowPropertyIteratorUnsupported(COMMON_LINE_TAG);
    }

private:
    const CompositeValue* Inner;
    Detail::DecorationStore* Store;
};

// Passes scalar and complex values unchanged; arrays and composites go out decorated.
template <typename D>
class UnitReaderDecorator : public DelegatingUnitReader {
public:
    using DelegatingUnitReader::Visit;
    UnitReaderDecorator(UnitReader& target, Detail::DecorationStore& store)
        : DelegatingUnitReader(target), Store(&store) {}
    void Visit(const ArrayValue& value) override {
        Store->template Hand<ArrayValueDecorator<D>>(
            &value, nullptr, [this](ArrayValueDecorator<D>& decorated) { GetTarget().Visit(decorated); },
            value, *Store);
    }
    void Visit(const CompositeValue& value) override {
        Store->template Hand<CompositeValueDecorator<D>>(
            &value, nullptr,
            [this](CompositeValueDecorator<D>& decorated) { GetTarget().Visit(decorated); }, value,
            *Store);
    }

private:
    Detail::DecorationStore* Store;
};

template <typename D>
void UnitDecorator<D>::Accept(UnitReader& reader) const {
    UnitReaderDecorator<D> decorator(reader, *Store);
    Decorated.Accept(decorator);
}

}  // namespace RecursiveDecoration

// Unit equality of the two units with traits ignored at every level.
bool AreUnitsEqualIgnoringTraits(const Unit& first, const Unit& second);

}  // namespace View
}  // namespace Por
