#include "por/unit/unit_accumulator.h"

#include "por/unit/array_operations.h"
#include "por/diff/assign.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_walk.h"
#include "por/unit/value_kind.h"

#include <algorithm>
#include <cstring>

namespace Por::Util {

UnitAccumulator::UnitAccumulator(Construction::UnitFactory* factory) : Factory(factory) {
    Frames.reserve(16);
    Push(nullptr, Root, nullptr, nullptr);
}

UnitAccumulator::UnitAccumulator(Construction::UnitPtr&& unit, Construction::UnitFactory* factory)
    : Factory(factory) {
    Frames.reserve(16);
    Construction::UnitPtr owned = std::move(unit);
    Construction::Unit* root = owned.get();
    if (root && IsArray(*root)) {
        const uint64_t count = GetArraySize(*root);
        Push(nullptr, ContinuedArray, root, std::move(owned)).Count = count;
    } else {
        Push(nullptr, Root, root, std::move(owned));
    }
}

UnitAccumulator::~UnitAccumulator() {
    // Innermost first: borrowed units of inner frames belong to trees owned further down.
    while (Depth > 0) {
        Frame& frame = Frames[--Depth];
        frame.Unit = nullptr;
        DropCollected(frame);
        frame.Owned.reset();
    }
    Result.reset();
}

UnitAccumulator::Frame& UnitAccumulator::Push(const Title* name, uint32_t role,
                                              Construction::Unit* unit,
                                              Construction::UnitPtr owned) {
    if (Depth == Frames.size())
        Frames.emplace_back();
    Frame& frame = Frames[Depth];
    if (name) {
        frame.Name = *name;
    } else {
        if (frame.Name.Storage)
            frame.Name.Storage->clear();
        frame.Name.Text = nullptr;
        frame.Name.Hash = 0;
    }
    frame.FrameRole = role;
    frame.Unit = unit;
    frame.Owned = std::move(owned);
    frame.Count = 0;
    frame.Next = 0;
    frame.ValueSeen = false;
    frame.Fresh = false;
    frame.OrderToLast = 1;
    frame.ReEntered = false;
    if (!frame.Properties.empty() || !frame.Traits.empty())
        DropCollected(frame);
    ++Depth;
    return frame;
}

// ---- collected properties and traits --------------------------------------------------------

namespace {

bool NameBefore(const char* a, const char* b) { return std::strcmp(a, b) < 0; }

// The composite value of the unit; null for any other kind.
Construction::CompositeValue* FindConstructionComposite(Construction::Unit& unit) {
    struct Reach final : Construction::NullVisitor {
        using Construction::NullVisitor::Visit;
        Construction::CompositeValue* Value = nullptr;
        void Visit(Construction::CompositeValue& value) override { Value = &value; }
    } reach;
    unit.Accept(reach);
    return reach.Value;
}

}  // namespace

void UnitAccumulator::DropCollected(Frame& frame) {
    if (!frame.PropertyIndex.empty())
        frame.PropertyIndex.clear();
    frame.Properties.clear();
    frame.Traits.clear();
    frame.PropertyOrder = Ascending;
    frame.TraitOrder = Ascending;
}

size_t UnitAccumulator::FindCollectedProperty(const Frame& frame, const char* name,
                                              int8_t& orderToLast) {
    orderToLast = 1;
    const std::vector<Construction::PropertyPtr>& list = frame.Properties;
    if (list.empty())
        return NotCollected;
    if (frame.PropertyOrder == Unordered) {
        auto found = frame.PropertyIndex.find(std::string_view(name));
        return found == frame.PropertyIndex.end() ? NotCollected : found->second;
    }
    // Names in order, the usual case: a name beyond the last one is found with one comparison.
    const int order = std::strcmp(name, list.back()->GetName().GetText());
    orderToLast = static_cast<int8_t>(order < 0 ? -1 : 1);
    if (order == 0)
        return list.size() - 1;
    const bool ascending = frame.PropertyOrder == Ascending;
    if (ascending == (order > 0))
        return NotCollected;
    auto before = [ascending](const Construction::PropertyPtr& property, const char* probe) {
        const char* text = property->GetName().GetText();
        return ascending ? NameBefore(text, probe) : NameBefore(probe, text);
    };
    auto at = std::lower_bound(list.begin(), list.end(), name, before);
    if (at != list.end() && std::strcmp((*at)->GetName().GetText(), name) == 0)
        return static_cast<size_t>(at - list.begin());
    return NotCollected;
}

// The property frame has ended: its unit joins the parent frame's collection. BeginProperty
// found no property of the name unless the frame re-entered one (a Nil given a new value).
void UnitAccumulator::CollectProperty(Frame& frame, const Frame& property,
                                      Construction::UnitPtr unit) {
    Construction::PropertyPtr made = Factory->CreateProperty(property.Name, std::move(unit));
    const char* text = made->GetName().GetText();
    std::vector<Construction::PropertyPtr>& list = frame.Properties;
    if (property.ReEntered) {
        int8_t unused = 0;
        const size_t same = FindCollectedProperty(frame, text, unused);
        if (same != NotCollected) {
            // The index key must point at the text of the property that stays.
            if (frame.PropertyOrder == Unordered) {
                frame.PropertyIndex.erase(std::string_view(text));
                frame.PropertyIndex.emplace(std::string_view(text), same);
            }
            list[same] = std::move(made);
            return;
        }
    }
    if (!list.empty() && frame.PropertyOrder != Unordered) {
        const bool after = property.OrderToLast > 0;
        if (list.size() == 1)
            frame.PropertyOrder = after ? Ascending : Descending;
        else if (after != (frame.PropertyOrder == Ascending)) {
            frame.PropertyOrder = Unordered;
            frame.PropertyIndex.reserve(list.size() * 2);
            for (size_t i = 0; i < list.size(); ++i)
                frame.PropertyIndex.emplace(std::string_view(list[i]->GetName().GetText()), i);
        }
    }
    list.push_back(std::move(made));
    if (frame.PropertyOrder == Unordered)
        frame.PropertyIndex.emplace(std::string_view(text), list.size() - 1);
}

void UnitAccumulator::CollectTrait(Frame& frame, const Title& name, Construction::UnitPtr unit) {
    View::TraitPtr trait = Factory->CreateTrait(name, std::move(unit));
    std::vector<View::TraitPtr>& list = frame.Traits;
    if (!list.empty() && frame.TraitOrder != Unordered) {
        const int order = std::strcmp(trait->GetName().GetText(), list.back()->GetName().GetText());
        if (list.size() == 1 && order < 0)
            frame.TraitOrder = Descending;
        else if (frame.TraitOrder == Ascending ? order < 0 : order >= 0)
            frame.TraitOrder = Unordered;
    }
    list.push_back(std::move(trait));
}

// Put in name order once, the properties are appended and the traits of each name arrive in the
// order they came: the unit is the one that adding each at once would have built.
void UnitAccumulator::AddCollected(Frame& frame) {
    if (!frame.Properties.empty()) {
        if (frame.PropertyOrder == Descending) {
            std::reverse(frame.Properties.begin(), frame.Properties.end());
        } else if (frame.PropertyOrder == Unordered) {
            frame.PropertyIndex.clear();
            std::sort(frame.Properties.begin(), frame.Properties.end(),
                      [](const Construction::PropertyPtr& a, const Construction::PropertyPtr& b) {
                          return NameBefore(a->GetName().GetText(), b->GetName().GetText());
                      });
        }
        // Only a composite collects properties: BeginProperty refuses every other kind.
        Construction::CompositeValue* composite = FindConstructionComposite(*frame.Unit);
        for (Construction::PropertyPtr& property : frame.Properties) {
            if (composite)
                composite->Set(std::move(property));
            else
                AddProperty(*frame.Unit, std::move(property));
        }
    }
    if (!frame.Traits.empty()) {
        // Strictly descending names hold no equal names, so reversing keeps arrival order.
        if (frame.TraitOrder == Descending)
            std::reverse(frame.Traits.begin(), frame.Traits.end());
        else if (frame.TraitOrder == Unordered)
            std::stable_sort(frame.Traits.begin(), frame.Traits.end(),
                             [](const View::TraitPtr& a, const View::TraitPtr& b) {
                                 return NameBefore(a->GetName().GetText(), b->GetName().GetText());
                             });
        Construction::Traits& traits = frame.Unit->GetTraits();
        for (View::TraitPtr& trait : frame.Traits)
            traits.Add(std::move(trait));
    }
    DropCollected(frame);
}

// ---- values ---------------------------------------------------------------------------------

template <typename Make>
void UnitAccumulator::Value(Make&& make) {
    Frame& top = Top();
    if (!top.Unit) {
        // Only owning roles wait for their unit.
        top.Owned = make();
        top.Unit = top.Owned.get();
        top.Fresh = true;
        return;
    }
    const uint32_t kind = GetValueTypeIndex(*top.Unit);
    if (kind == KindNil) {
        ReplaceNil(make);
        return;
    }
    if (top.FrameRole != Root || kind == KindArray) {
        AddIntoContainer(make);
        return;
    }
    // A second value for a root that already holds one (neither Nil nor an array): ignored.
}

template <typename Make>
void UnitAccumulator::ReplaceNil(Make&& make) {
    // The new unit is made first, so that a failing factory leaves the frame as it was.
    Construction::UnitPtr unit = make();
    Frame& top = Top();
    // A replaced property becomes a new property of the same name, which replaces the Nil one at
    // its EndUnit. A trait stays a trait and a new element an element: turning them into
    // properties would attach the value to the wrong place (or fail on an array parent).
    if (top.FrameRole != Root && top.FrameRole != Trait && top.FrameRole != NewElement) {
        top.ReEntered = top.FrameRole == ExistingProperty;
        top.FrameRole = NewProperty;
    }
    top.Count = 0;
    top.Next = 0;
    top.Unit = unit.get();
    // An owned Nil is destroyed here, with what was collected for it; a borrowed one stays in its
    // tree until EndUnit replaces it.
    DropCollected(top);
    top.Fresh = true;
    top.Owned = std::move(unit);
}

template <typename Make>
void UnitAccumulator::AddIntoContainer(Make&& make) {
    Frame& top = Top();
    switch (top.FrameRole) {
    case ExistingProperty:
        AssignInto(*top.Unit, make);
        return;
    case ExistingArray:
    case ContinuedArray:
        if (top.Next < top.Count) {
            Construction::Unit* element = GetConstructionArrayElement(*top.Unit, top.Next);
            ++top.Next;
            Push(nullptr, ExistingElement, element, nullptr);
            AssignInto(*element, make);
            return;
        }
        break;
    default:
        break;
    }
    Construction::UnitPtr unit = make();
    Construction::Unit* pointer = unit.get();
    Push(nullptr, NewElement, pointer, std::move(unit)).Fresh = true;
}

template <typename Make>
void UnitAccumulator::AssignInto(Construction::Unit& existing, Make&& make) {
    // An existing array or composite stays as it is: its elements and properties follow as
    // separate calls. Making the new container only to drop it would change nothing.
    if (GetValueTypeIndex(existing) >= KindArray)
        return;
    Construction::UnitPtr unit = make();
    Assign(existing, *unit, *Factory);
}

void UnitAccumulator::Nil() {
    Value([this] { return Factory->CreateNil(); });
}

#define POR_ACCUMULATE_SCALAR(T, K, N)                              \
    void UnitAccumulator::N(T value) {                              \
        Value([this, value] { return Factory->Create##N(value); }); \
    }
POR_FOR_EACH_SCALAR_KIND(POR_ACCUMULATE_SCALAR)
#undef POR_ACCUMULATE_SCALAR

#define POR_ACCUMULATE_COMPLEX(T, K, N)                              \
    void UnitAccumulator::N(const T& value) {                        \
        Value([this, &value] { return Factory->Create##N(value); }); \
    }
POR_FOR_EACH_COMPLEX_KIND(POR_ACCUMULATE_COMPLEX)
#undef POR_ACCUMULATE_COMPLEX

void UnitAccumulator::BeginComposite() {
    Value([this] { return Factory->CreateComposite(); });
}

void UnitAccumulator::BeginArray() {
    Frame& top = Top();
    if (top.FrameRole == ExistingProperty && GetValueTypeIndex(*top.Unit) != KindNil) {
        // The elements that follow overwrite the existing ones. A Nil property instead goes the
        // value way and is replaced by the new array, as for every other value.
        top.FrameRole = ExistingArray;
        top.Count = GetArraySize(*top.Unit);
        return;
    }
    if (top.FrameRole == ContinuedArray) {
        if (!top.ValueSeen) {
            top.ValueSeen = true;  // the continued root's own value event
            return;
        }
        OpenContinuedArrayElement();
        return;
    }
    Value([this] { return Factory->CreateArray(); });
}

// An element of a continued root array that is itself an array: it overwrites the next existing
// element as an existing array (or is appended as a new one), so that its EndUnit closes exactly
// this frame and the stream stays balanced.
void UnitAccumulator::OpenContinuedArrayElement() {
    Frame& top = Top();
    if (top.Next < top.Count) {
        const uint64_t index = top.Next++;
        Construction::Unit* element = GetConstructionArrayElement(*top.Unit, index);
        if (GetValueTypeIndex(*element) == KindNil) {
            // A Nil element is replaced by the new array, as a Nil is by any value; the array
            // then fills like an existing empty one.
            Construction::UnitPtr array = Factory->CreateArray();
            element = array.get();
            Construction::ArrayValue* elements = GetConstructionArrayValue(*top.Unit);
            elements->Erase(index);
            elements->Insert(index, std::move(array));
        }
        const uint64_t count = GetArraySize(*element);
        Push(nullptr, ExistingArray, element, nullptr).Count = count;
        return;
    }
    Construction::UnitPtr unit = Factory->CreateArray();
    Construction::Unit* pointer = unit.get();
    Push(nullptr, NewElement, pointer, std::move(unit)).Fresh = true;
}

// ---- names and ends -------------------------------------------------------------------------

void UnitAccumulator::BeginProperty(const Title& name) {
    Frame& top = Top();
    if (!top.Unit)
        Common::ThrowError(Detail::MakeTypeMismatchError(KindComposite, KindNone));
    Construction::Property* existing = FindConstructionProperty(*top.Unit, name);
    int8_t orderToLast = 1;
    if (!existing && top.Fresh) {
        const size_t collected = FindCollectedProperty(top, name.GetText(), orderToLast);
        if (collected != NotCollected)
            existing = top.Properties[collected].get();
    }
    if (existing)
        Push(&name, ExistingProperty, &existing->GetUnit(), nullptr);
    else
        Push(&name, NewProperty, nullptr, nullptr).OrderToLast = orderToLast;
}

void UnitAccumulator::BeginTrait(const Title& name) { Push(&name, Trait, nullptr, nullptr); }

void UnitAccumulator::EndUnit() {
    Frame& popped = Frames[Depth - 1];
    if (popped.Fresh && popped.Unit && (!popped.Properties.empty() || !popped.Traits.empty()))
        AddCollected(popped);
    --Depth;
    // Taken out first: whatever happens below, an owned unit is destroyed exactly once.
    Construction::UnitPtr owned = std::move(popped.Owned);
    popped.Unit = nullptr;
    switch (popped.FrameRole) {
    case Root:
    case ContinuedArray:
        Result = std::move(owned);
        Push(nullptr, Root, nullptr, nullptr);
        return;
    case NewProperty:
    case Trait: {
        Frame& top = Top();
        Construction::Unit* parent = top.Unit;
        if (!parent)
            Por::Detail::ThrowNullUnit(COMMON_LINE_TAG);
        if (popped.FrameRole == NewProperty) {
            if (top.Fresh)
                CollectProperty(top, popped, std::move(owned));
            else
                AddProperty(*parent, popped.Name, std::move(owned), *Factory);
        } else if (top.Fresh) {
            CollectTrait(top, popped.Name, std::move(owned));
        } else {
            AddTrait(*parent, popped.Name, std::move(owned), *Factory);
        }
        return;
    }
    case NewElement:
        AddArrayElement(*Top().Unit, std::move(owned));
        return;
    default:
        return;  // borrowed: already in the tree
    }
}

Construction::UnitPtr UnitAccumulator::TakeResult() { return std::move(Result); }

// ---- fluent handle --------------------------------------------------------------------------

void UnitConstructingWalker::EndUnit() { *Handle = Handle->EndUnit(); }
void UnitConstructingWalker::BeginProperty(const Title& name) {
    *Handle = Handle->BeginProperty(name);
}
void UnitConstructingWalker::BeginTrait(const Title& name) { *Handle = Handle->BeginTrait(name); }
void UnitConstructingWalker::Nil() { *Handle = Handle->Nil(); }
#define POR_CONSTRUCT_SCALAR(T, K, N) \
    void UnitConstructingWalker::N(T value) { *Handle = Handle->N(value); }
POR_FOR_EACH_SCALAR_KIND(POR_CONSTRUCT_SCALAR)
#undef POR_CONSTRUCT_SCALAR
#define POR_CONSTRUCT_COMPLEX(T, K, N) \
    void UnitConstructingWalker::N(const T& value) { *Handle = Handle->N(value); }
POR_FOR_EACH_COMPLEX_KIND(POR_CONSTRUCT_COMPLEX)
#undef POR_CONSTRUCT_COMPLEX
void UnitConstructingWalker::BeginArray() { *Handle = Handle->BeginArray(); }
void UnitConstructingWalker::BeginComposite() { *Handle = Handle->BeginComposite(); }

UnitBuilderRef UnitBuilderRef::Insert(const View::Unit& unit) const {
    UnitBuilderRef handle = *this;
    UnitConstructingWalker walker(&handle);
    WalkValueFirstGuide guide;
    WalkUnit(unit, guide, walker);
    return handle;
}

UnitBuilderRef UnitBuilderRef::InsertValue(const View::Unit& unit) const {
    UnitBuilderRef handle = *this;
    UnitConstructingWalker walker(&handle);
    WalkValueFirstGuide guide;
    WalkUnitContent(unit, guide, walker);
    return handle;
}

UnitBuilderRef CreateUnitBuilder(Construction::UnitFactory* factory) {
    return UnitBuilderRef(std::make_shared<UnitAccumulator>(factory), factory);
}

UnitBuilderRef CreateUnitBuilderOver(Construction::UnitPtr&& unit,
                                     Construction::UnitFactory* factory) {
    // Held here until the accumulator has it, so that a failure to make one destroys it.
    Construction::UnitPtr owned = std::move(unit);
    return UnitBuilderRef(std::make_shared<UnitAccumulator>(std::move(owned), factory), factory);
}

}  // namespace Por::Util
