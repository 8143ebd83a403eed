/*
 * Keeps units in memory: scalars and other single values, arrays, name-sorted properties and trait
 * sets, along with the factory that builds them and the step that compares two arrays. The view,
 * modification and construction overloads of a holder work on the same vector and differ in the
 * type they show to the processor. A processor ends a walk by returning true. Units passed by
 * const reference are copied in, while owned pointers are checked for null and then moved in.
 * Lookups by name depend on the sorted order that Set and Add maintain, so nothing else may insert
 * into those vectors.
 */
#include "por/unit/in_memory_unit.h"

#include "por/unit/module_error.h"
#include "por/utilities/unit_compare.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"

#include <algorithm>
#include <cstring>

namespace Por {

namespace {

// Index of the first item whose name is not below the given name (strcmp).
template <typename Vector>
size_t LowerBoundByName(const Vector& items, const char* name) {
    // Builders and the blob reader add properties in name order: a name after the last one is
    // found with one comparison.
    if (items.empty() || std::strcmp(items.back()->GetName().GetText(), name) < 0)
        return items.size();
    // Names before low are below the wanted one, and names from high on are not. With a, c, e and
    // the name "d", the probe at 1 moves low to 2, the probe at 2 moves high to 2, and the answer
    // is 2.
    size_t low = 0, high = items.size();
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (std::strcmp(items[middle]->GetName().GetText(), name) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    // The item at this index may carry a different, greater name, so callers compare once more
    // before treating it as a match.
    return low;
}

// The trait order: name, then unit; exactly -1, 0 or 1.
int CompareTraits(const View::Trait& a, const View::Trait& b) {
    int byName = CompareTitles(a.GetName(), b.GetName());
    if (byName != 0)
        return byName < 0 ? -1 : 1;
    // Traits of the same name are ordered by their units, so one name may occur several times with
    // different units.
    return Util::CompareUnits(a.GetUnit(), b.GetUnit());
}

}  // namespace

// ---- array ----------------------------------------------------------------------------------

void ArrayValueHolder::CheckOutOfRange(uint64_t index, uint64_t limit) {
    // The limit itself is excluded. With three elements, Element passes 3 and accepts 0 to 2,
    // while Insert passes 4 and also accepts 3, which appends.
    if (index >= limit)
        Detail::ThrowOutOfRange(COMMON_LINE_TAG);
}

// A const method can return a mutable unit because the constness of a unique_ptr does not extend
// to what it points at. The const overloads narrow it again by passing it on as a View::Unit.
Construction::Unit& ArrayValueHolder::Element(uint64_t index) const {
    CheckOutOfRange(index, Size());
    return *Elements[index];
}

// An empty array has no first or last element; reading one is refused like a bad index.
void ArrayValueHolder::Front(ItemProcessor<const View::Unit>& processor) const {
    processor.Process(Element(0));
}
void ArrayValueHolder::Back(ItemProcessor<const View::Unit>& processor) const {
    // For an empty array Size() - 1 would wrap around to the largest uint64_t; index 0 is used
    // instead and fails the check, since 0 is not below a size of 0.
    processor.Process(Element(Size() == 0 ? 0 : Size() - 1));
}
void ArrayValueHolder::At(uint64_t index, ItemProcessor<const View::Unit>& processor) const {
    processor.Process(Element(index));
}
// The processor must not add or remove elements of this array during the walk, as that would
// invalidate the vector iterators behind the loop. The same holds for the other ForEach overloads.
void ArrayValueHolder::ForEach(ItemProcessor<const View::Unit>& processor) const {
    for (const auto& element : Elements)
        if (processor.Process(*element))
            return;
}

// The index is checked before the copy is made, so a bad index costs no copying. The copy is
// complete before the vector changes, so a failing copy leaves the array as it was, and the unit
// may even be one of this array's own elements.
void ArrayValueHolder::Insert(uint64_t index, const View::Unit& unit) {
    CheckOutOfRange(index, Size() + 1);
    // Copies are built by the in-memory factory, whichever factory made this array. It has no
    // state, so a local one will do.
    Construction::InMemoryUnitFactory factory;
    Elements.insert(Elements.begin() + static_cast<ptrdiff_t>(index), Util::CopyUnit(unit, factory));
}
// Unlike Insert, an index equal to Size() is refused, because there is no element there to remove.
void ArrayValueHolder::Erase(uint64_t index) {
    CheckOutOfRange(index, Size());
    Elements.erase(Elements.begin() + static_cast<ptrdiff_t>(index));
}
void ArrayValueHolder::Front(ItemProcessor<Modification::Unit>& processor) {
    processor.Process(Element(0));
}
void ArrayValueHolder::Back(ItemProcessor<Modification::Unit>& processor) {
    processor.Process(Element(Size() == 0 ? 0 : Size() - 1));
}
void ArrayValueHolder::PushBack(const View::Unit& unit) {
    Construction::InMemoryUnitFactory factory;
    Elements.push_back(Util::CopyUnit(unit, factory));
}
void ArrayValueHolder::PushFront(const View::Unit& unit) {
    Construction::InMemoryUnitFactory factory;
    Elements.insert(Elements.begin(), Util::CopyUnit(unit, factory));
}
// Popping from an empty array does nothing, whereas Front and Back raise an error for it.
void ArrayValueHolder::PopBack() {
    if (!Elements.empty())
        Elements.pop_back();
}
// Removing the first element shifts all the others down, so the cost grows with the size of the
// array; PopBack has no such cost.
void ArrayValueHolder::PopFront() {
    if (!Elements.empty())
        Elements.erase(Elements.begin());
}
void ArrayValueHolder::At(uint64_t index, ItemProcessor<Modification::Unit>& processor) {
    processor.Process(Element(index));
}
void ArrayValueHolder::ForEach(ItemProcessor<Modification::Unit>& processor) {
    for (const auto& element : Elements)
        if (processor.Process(*element))
            return;
}

// The owning forms check everything before they take the unit, so a refused unit stays with the
// caller; a null element would break every later reader, so it is refused like a null trait.
void ArrayValueHolder::Insert(uint64_t index, Construction::UnitPtr&& unit) {
    CheckOutOfRange(index, Size() + 1);
    if (!unit)
        Detail::ThrowNullUnit(COMMON_LINE_TAG);
    Elements.insert(Elements.begin() + static_cast<ptrdiff_t>(index), std::move(unit));
}
void ArrayValueHolder::Front(ItemProcessor<Construction::Unit>& processor) {
    processor.Process(Element(0));
}
void ArrayValueHolder::Back(ItemProcessor<Construction::Unit>& processor) {
    processor.Process(Element(Size() == 0 ? 0 : Size() - 1));
}
void ArrayValueHolder::PushBack(Construction::UnitPtr&& unit) {
    if (!unit)
        Detail::ThrowNullUnit(COMMON_LINE_TAG);
    Elements.push_back(std::move(unit));
}
void ArrayValueHolder::PushFront(Construction::UnitPtr&& unit) {
    if (!unit)
        Detail::ThrowNullUnit(COMMON_LINE_TAG);
    Elements.insert(Elements.begin(), std::move(unit));
}
void ArrayValueHolder::At(uint64_t index, ItemProcessor<Construction::Unit>& processor) {
    processor.Process(Element(index));
}
void ArrayValueHolder::ForEach(ItemProcessor<Construction::Unit>& processor) {
    for (const auto& element : Elements)
        if (processor.Process(*element))
            return;
}

// ---- composite ------------------------------------------------------------------------------

Construction::Property* CompositeValueHolder::Lookup(const Title& name) const {
    // The lower bound gives the one place where the name can be, and the strcmp then tells a match
    // from the next greater name.
    const char* text = name.GetText();
    size_t at = LowerBoundByName(Properties, text);
    if (at < Properties.size() && std::strcmp(Properties[at]->GetName().GetText(), text) == 0)
        return Properties[at].get();
    return nullptr;
}

void CompositeValueHolder::ForEach(ItemProcessor<const View::Property>& processor) const {
    for (const auto& property : Properties)
        if (processor.Process(*property))
            return;
}
// The answer tells whether the property exists. What the processor returns is ignored, since at
// most one property can match.
bool CompositeValueHolder::Find(const Title& name,
                                ItemProcessor<const View::Property>& processor) const {
    Construction::Property* found = Lookup(name);
    if (found)
        processor.Process(*found);
    return found != nullptr;
}
void CompositeValueHolder::ForEach(ItemProcessor<Modification::Property>& processor) {
    for (const auto& property : Properties)
        if (processor.Process(*property))
            return;
}
bool CompositeValueHolder::Find(const Title& name,
                                ItemProcessor<Modification::Property>& processor) {
    Construction::Property* found = Lookup(name);
    if (found)
        processor.Process(*found);
    return found != nullptr;
}
void CompositeValueHolder::ForEach(ItemProcessor<Construction::Property>& processor) {
    for (const auto& property : Properties)
        if (processor.Process(*property))
            return;
}
bool CompositeValueHolder::Find(const Title& name,
                                ItemProcessor<Construction::Property>& processor) {
    Construction::Property* found = Lookup(name);
    if (found)
        processor.Process(*found);
    return found != nullptr;
}

// Replaces the property of the same name or inserts at its sorted place, which keeps names unique.
// With a and c present, setting b finds index 1, where c differs, and inserts before it; setting c
// overwrites index 1 and destroys the old property along with its unit.
void CompositeValueHolder::Set(Construction::PropertyPtr&& property) {
    if (!property)
        Detail::ThrowNullUnit(COMMON_LINE_TAG);
    // This text belongs to the property, so the comparisons have to come before the property is
    // moved into the vector.
    const char* text = property->GetName().GetText();
    size_t at = LowerBoundByName(Properties, text);
    if (at < Properties.size() && std::strcmp(Properties[at]->GetName().GetText(), text) == 0)
        Properties[at] = std::move(property);
    else
        Properties.insert(Properties.begin() + static_cast<ptrdiff_t>(at), std::move(property));
}

// A name that is not present is ignored without an error.
void CompositeValueHolder::Remove(const Title& name) {
    const char* text = name.GetText();
    size_t at = LowerBoundByName(Properties, text);
    if (at < Properties.size() && std::strcmp(Properties[at]->GetName().GetText(), text) == 0)
        Properties.erase(Properties.begin() + static_cast<ptrdiff_t>(at));
}

namespace {
template <typename Item>
Iterator<Item> MakePropertyIterator(const std::vector<Construction::PropertyPtr>& properties) {
    using State = CompositeValueHolder::IteratorState;
    // The state refers to the holder's own vector, so an iterator must not be used after its
    // composite is gone. The position is an index and survives a reallocation, but a property
    // inserted or removed before it changes which item it stands for.
    auto state = std::make_shared<State>(State{0, &properties});
    Iterator<Item> iterator;
    // The raw pointer is taken first because the next statement moves the shared pointer into
    // StateOwner, which keeps the state alive.
    iterator.State = state.get();
    iterator.StateOwner = std::move(state);
    // There is no bounds check here, so the position has to be valid before the item is read.
    iterator.GetItem = [](void* raw) -> Item& {
        auto* s = static_cast<State*>(raw);
        return *(*s->Properties)[s->Position];
    };
    // The position stops at the size, so advancing an iterator that is already at the end changes
    // nothing. With two properties, positions 0 and 1 are valid and 2 is the end.
    iterator.Advance = [](void* raw) {
        auto* s = static_cast<State*>(raw);
        if (s->Position < s->Properties->size())
            ++s->Position;
    };
    iterator.CheckValid = [](void* raw) {
        auto* s = static_cast<State*>(raw);
        return s->Position < s->Properties->size();
    };
    return iterator;
}
}  // namespace

Iterator<const View::Property> CompositeValueHolder::GetProperties() const {
    return MakePropertyIterator<const View::Property>(Properties);
}
Iterator<Construction::Property> CompositeValueHolder::GetProperties() {
    return MakePropertyIterator<Construction::Property>(Properties);
}

// ---- traits and properties ------------------------------------------------------------------

PropertyHolder::PropertyHolder(const Title& name, Construction::UnitPtr&& unit) : Name(name) {
    // The unit is taken in the body and not in the initialiser list, so that the null check comes
    // before the move.
    if (!unit)
        Detail::ThrowNullUnit(COMMON_LINE_TAG);
    Value = std::move(unit);
}

TraitHolder::TraitHolder(const Title& name, Construction::UnitPtr&& unit) : Name(name) {
    if (!unit)
        Detail::ThrowNullUnit(COMMON_LINE_TAG);
    Value = std::move(unit);
}

void TraitsHolder::ForEach(ItemProcessor<const View::Trait>& processor) const {
    // The vector does not exist before the first Add, so a unit without traits is handled here
    // without an allocation.
    if (!Items)
        return;
    for (const auto& trait : *Items)
        if (processor.Process(*trait))
            return;
}

void TraitsHolder::Find(const Title& name, ItemProcessor<const View::Trait>& processor) const {
    if (!Items)
        return;
    // The lower bound is the first trait of that name, and the others of that name follow directly
    // after it. With the names a, b, b, c, looking for b visits indexes 1 and 2 and stops at c.
    const char* text = name.GetText();
    for (size_t at = LowerBoundByName(*Items, text);
         at < Items->size() && std::strcmp((*Items)[at]->GetName().GetText(), text) == 0; ++at)
        if (processor.Process(*(*Items)[at]))
            return;
}

// Binary search by the trait order; every probe compares once, and a probe that finds an equal
// trait ends the search (the new one is a duplicate). Builders and the blob reader add traits in
// set order, so the last trait is probed first. The unit order is not a strict weak order
// (composite key sets can cycle), so only this bounded search is used: it never leaves the
// vector and at worst places such a trait next to an equal-looking one.
void TraitsHolder::Add(View::TraitPtr&& trait) {
    if (!trait)
        Detail::ThrowNullUnit(COMMON_LINE_TAG);
    if (!Items)
        Items = std::make_unique<TraitVector>();
    size_t low = 0, high = Items->size();
    if (high != 0) {
        // Comparing with the last trait settles the common case of adding in order: the new one
        // goes to the end and the loop below does not run.
        const int last = CompareTraits(*Items->back(), *trait);
        if (last == 0) {
            // Emptying the pointer means the caller's is null after a duplicate, just as it is
            // after a successful insertion.
            trait.reset();
            return;
        }
        if (last < 0)
            low = high;
        else
            --high;
    }
    // With a, c, e and a new b, the range starts as 0 to 2. The probe at 1 finds c greater and
    // sets high to 1, the probe at 0 finds a smaller and sets low to 1, and b is inserted at 1.
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        const int order = CompareTraits(*(*Items)[middle], *trait);
        if (order == 0) {
            trait.reset();
            return;
        }
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    Items->insert(Items->begin() + static_cast<ptrdiff_t>(low), std::move(trait));
}

// Removes the whole run of traits with that name, whatever their units, and returns how many there
// were. With a, b, b, c, removing b gives first 1 and last 3, so 2 is returned. For an absent name
// first equals last, so the erased range is empty and the result is 0.
uint32_t TraitsHolder::Remove(const Title& name) {
    if (!Items)
        return 0;
    const char* text = name.GetText();
    size_t first = LowerBoundByName(*Items, text);
    size_t last = first;
    while (last < Items->size() && std::strcmp((*Items)[last]->GetName().GetText(), text) == 0)
        ++last;
    Items->erase(Items->begin() + static_cast<ptrdiff_t>(first),
                 Items->begin() + static_cast<ptrdiff_t>(last));
    return static_cast<uint32_t>(last - first);
}

// ---- factory --------------------------------------------------------------------------------

namespace Construction {

InMemoryUnitFactory& InMemoryUnitFactory::Instance() {
    // A function-local static: initialised once, thread-safely, destroyed at exit.
    static InMemoryUnitFactory instance;
    return instance;
}

UnitPtr InMemoryUnitFactory::CreateNil() { return std::make_unique<Object<NilValueHolder>>(); }

// Generates one Create method for each scalar kind from the same list that declares them in the
// class, so the two cannot drift apart. K is not used here.
#define POR_DEFINE_CREATE_SCALAR(T, K, N)                          \
    UnitPtr InMemoryUnitFactory::Create##N(T value) {              \
        return std::make_unique<Object<ScalarValueHolder<T>>>(value); \
    }
POR_FOR_EACH_SCALAR_KIND(POR_DEFINE_CREATE_SCALAR)
#undef POR_DEFINE_CREATE_SCALAR

UnitPtr InMemoryUnitFactory::CreateBlob(const Blob& value) {
    return std::make_unique<Object<ComplexValueHolder<Blob>>>(value);
}
UnitPtr InMemoryUnitFactory::CreateGuid(const Common::Guid& value) {
    return std::make_unique<Object<ComplexValueHolder<Common::Guid>>>(value);
}
UnitPtr InMemoryUnitFactory::CreateString(const Common::String& value) {
    return std::make_unique<Object<ComplexValueHolder<Common::String>>>(value);
}
// A success is shared; a failure is stored as a copy of its chain rebuilt from the byte form,
// so a unit never shares a failure record with the code that made it.
UnitPtr InMemoryUnitFactory::CreateError(const Common::Error& value) {
    if (value.GetCode() == Common::Success.GetCode())
        return std::make_unique<Object<ComplexValueHolder<Common::Error>>>(value);
    return std::make_unique<Object<ComplexValueHolder<Common::Error>>>(
        Por::Detail::CopyErrorChain(value));
}
UnitPtr InMemoryUnitFactory::CreateArray() { return std::make_unique<Object<ArrayValueHolder>>(); }
UnitPtr InMemoryUnitFactory::CreateComposite() {
    return std::make_unique<Object<CompositeValueHolder>>();
}
// The std::move is only a cast: the unit changes hands inside the TraitHolder constructor, after
// its null check. CreateProperty works the same way.
View::TraitPtr InMemoryUnitFactory::CreateTrait(const Title& name, UnitPtr&& unit) {
    return std::make_unique<TraitHolder>(name, std::move(unit));
}
PropertyPtr InMemoryUnitFactory::CreateProperty(const Title& name, UnitPtr&& unit) {
    return std::make_unique<PropertyHolder>(name, std::move(unit));
}

}  // namespace Construction

// ---- array difference step ------------------------------------------------------------------

Construction::UnitPtr Util::DiffArrayValues(const View::ArrayValue& first,
                                            const View::ArrayValue& second,
                                            Construction::UnitFactory& factory) {
    // Null means there is no difference, so callers have to test for it. Comparing the sizes first
    // avoids an element-by-element comparison of arrays that cannot be equal.
    if (first.Size() == second.Size() && AreArraysEqual(first, second))
        return nullptr;
    // The result is the complete second array, not a list of changes: [1, 2] against [1, 3] gives
    // [1, 3] carrying the marker trait, and against [1, 2] gives null.
    Construction::UnitPtr copy = CreateArrayUnit(second, factory);
    copy->GetTraits().Add(factory.CreateTrait("FullElementCopy", factory.CreateNil()));
    return copy;
}

}  // namespace Por
