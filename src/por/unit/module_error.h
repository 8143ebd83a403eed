#pragma once
// Errors of the POR module (module number 0x00FA): Por::ModuleError, the error class thrown by
// the object model, and the type-mismatch errors every typed visitor raises when a unit holds
// another kind than the one it expects. Callers catch Common::Error; ModuleError only adds its
// type. The makers never fail and keep no state; the throwers never return.
#include "por/unit/value_kind.h"
#include "por/unit/visitor_adaptor.h"

#include <cstdint>
#include <type_traits>

namespace Por {

// The error codes of the POR module.
namespace ErrorCode {
inline constexpr uint32_t Generic = 0x00FA0001;
inline constexpr uint32_t TypeMismatch = 0x00FA000A;
inline constexpr uint32_t NullUnit = 0x00FA000B;
inline constexpr uint32_t MergeFailed = 0x00FA000C;
inline constexpr uint32_t PropertyNotFound = 0x00FA000D;
inline constexpr uint32_t PatternMismatch = 0x00FA000E;
inline constexpr uint32_t OutOfRange = 0x00FA000F;
inline constexpr uint32_t AssignProperties = 0x00FA0010;
inline constexpr uint32_t AssignTypes = 0x00FA0011;
inline constexpr uint32_t AssignTraits = 0x00FA0012;
inline constexpr uint32_t ArrayElementNotFound = 0x00FA0016;
inline constexpr uint32_t ConvertFailed = 0x00FA0018;
inline constexpr uint32_t BranchNotFound = 0x00FA001B;
inline constexpr uint32_t TraitNotUnique = 0x00FA001C;
inline constexpr uint32_t TraitNotFound = 0x00FA001D;
inline constexpr uint32_t EmptyUnit = 0x00FA001E;
inline constexpr uint32_t EmptyHolder = 0x00FA001F;
inline constexpr uint32_t ElementNotFound = 0x00FA0020;
inline constexpr uint32_t BlobCorrupted = 0x00FA0021;
}  // namespace ErrorCode

class ModuleError : public Common::Error {
public:
    // Shares the value's record.
    explicit ModuleError(const Common::Error& error) : Common::Error(error) {}
};

// Throws the error as a Por::ModuleError.
[[noreturn]] void ThrowModuleError(const Common::Error& error);

namespace Detail {
// The two errors the unit holders raise.
[[noreturn]] void ThrowNullUnit(Common::LineTag tag);
[[noreturn]] void ThrowOutOfRange(Common::LineTag tag);
}  // namespace Detail

namespace Util::Detail {

// 0x00FA000A "POR: Object internal structure mismatch.".
Common::Error MakeTypeMismatchError();
// 0x00FA000A naming the expected and the actual kind ("array", "composite", "17", ...).
Common::Error MakeTypeMismatchError(uint32_t expected, uint32_t actual);
// 0x00FA000A naming the property and both kinds.
Common::Error MakePropertyTypeMismatchError(const Title& name, uint32_t expected, uint32_t actual);

[[noreturn]] void ThrowStructureMismatch();
[[noreturn]] void ThrowTypeMismatch(uint32_t expected, uint32_t actual);

// Traces "Stack logging from '<origin>'" and, when a trace sink listens, up to 32 frames of the
// current stack, one LogStackFrame line each.
void LogStack(const char* origin);
// Traces "Stack frame <index>: '<frame>'"; answers true so that every frame is logged.
bool LogStackFrame(uint32_t index, const char* frame, void* user);

}  // namespace Util::Detail

namespace Util {

// Raises the type mismatch (as a plain Common::Error) for whatever kind it is called with.
class TypeMismatchThrowingVisitor {
public:
    explicit TypeMismatchThrowingVisitor(const uint32_t& expected) : Expected(expected) {}

    template <typename V>
    [[noreturn]] void Visit(V&) const {
        Common::ThrowError(Detail::MakeTypeMismatchError(Expected, KindOfValue<V>));
    }

private:
    const uint32_t& Expected;
};

}  // namespace Util

// Visitors whose every Visit raises the type mismatch with the stored expected kind; a visitor
// that accepts some kinds derives from one and overrides their Visits.
namespace View {
class TypeMismatchThrowingVisitor
    : public Detail::UnitVisitorAdaptor<const Util::TypeMismatchThrowingVisitor> {
public:
    explicit TypeMismatchThrowingVisitor(uint32_t expected)
        : UnitVisitorAdaptor(&Function), Expected(expected), Function(Expected) {}

private:
    uint32_t Expected;
    Util::TypeMismatchThrowingVisitor Function;
};

// Bases that reach the composite or the array value of a unit: override the one Visit.
class CompositeVisitor : public TypeMismatchThrowingVisitor {
public:
    using TypeMismatchThrowingVisitor::Visit;
    CompositeVisitor() : TypeMismatchThrowingVisitor(KindComposite) {}
    void Visit(const CompositeValue&) override {}
};
class ArrayVisitor : public TypeMismatchThrowingVisitor {
public:
    using TypeMismatchThrowingVisitor::Visit;
    ArrayVisitor() : TypeMismatchThrowingVisitor(KindArray) {}
    void Visit(const ArrayValue&) override {}
};
}  // namespace View

namespace Construction {
class TypeMismatchThrowingVisitor
    : public Detail::UnitVisitorAdaptor<const Util::TypeMismatchThrowingVisitor> {
public:
    explicit TypeMismatchThrowingVisitor(uint32_t expected)
        : UnitVisitorAdaptor(&Function), Expected(expected), Function(Expected) {}

private:
    uint32_t Expected;
    Util::TypeMismatchThrowingVisitor Function;
};

class CompositeVisitor : public TypeMismatchThrowingVisitor {
public:
    using TypeMismatchThrowingVisitor::Visit;
    CompositeVisitor() : TypeMismatchThrowingVisitor(KindComposite) {}
    void Visit(CompositeValue&) override {}
};
class ArrayVisitor : public TypeMismatchThrowingVisitor {
public:
    using TypeMismatchThrowingVisitor::Visit;
    ArrayVisitor() : TypeMismatchThrowingVisitor(KindArray) {}
    void Visit(ArrayValue&) override {}
};
}  // namespace Construction

// Typed value getters: a reader that fetches the value of type T (bool ... Common::Error) from a
// unit, with a handler deciding what happens when the unit holds another kind.
namespace Util {
namespace TypeMismatchHandlers {

// Raises the type mismatch (Por::ModuleError) with T's kind as expected.
template <typename T>
struct Throw {
    [[noreturn]] const T& OnMismatch(uint32_t actual) const {
        Detail::ThrowTypeMismatch(KindOfType<T>, actual);
    }
};

// Yields the fail-safe value the caller supplied; raises nothing.
template <typename T>
struct ReturnFailSafeValue {
    explicit ReturnFailSafeValue(T failSafe) : FailSafe(std::move(failSafe)) {}
    const T& OnMismatch(uint32_t) const { return FailSafe; }
    T FailSafe;
};

}  // namespace TypeMismatchHandlers

namespace Detail {

template <typename T, typename Handler>
class UnitValueGetter final : public View::NullVisitor {
public:
    using View::NullVisitor::Visit;
    explicit UnitValueGetter(Handler handler = Handler()) : OnMismatch(std::move(handler)) {}

    void Visit(const View::NilValue&) override { Actual = KindNil; }
#define POR_GETTER_SCALAR_VISIT(S, K, N) \
    void Visit(const View::ScalarValue<S>& value) override { Take(value); }
    POR_FOR_EACH_SCALAR_KIND(POR_GETTER_SCALAR_VISIT)
#undef POR_GETTER_SCALAR_VISIT
#define POR_GETTER_COMPLEX_VISIT(S, K, N) \
    void Visit(const View::ComplexValue<S>& value) override { Take(value); }
    POR_FOR_EACH_COMPLEX_KIND(POR_GETTER_COMPLEX_VISIT)
#undef POR_GETTER_COMPLEX_VISIT
    void Visit(const View::ArrayValue&) override { Actual = KindArray; }
    void Visit(const View::CompositeValue&) override { Actual = KindComposite; }

    // The value read, or the handler's answer when the unit held another kind (or nothing).
    const T& Get() const { return Found ? *Found : OnMismatch.OnMismatch(Actual); }

private:
    template <typename V>
    void Take(const V& value) {
        if constexpr (std::is_same_v<typename V::ValueType, T>) {
            if constexpr (IsScalarType<T>) {
                Scalar = value.Get();
                Found = &Scalar;
            } else {
                Found = &value.Get();
            }
        } else {
            Actual = KindOfValue<V>;
        }
    }

    Handler OnMismatch;
    uint32_t Actual = KindNone;
    const T* Found = nullptr;
    // Where a scalar read is kept (complex values are referenced in place).
    std::conditional_t<IsScalarType<T>, T, bool> Scalar{};
};

}  // namespace Detail
}  // namespace Util

}  // namespace Por
