#pragma once
// The POR unit model: a unit is one value of one of 17 kinds plus a set of named traits; arrays
// and composites hold further units, so units form trees. Three layers of interfaces reach them:
// View (read), Modification (change values in place) and Construction (build: traits, properties,
// ownership moves); each derives from the one before. Values are reached by double dispatch: a
// unit accepts a visitor of its layer and calls the Visit of its own kind. Iterations hand items
// to an ItemProcessor whose true answer stops them.
// Ownership: units are single-owner trees handed over as std::unique_ptr; references handed to
// visitors and processors are borrowed for the call. Threads: any number of readers of an
// unchanged tree; every change needs exclusive access to the whole tree.
#include "por/unit/platform.h"
#include "por/unit/title.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Por {

// The byte vector of a Blob value.
using Blob = std::vector<uint8_t>;

// The ten scalar kinds (1 to 10) and the four complex kinds (11 to 14) in kind order:
// X(type, kind index, factory suffix).
#define POR_FOR_EACH_SCALAR_KIND(X) \
    X(bool, 1, Bool)                \
    X(uint8_t, 2, UInt8)            \
    X(int8_t, 3, Int8)              \
    X(uint16_t, 4, UInt16)          \
    X(int16_t, 5, Int16)            \
    X(uint32_t, 6, UInt32)          \
    X(int32_t, 7, Int32)            \
    X(uint64_t, 8, UInt64)          \
    X(int64_t, 9, Int64)            \
    X(double, 10, Double)
#define POR_FOR_EACH_COMPLEX_KIND(X) \
    X(::Por::Blob, 11, Blob)         \
    X(::Common::Guid, 12, Guid)      \
    X(::Common::String, 13, String)  \
    X(::Common::Error, 14, Error)

template <typename T>
class ItemProcessor;
template <typename T>
struct Iterator;

namespace View {
class Unit;
class Trait;
class Property;
class Traits;
class ArrayValue;
class CompositeValue;
class UnitReader;
}  // namespace View
namespace Modification {
class Unit;
class Property;
class UnitWriter;
}  // namespace Modification
namespace Construction {
class Unit;
class Property;
class Traits;
class UnitBuilder;
using UnitPtr = std::unique_ptr<Unit>;
using PropertyPtr = std::unique_ptr<Property>;
}  // namespace Construction
namespace View {
using TraitPtr = std::unique_ptr<Trait>;
}

// A callback over the items of an iteration; Process answers true to stop it.
template <typename T>
class ItemProcessor : public Common::NonCopyable {
public:
    virtual ~ItemProcessor() = default;
    virtual bool Process(T& item) = 0;
};

// An item processor over a callable; for code that iterates with a lambda.
template <typename T, typename F>
class FunctionProcessor final : public ItemProcessor<T> {
public:
    explicit FunctionProcessor(F function) : Function(std::move(function)) {}
    bool Process(T& item) override { return Function(item); }

private:
    F Function;
};
template <typename T, typename F>
FunctionProcessor<T, F> MakeProcessor(F function) {
    return FunctionProcessor<T, F>(std::move(function));
}

// A forward iterator record over a container's items: the state, shared ownership of it and
// three functions over it. A fresh iterator stands on the first item; Get only while IsValid.
// The container must outlive the iterator and keep its items while it is used.
template <typename T>
struct Iterator {
    void* State = nullptr;
    std::shared_ptr<void> StateOwner;
    T& (*GetItem)(void* state) = nullptr;
    void (*Advance)(void* state) = nullptr;
    bool (*CheckValid)(void* state) = nullptr;

    T& Get() const { return GetItem(State); }
    void Next() { Advance(State); }
    bool IsValid() const { return State != nullptr && CheckValid(State); }
};

// An iterator over a shared state object whose static Get, Next and Valid take it as void*.
template <typename T, typename State>
Iterator<T> MakeIterator(std::shared_ptr<State> state) {
    Iterator<T> iterator;
    iterator.State = state.get();
    iterator.GetItem = &State::Get;
    iterator.Advance = &State::Next;
    iterator.CheckValid = &State::Valid;
    iterator.StateOwner = std::move(state);
    return iterator;
}

// ---------------------------------------------------------------------------------------------
// Value interfaces, one per kind and layer.

namespace View {

class NilValue : public Common::NonCopyable {
public:
    virtual ~NilValue() = default;
};

template <typename T>
class ScalarValue : public Common::NonCopyable {
public:
    using ValueType = T;
    virtual ~ScalarValue() = default;
    virtual T Get() const = 0;
};

template <typename T>
class ComplexValue : public Common::NonCopyable {
public:
    using ValueType = T;
    virtual ~ComplexValue() = default;
    virtual const T& Get() const = 0;
};

class ArrayValue : public Common::NonCopyable {
public:
    virtual ~ArrayValue() = default;
    virtual bool IsEmpty() const = 0;
    virtual uint64_t Size() const = 0;
    // Front, Back and At hand one element to the processor; an empty array or an index not
    // below Size raises 0xFA000F "POR: Out of range.".
    virtual void Front(ItemProcessor<const Unit>& processor) const = 0;
    virtual void Back(ItemProcessor<const Unit>& processor) const = 0;
    virtual void At(uint64_t index, ItemProcessor<const Unit>& processor) const = 0;
    virtual void ForEach(ItemProcessor<const Unit>& processor) const = 0;
};

class CompositeValue : public Common::NonCopyable {
public:
    virtual ~CompositeValue() = default;
    // Properties in name order until the processor answers true.
    virtual void ForEach(ItemProcessor<const Property>& processor) const = 0;
    // Hands the property of that name to the processor and answers true; false when absent.
    virtual bool Find(const Title& name, ItemProcessor<const Property>& processor) const = 0;
    virtual Iterator<const Property> GetProperties() const = 0;
};

}  // namespace View

namespace Modification {

class NilValue : public View::NilValue {};

template <typename T>
class ScalarValue : public View::ScalarValue<T> {
public:
    virtual void Set(T value) = 0;
};

template <typename T>
class ComplexValue : public View::ComplexValue<T> {
public:
    virtual void Set(const T& value) = 0;
};

class ArrayValue : public View::ArrayValue {
public:
    using View::ArrayValue::At;
    using View::ArrayValue::Back;
    using View::ArrayValue::ForEach;
    using View::ArrayValue::Front;

    virtual void Clear() = 0;
    // Inserts a deep copy of the unit before the element at the index (Size appends).
    virtual void Insert(uint64_t index, const View::Unit& unit) = 0;
    virtual void Erase(uint64_t index) = 0;
    virtual void Front(ItemProcessor<Unit>& processor) = 0;
    virtual void Back(ItemProcessor<Unit>& processor) = 0;
    virtual void PushBack(const View::Unit& unit) = 0;
    virtual void PushFront(const View::Unit& unit) = 0;
    // Nothing happens on an empty array.
    virtual void PopBack() = 0;
    virtual void PopFront() = 0;
    virtual void At(uint64_t index, ItemProcessor<Unit>& processor) = 0;
    virtual void ForEach(ItemProcessor<Unit>& processor) = 0;
};

class CompositeValue : public View::CompositeValue {
public:
    using View::CompositeValue::Find;
    using View::CompositeValue::ForEach;

    virtual void ForEach(ItemProcessor<Property>& processor) = 0;
    virtual bool Find(const Title& name, ItemProcessor<Property>& processor) = 0;
};

}  // namespace Modification

namespace Construction {

class NilValue : public Modification::NilValue {};

template <typename T>
class ScalarValue : public Modification::ScalarValue<T> {};

template <typename T>
class ComplexValue : public Modification::ComplexValue<T> {};

class ArrayValue : public Modification::ArrayValue {
public:
    using Modification::ArrayValue::At;
    using Modification::ArrayValue::Back;
    using Modification::ArrayValue::ForEach;
    using Modification::ArrayValue::Front;
    using Modification::ArrayValue::Insert;
    using Modification::ArrayValue::PushBack;
    using Modification::ArrayValue::PushFront;

    // The owning forms take the unit over without copying; a null unit raises 0xFA000B and a
    // bad index 0xFA000F, and in both cases the unit stays with the caller.
    virtual void Insert(uint64_t index, UnitPtr&& unit) = 0;
    virtual void Front(ItemProcessor<Unit>& processor) = 0;
    virtual void Back(ItemProcessor<Unit>& processor) = 0;
    virtual void PushBack(UnitPtr&& unit) = 0;
    virtual void PushFront(UnitPtr&& unit) = 0;
    virtual void At(uint64_t index, ItemProcessor<Unit>& processor) = 0;
    virtual void ForEach(ItemProcessor<Unit>& processor) = 0;
};

class CompositeValue : public Modification::CompositeValue {
public:
    using Modification::CompositeValue::Find;
    using Modification::CompositeValue::ForEach;
    using View::CompositeValue::GetProperties;

    virtual void ForEach(ItemProcessor<Property>& processor) = 0;
    virtual bool Find(const Title& name, ItemProcessor<Property>& processor) = 0;
    // Adds the property or replaces the one of the same name; null raises 0xFA000B.
    virtual void Set(PropertyPtr&& property) = 0;
    virtual void Remove(const Title& name) = 0;
    virtual Iterator<Property> GetProperties() = 0;
};

}  // namespace Construction

// ---------------------------------------------------------------------------------------------
// Visitors: one Visit per kind, in kind order.

#define POR_DECLARE_VISITS(NS, REF)                                              \
    virtual void Visit(REF NS::NilValue& value) = 0;                            \
    POR_FOR_EACH_SCALAR_KIND(POR_DECLARE_SCALAR_VISIT_##NS)                     \
    POR_FOR_EACH_COMPLEX_KIND(POR_DECLARE_COMPLEX_VISIT_##NS)                   \
    virtual void Visit(REF NS::ArrayValue& value) = 0;                          \
    virtual void Visit(REF NS::CompositeValue& value) = 0;

#define POR_DECLARE_SCALAR_VISIT_View(T, K, N) virtual void Visit(const View::ScalarValue<T>& value) = 0;
#define POR_DECLARE_COMPLEX_VISIT_View(T, K, N) virtual void Visit(const View::ComplexValue<T>& value) = 0;
#define POR_DECLARE_SCALAR_VISIT_Modification(T, K, N) virtual void Visit(Modification::ScalarValue<T>& value) = 0;
#define POR_DECLARE_COMPLEX_VISIT_Modification(T, K, N) virtual void Visit(Modification::ComplexValue<T>& value) = 0;
#define POR_DECLARE_SCALAR_VISIT_Construction(T, K, N) virtual void Visit(Construction::ScalarValue<T>& value) = 0;
#define POR_DECLARE_COMPLEX_VISIT_Construction(T, K, N) virtual void Visit(Construction::ComplexValue<T>& value) = 0;

namespace View {
class UnitReader : public Common::NonCopyable {
public:
    virtual ~UnitReader() = default;
    POR_DECLARE_VISITS(View, const)
};
}  // namespace View

namespace Modification {
class UnitWriter : public Common::NonCopyable {
public:
    virtual ~UnitWriter() = default;
    POR_DECLARE_VISITS(Modification, )
};
}  // namespace Modification

namespace Construction {
class UnitBuilder : public Common::NonCopyable {
public:
    virtual ~UnitBuilder() = default;
    POR_DECLARE_VISITS(Construction, )
};
}  // namespace Construction

// ---------------------------------------------------------------------------------------------
// Units, traits, properties.

namespace View {

class Unit : public Common::NonCopyable {
public:
    virtual ~Unit() = default;
    virtual void Accept(UnitReader& reader) const = 0;
    virtual const Traits& GetTraits() const = 0;
};

// A name and a unit; immutable (change a trait by removing it and adding a new one).
class Trait : public Common::NonCopyable {
public:
    virtual ~Trait() = default;
    virtual const Title& GetName() const = 0;
    virtual const Unit& GetUnit() const = 0;
};

class Property : public Common::NonCopyable {
public:
    virtual ~Property() = default;
    virtual const Title& GetName() const = 0;
    virtual const Unit& GetUnit() const = 0;
};

// The traits of a unit, sorted by name (strcmp), then by the unit order; never two equal in
// name and unit.
class Traits : public Common::NonCopyable {
public:
    virtual ~Traits() = default;
    virtual void ForEach(ItemProcessor<const Trait>& processor) const = 0;
    // Every trait of that name in set order until the processor answers true.
    virtual void Find(const Title& name, ItemProcessor<const Trait>& processor) const = 0;
};

}  // namespace View

namespace Modification {

class Unit : public View::Unit {
public:
    using View::Unit::Accept;
    virtual void Accept(UnitWriter& writer) = 0;
};

class Property : public View::Property {
public:
    using View::Property::GetUnit;
    virtual Unit& GetUnit() = 0;
};

class Traits : public View::Traits {};

}  // namespace Modification

namespace Construction {

class Unit : public Modification::Unit {
public:
    using Modification::Unit::Accept;
    using View::Unit::GetTraits;
    virtual void Accept(UnitBuilder& builder) = 0;
    virtual Traits& GetTraits() = 0;
};

class Property : public Modification::Property {
public:
    using View::Property::GetUnit;
    Unit& GetUnit() override = 0;
};

class Traits : public Modification::Traits {
public:
    // Inserts the trait at its place; one equal in name and unit to a present trait is
    // destroyed instead. Null raises 0xFA000B and changes nothing.
    virtual void Add(View::TraitPtr&& trait) = 0;
    // Destroys every trait of that name; answers how many there were.
    virtual uint32_t Remove(const Title& name) = 0;
};

}  // namespace Construction

}  // namespace Por
