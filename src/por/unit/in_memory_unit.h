#pragma once
// The in-memory implementation of every unit interface, and the factory that makes it. A unit is
// one allocation: Por::Object<H> holds its value holder H and its trait set as members; the trait
// vector is allocated only when the first trait arrives. Traits and properties are kept in sorted
// pointer vectors, so lookups are binary searches by name. The holders are exposed so that other
// factories can reuse them (names from a vocabulary, shared strings). No holder locks anything.
#include "por/unit/unit_factory.h"

#include <memory>
#include <vector>

namespace Por {

// ---- value holders --------------------------------------------------------------------------

class NilValueHolder : public Construction::NilValue {};

template <typename T>
class ScalarValueHolder : public Construction::ScalarValue<T> {
public:
    explicit ScalarValueHolder(T value) : Value(value) {}
    T Get() const override { return Value; }
    void Set(T value) override { Value = value; }

private:
    T Value;
};

template <typename T>
class ComplexValueHolder : public Construction::ComplexValue<T> {
public:
    explicit ComplexValueHolder(const T& value) : Value(value) {}
    explicit ComplexValueHolder(T&& value) : Value(std::move(value)) {}
    const T& Get() const override { return Value; }
    // An Error value shares the argument's record (one more reference, then the old one goes).
    void Set(const T& value) override { Value = value; }

private:
    T Value;
};

class ArrayValueHolder : public Construction::ArrayValue {
public:
    using Construction::ArrayValue::At;
    using Construction::ArrayValue::Back;
    using Construction::ArrayValue::ForEach;
    using Construction::ArrayValue::Front;
    using Construction::ArrayValue::Insert;
    using Construction::ArrayValue::PushBack;
    using Construction::ArrayValue::PushFront;

    bool IsEmpty() const override { return Elements.empty(); }
    uint64_t Size() const override { return Elements.size(); }
    void Front(ItemProcessor<const View::Unit>& processor) const override;
    void Back(ItemProcessor<const View::Unit>& processor) const override;
    void At(uint64_t index, ItemProcessor<const View::Unit>& processor) const override;
    void ForEach(ItemProcessor<const View::Unit>& processor) const override;

    void Clear() override { Elements.clear(); }
    void Insert(uint64_t index, const View::Unit& unit) override;
    void Erase(uint64_t index) override;
    void Front(ItemProcessor<Modification::Unit>& processor) override;
    void Back(ItemProcessor<Modification::Unit>& processor) override;
    void PushBack(const View::Unit& unit) override;
    void PushFront(const View::Unit& unit) override;
    void PopBack() override;
    void PopFront() override;
    void At(uint64_t index, ItemProcessor<Modification::Unit>& processor) override;
    void ForEach(ItemProcessor<Modification::Unit>& processor) override;

    void Insert(uint64_t index, Construction::UnitPtr&& unit) override;
    void Front(ItemProcessor<Construction::Unit>& processor) override;
    void Back(ItemProcessor<Construction::Unit>& processor) override;
    void PushBack(Construction::UnitPtr&& unit) override;
    void PushFront(Construction::UnitPtr&& unit) override;
    void At(uint64_t index, ItemProcessor<Construction::Unit>& processor) override;
    void ForEach(ItemProcessor<Construction::Unit>& processor) override;

    // Raises 0xFA000F "POR: Out of range." when the index is not below the limit.
    static void CheckOutOfRange(uint64_t index, uint64_t limit);

private:
    Construction::Unit& Element(uint64_t index) const;

    std::vector<Construction::UnitPtr> Elements;
};

class CompositeValueHolder : public Construction::CompositeValue {
public:
    using Construction::CompositeValue::Find;
    using Construction::CompositeValue::ForEach;
    using Construction::CompositeValue::GetProperties;

    // The state behind GetProperties: a position in the sorted property vector.
    struct IteratorState {
        uint64_t Position = 0;
        const std::vector<Construction::PropertyPtr>* Properties = nullptr;
    };

    void ForEach(ItemProcessor<const View::Property>& processor) const override;
    bool Find(const Title& name, ItemProcessor<const View::Property>& processor) const override;
    Iterator<const View::Property> GetProperties() const override;
    void ForEach(ItemProcessor<Modification::Property>& processor) override;
    bool Find(const Title& name, ItemProcessor<Modification::Property>& processor) override;
    void ForEach(ItemProcessor<Construction::Property>& processor) override;
    bool Find(const Title& name, ItemProcessor<Construction::Property>& processor) override;
    void Set(Construction::PropertyPtr&& property) override;
    void Remove(const Title& name) override;
    Iterator<Construction::Property> GetProperties() override;

private:
    // The property of that name, or null.
    Construction::Property* Lookup(const Title& name) const;

    // Sorted by name (strcmp), one per name.
    std::vector<Construction::PropertyPtr> Properties;
};

// ---- traits and properties ------------------------------------------------------------------

class PropertyHolder : public Construction::Property {
public:
    // A null unit raises 0xFA000B and leaves the unit pointer with the caller.
    PropertyHolder(const Title& name, Construction::UnitPtr&& unit);
    const Title& GetName() const override { return Name; }
    const View::Unit& GetUnit() const override { return *Value; }
    Construction::Unit& GetUnit() override { return *Value; }

private:
    Title Name;
    Construction::UnitPtr Value;
};

class TraitHolder : public View::Trait {
public:
    // A null unit raises 0xFA000B and leaves the unit pointer with the caller.
    TraitHolder(const Title& name, Construction::UnitPtr&& unit);
    const Title& GetName() const override { return Name; }
    const View::Unit& GetUnit() const override { return *Value; }

private:
    Title Name;
    Construction::UnitPtr Value;
};

class TraitsHolder : public Construction::Traits {
public:
    void ForEach(ItemProcessor<const View::Trait>& processor) const override;
    void Find(const Title& name, ItemProcessor<const View::Trait>& processor) const override;
    void Add(View::TraitPtr&& trait) override;
    uint32_t Remove(const Title& name) override;

private:
    using TraitVector = std::vector<View::TraitPtr>;
    // Null until the first Add: most units never carry a trait.
    std::unique_ptr<TraitVector> Items;
};

// ---- the unit -------------------------------------------------------------------------------

// A unit: the value holder and the trait set. The trait set is destroyed before the value.
template <typename H>
class Object : public Construction::Unit {
public:
    template <typename... Args>
    explicit Object(Args&&... args) : Value(std::forward<Args>(args)...) {}

    void Accept(View::UnitReader& reader) const override { reader.Visit(Value); }
    void Accept(Modification::UnitWriter& writer) override { writer.Visit(Value); }
    void Accept(Construction::UnitBuilder& builder) override { builder.Visit(Value); }
    const View::Traits& GetTraits() const override { return TraitSet; }
    Construction::Traits& GetTraits() override { return TraitSet; }

private:
    H Value;
    TraitsHolder TraitSet;
};

// ---- the factory ----------------------------------------------------------------------------

namespace Construction {

// Makes in-memory units with plain names. Has no state: creating one is free, and the shared
// instance may be used from any thread.
class InMemoryUnitFactory : public UnitFactory {
public:
    // The process-wide instance, created on first use.
    static InMemoryUnitFactory& Instance();

    UnitPtr CreateNil() override;
#define POR_OVERRIDE_CREATE_SCALAR(T, K, N) UnitPtr Create##N(T value) override;
    POR_FOR_EACH_SCALAR_KIND(POR_OVERRIDE_CREATE_SCALAR)
#undef POR_OVERRIDE_CREATE_SCALAR
#define POR_OVERRIDE_CREATE_COMPLEX(T, K, N) UnitPtr Create##N(const T& value) override;
    POR_FOR_EACH_COMPLEX_KIND(POR_OVERRIDE_CREATE_COMPLEX)
#undef POR_OVERRIDE_CREATE_COMPLEX
    UnitPtr CreateArray() override;
    UnitPtr CreateComposite() override;
    View::TraitPtr CreateTrait(const Title& name, UnitPtr&& unit) override;
    PropertyPtr CreateProperty(const Title& name, UnitPtr&& unit) override;
};

}  // namespace Construction

namespace Util {
// The array step of the diff: null when both arrays are equal element by element; otherwise a
// new array unit holding copies of the second array's elements, marked with the Nil trait
// "FullElementCopy".
Construction::UnitPtr DiffArrayValues(const View::ArrayValue& first, const View::ArrayValue& second,
                                      Construction::UnitFactory& factory);
}  // namespace Util

}  // namespace Por
