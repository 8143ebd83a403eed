#pragma once
// Por::Util::UnitWalker receives a unit as a stream of events: BeginUnit, exactly one value event
// (for arrays and composites followed by their element units or property/unit pairs), any number
// of BeginTrait/unit pairs, EndUnit. Arrays, composites, properties and traits have no end
// events of their own. A walker object serves one walk at a time on one thread; names passed in
// are borrowed for the call (copy the Title to keep one).
#include "por/unit/unit.h"

namespace Por::Util {

class UnitWalker : public Common::NonCopyable {
public:
    virtual ~UnitWalker() = default;
    virtual void BeginUnit() = 0;
    virtual void EndUnit() = 0;
    virtual void BeginProperty(const Title& name) = 0;
    virtual void BeginTrait(const Title& name) = 0;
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
};

// Hands every event first to one walker, then to the other, with the same arguments. Walks
// nothing itself; both walkers are borrowed and must outlive it.
class DualUnitWalker final : public UnitWalker {
public:
    DualUnitWalker(UnitWalker& first, UnitWalker& second)
        : FirstWalker(first), SecondWalker(second) {}

    void BeginUnit() override { FirstWalker.BeginUnit(), SecondWalker.BeginUnit(); }
    void EndUnit() override { FirstWalker.EndUnit(), SecondWalker.EndUnit(); }
    void BeginProperty(const Title& name) override {
        FirstWalker.BeginProperty(name), SecondWalker.BeginProperty(name);
    }
    void BeginTrait(const Title& name) override {
        FirstWalker.BeginTrait(name), SecondWalker.BeginTrait(name);
    }
    void Nil() override { FirstWalker.Nil(), SecondWalker.Nil(); }
    void Bool(bool value) override { FirstWalker.Bool(value), SecondWalker.Bool(value); }
    void UInt8(uint8_t value) override { FirstWalker.UInt8(value), SecondWalker.UInt8(value); }
    void Int8(int8_t value) override { FirstWalker.Int8(value), SecondWalker.Int8(value); }
    void UInt16(uint16_t value) override { FirstWalker.UInt16(value), SecondWalker.UInt16(value); }
    void Int16(int16_t value) override { FirstWalker.Int16(value), SecondWalker.Int16(value); }
    void UInt32(uint32_t value) override { FirstWalker.UInt32(value), SecondWalker.UInt32(value); }
    void Int32(int32_t value) override { FirstWalker.Int32(value), SecondWalker.Int32(value); }
    void UInt64(uint64_t value) override { FirstWalker.UInt64(value), SecondWalker.UInt64(value); }
    void Int64(int64_t value) override { FirstWalker.Int64(value), SecondWalker.Int64(value); }
    void Double(double value) override { FirstWalker.Double(value), SecondWalker.Double(value); }
    void Blob(const Por::Blob& value) override { FirstWalker.Blob(value), SecondWalker.Blob(value); }
    void Guid(const Common::Guid& value) override {
        FirstWalker.Guid(value), SecondWalker.Guid(value);
    }
    void String(const Common::String& value) override {
        FirstWalker.String(value), SecondWalker.String(value);
    }
    void Error(const Common::Error& value) override {
        FirstWalker.Error(value), SecondWalker.Error(value);
    }
    void BeginArray() override { FirstWalker.BeginArray(), SecondWalker.BeginArray(); }
    void BeginComposite() override { FirstWalker.BeginComposite(), SecondWalker.BeginComposite(); }

private:
    UnitWalker& FirstWalker;
    UnitWalker& SecondWalker;
};

}  // namespace Por::Util
