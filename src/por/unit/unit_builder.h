#pragma once
// Por::Util::UnitBuilder receives the calls that build a new unit: each value call opens a unit,
// BeginProperty / BeginTrait say where the next opened unit goes, EndUnit closes the innermost
// open unit and attaches it to its parent (or makes it the result), TakeResult hands it over.
// UnitBuildingWalker turns a walker event stream into such calls; BinaryDataConsumer is the byte
// sink of the blob writer. Objects serve one build or walk at a time on one thread; the adaptor
// borrows its builder.
#include "por/unit/unit_walker.h"

namespace Por::Util {

class UnitBuilder : public Common::NonCopyable {
public:
    virtual ~UnitBuilder() = default;
    virtual void Nil() = 0;
    virtual void Bool(bool value) = 0;
    virtual void UInt8(uint8_t value) = 0;
    virtual void Int8(int8_t value) = 0;
    virtual void UInt16(uint16_t value) = 0;
    virtual void Int16(int16_t value) = 0;
    virtual void UInt32(uint32_t value) = 0;
    virtual void Int32(int32_t value) = 0;
    virtual void UInt64(uint64_t value) = 0;
    virtual void Int64(int64_t value) = 0;
    virtual void Double(double value) = 0;
    virtual void Blob(const Por::Blob& value) = 0;
    virtual void Guid(const Common::Guid& value) = 0;
    virtual void String(const Common::String& value) = 0;
    virtual void Error(const Common::Error& value) = 0;
    virtual void BeginArray() = 0;
    virtual void BeginComposite() = 0;
    virtual void BeginProperty(const Title& name) = 0;
    virtual void BeginTrait(const Title& name) = 0;
    virtual void EndUnit() = 0;
    // The finished unit; null when none was built.
    virtual Construction::UnitPtr TakeResult() = 0;
};

// Forwards every walker event to the builder operation of the same name. BeginUnit has no
// builder counterpart (the value call opens the unit) and is dropped.
class UnitBuildingWalker final : public UnitWalker {
public:
    explicit UnitBuildingWalker(UnitBuilder& builder) : Builder(builder) {}

    void BeginUnit() override {}
    void EndUnit() override { Builder.EndUnit(); }
    void BeginProperty(const Title& name) override { Builder.BeginProperty(name); }
    void BeginTrait(const Title& name) override { Builder.BeginTrait(name); }
    void Nil() override { Builder.Nil(); }
    void Bool(bool value) override { Builder.Bool(value); }
    void UInt8(uint8_t value) override { Builder.UInt8(value); }
    void Int8(int8_t value) override { Builder.Int8(value); }
    void UInt16(uint16_t value) override { Builder.UInt16(value); }
    void Int16(int16_t value) override { Builder.Int16(value); }
    void UInt32(uint32_t value) override { Builder.UInt32(value); }
    void Int32(int32_t value) override { Builder.Int32(value); }
    void UInt64(uint64_t value) override { Builder.UInt64(value); }
    void Int64(int64_t value) override { Builder.Int64(value); }
    void Double(double value) override { Builder.Double(value); }
    void Blob(const Por::Blob& value) override { Builder.Blob(value); }
    void Guid(const Common::Guid& value) override { Builder.Guid(value); }
    void String(const Common::String& value) override { Builder.String(value); }
    void Error(const Common::Error& value) override { Builder.Error(value); }
    void BeginArray() override { Builder.BeginArray(); }
    void BeginComposite() override { Builder.BeginComposite(); }

private:
    UnitBuilder& Builder;
};

// Takes bytes in order (the blob writer's output).
class BinaryDataConsumer : public Common::NonCopyable {
public:
    virtual ~BinaryDataConsumer() = default;
    virtual void Consume(const uint8_t* data, uint32_t size) = 0;
};

}  // namespace Por::Util
