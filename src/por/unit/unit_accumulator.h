#pragma once
// Por::Util::UnitAccumulator turns a stream of builder calls into one unit tree made by a unit
// factory. Fresh, it builds from nothing; continuing, it lays the stream over an existing tree
// it has taken over (existing properties are entered, scalars assigned in place, array elements
// overwritten in order and then appended, Nil values replaced). UnitBuilderRef is the fluent
// handle over a shared accumulator; UnitConstructingWalker streams walker events into a handle.
// The properties and traits of a unit the accumulator makes itself are collected while the unit
// is open and added in name order at its EndUnit, so names may arrive in any order at the cost
// of a sort; a unit it continues gets each one at once.
// An accumulator and every handle sharing it belong to one thread at a time; nothing locks.
#include "por/unit/unit_builder.h"
#include "por/unit/unit_factory.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Por::Util {

class UnitAccumulator final : public UnitBuilder {
public:
    // Fresh: one Root frame without a unit.
    explicit UnitAccumulator(Construction::UnitFactory* factory);
    // Continuing: takes the unit over (the caller's pointer becomes null). An array is continued
    // element by element; any other unit is the root to lay the stream over; null is fresh.
    UnitAccumulator(Construction::UnitPtr&& unit, Construction::UnitFactory* factory);
    // Destroys the owned units of the open frames, innermost first, then the untaken result.
    ~UnitAccumulator() override;

    void Nil() override;
    void Bool(bool value) override;
    void UInt8(uint8_t value) override;
    void Int8(int8_t value) override;
    void UInt16(uint16_t value) override;
    void Int16(int16_t value) override;
    void UInt32(uint32_t value) override;
    void Int32(int32_t value) override;
    void UInt64(uint64_t value) override;
    void Int64(int64_t value) override;
    void Double(double value) override;
    void Blob(const Por::Blob& value) override;
    void Guid(const Common::Guid& value) override;
    void String(const Common::String& value) override;
    void Error(const Common::Error& value) override;
    void BeginArray() override;
    void BeginComposite() override;
    // The open unit must be a composite: the type mismatch (expected "composite") otherwise, and
    // also while the innermost frame has no unit yet. An existing property is re-entered.
    void BeginProperty(const Title& name) override;
    void BeginTrait(const Title& name) override;
    void EndUnit() override;
    // The unit closed by the last root EndUnit; null when none was closed since the last call.
    Construction::UnitPtr TakeResult() override;

    // For readers of untrusted streams that check structure before they call: the number of
    // open frames (1 when nothing is open) and whether the innermost frame has its unit yet.
    size_t GetDepth() const { return Depth; }
    bool HasOpenUnit() const { return Frames[Depth - 1].Unit != nullptr; }

    // The roles of the frames, in this order.
    enum Role : uint32_t {
        Root,              // owned; becomes the result
        NewProperty,       // owned; added to the parent as property Name
        ExistingProperty,  // borrowed: the parent's property Name
        ExistingArray,     // borrowed: an existing array being overwritten
        Trait,             // owned; added to the parent as trait Name
        NewElement,        // owned; appended to the parent array
        ExistingElement,   // borrowed: an element of the parent array
        ContinuedArray,    // owned: the array a continuing accumulator was given; the result
    };

private:
    struct Frame {
        Title Name;
        uint32_t FrameRole = Root;
        Construction::Unit* Unit = nullptr;  // owned through Owned or borrowed, by role
        Construction::UnitPtr Owned;
        uint64_t Count = 0;  // elements of an existing array being overwritten
        uint64_t Next = 0;   // the next existing element to overwrite
        // A continued array has seen its own BeginArray: a further one opens an element.
        bool ValueSeen = false;
        // The unit was made by this accumulator: its properties and traits are collected here
        // while it is open and added in name order when it closes. Names may arrive in any
        // order, and adding each at its sorted place would cost a vector insert per name.
        bool Fresh = false;
        // The order the names came in so far: Properties are strictly ascending or descending
        // (searched by halves) or in no order (searched through PropertyIndex); Traits ascending
        // (equal names in arrival order), strictly descending, or in no order.
        uint8_t PropertyOrder = Ascending;
        uint8_t TraitOrder = Ascending;
        // For a property frame: the name's order against the parent's last collected property
        // when it began (1 after it or none, -1 before), and whether it re-entered a property.
        int8_t OrderToLast = 1;
        bool ReEntered = false;
        std::vector<Construction::PropertyPtr> Properties;
        std::vector<View::TraitPtr> Traits;
        // Position of each collected property by name, kept once the names left their order.
        std::unordered_map<std::string_view, size_t> PropertyIndex;
    };

    template <typename Make>
    void Value(Make&& make);
    template <typename Make>
    void AddIntoContainer(Make&& make);
    template <typename Make>
    void AssignInto(Construction::Unit& existing, Make&& make);
    template <typename Make>
    void ReplaceNil(Make&& make);
    void OpenContinuedArrayElement();
    enum NameOrder : uint8_t { Ascending, Descending, Unordered };
    static constexpr size_t NotCollected = static_cast<size_t>(-1);
    static size_t FindCollectedProperty(const Frame& frame, const char* name, int8_t& orderToLast);
    void CollectProperty(Frame& frame, const Frame& property, Construction::UnitPtr unit);
    void CollectTrait(Frame& frame, const Title& name, Construction::UnitPtr unit);
    void AddCollected(Frame& frame);
    static void DropCollected(Frame& frame);

    Frame& Top() { return Frames[Depth - 1]; }
    // Slots are reused, so a deep stream allocates its frames (and their name buffers) once.
    Frame& Push(const Title* name, uint32_t role, Construction::Unit* unit,
                Construction::UnitPtr owned);

    Construction::UnitFactory* Factory;
    std::vector<Frame> Frames;  // Frames[0, Depth) are open, innermost last; never empty
    size_t Depth = 0;
    Construction::UnitPtr Result;
};

class UnitBuilderRef;

// Forwards walker events through a fluent handle, assigning each returned handle back into it.
class UnitConstructingWalker final : public UnitWalker {
public:
    explicit UnitConstructingWalker(UnitBuilderRef* handle) : Handle(handle) {}

    void BeginUnit() override {}
    void EndUnit() override;
    void BeginProperty(const Title& name) override;
    void BeginTrait(const Title& name) override;
    void Nil() override;
    void Bool(bool value) override;
    void UInt8(uint8_t value) override;
    void Int8(int8_t value) override;
    void UInt16(uint16_t value) override;
    void Int16(int16_t value) override;
    void UInt32(uint32_t value) override;
    void Int32(int32_t value) override;
    void UInt64(uint64_t value) override;
    void Int64(int64_t value) override;
    void Double(double value) override;
    void Blob(const Por::Blob& value) override;
    void Guid(const Common::Guid& value) override;
    void String(const Common::String& value) override;
    void Error(const Common::Error& value) override;
    void BeginArray() override;
    void BeginComposite() override;

private:
    UnitBuilderRef* Handle;
};

// A value handle over a shared accumulator: every call acts at once on the accumulator and
// returns a handle sharing it, so calls chain. Copies share the accumulator, destroyed with the
// last copy.
class UnitBuilderRef {
public:
    UnitBuilderRef(std::shared_ptr<UnitAccumulator> accumulator,
                   Construction::UnitFactory* factory)
        : Builder(accumulator.get()), Accumulator(std::move(accumulator)), Factory(factory) {}

    UnitBuilderRef Nil() const { return Builder->Nil(), *this; }
    UnitBuilderRef Bool(bool value) const { return Builder->Bool(value), *this; }
    UnitBuilderRef UInt8(uint8_t value) const { return Builder->UInt8(value), *this; }
    UnitBuilderRef Int8(int8_t value) const { return Builder->Int8(value), *this; }
    UnitBuilderRef UInt16(uint16_t value) const { return Builder->UInt16(value), *this; }
    UnitBuilderRef Int16(int16_t value) const { return Builder->Int16(value), *this; }
    UnitBuilderRef UInt32(uint32_t value) const { return Builder->UInt32(value), *this; }
    UnitBuilderRef Int32(int32_t value) const { return Builder->Int32(value), *this; }
    UnitBuilderRef UInt64(uint64_t value) const { return Builder->UInt64(value), *this; }
    UnitBuilderRef Int64(int64_t value) const { return Builder->Int64(value), *this; }
    UnitBuilderRef Double(double value) const { return Builder->Double(value), *this; }
    UnitBuilderRef Blob(const Por::Blob& value) const { return Builder->Blob(value), *this; }
    UnitBuilderRef Guid(const Common::Guid& value) const { return Builder->Guid(value), *this; }
    UnitBuilderRef String(const Common::String& value) const {
        return Builder->String(value), *this;
    }
    UnitBuilderRef Error(const Common::Error& value) const { return Builder->Error(value), *this; }
    UnitBuilderRef BeginArray() const { return Builder->BeginArray(), *this; }
    UnitBuilderRef BeginComposite() const { return Builder->BeginComposite(), *this; }
    UnitBuilderRef EndUnit() const { return Builder->EndUnit(), *this; }
    UnitBuilderRef BeginProperty(const Title& name) const {
        return Builder->BeginProperty(name), *this;
    }
    UnitBuilderRef BeginTrait(const Title& name) const { return Builder->BeginTrait(name), *this; }

    // Streams the whole unit (value with its contents, traits, unit end) into the builder.
    UnitBuilderRef Insert(const View::Unit& unit) const;
    // The same without the unit end: the caller closes the unit with EndUnit.
    UnitBuilderRef InsertValue(const View::Unit& unit) const;

    // The finished unit (TakeResult); null when none.
    Construction::UnitPtr GetUnit() const { return Builder->TakeResult(); }
    Construction::UnitFactory* GetFactory() const { return Factory; }

private:
    UnitBuilder* Builder;
    std::shared_ptr<UnitAccumulator> Accumulator;
    Construction::UnitFactory* Factory;
};

// A handle over a new fresh accumulator.
UnitBuilderRef CreateUnitBuilder(Construction::UnitFactory* factory);
// A handle over a new continuing accumulator for the unit (taken over; destroyed when the
// accumulator cannot be made).
UnitBuilderRef CreateUnitBuilderOver(Construction::UnitPtr&& unit,
                                     Construction::UnitFactory* factory);

}  // namespace Por::Util
