#pragma once
// The 17 value kinds by number (0 Nil ... 16 Composite; 17 means no kind), the kind of a value
// interface type at compile time, and the kind and kind name of a unit at run time. The numbers
// are stored (blob type bytes) and compared (the unit order), so they never change.
#include "por/unit/unit.h"

#include <cstdint>
#include <type_traits>

namespace Por {

enum ValueKind : uint32_t {
    KindNil = 0,
    KindBool = 1,
    KindUInt8 = 2,
    KindInt8 = 3,
    KindUInt16 = 4,
    KindInt16 = 5,
    KindUInt32 = 6,
    KindInt32 = 7,
    KindUInt64 = 8,
    KindInt64 = 9,
    KindDouble = 10,
    KindBlob = 11,
    KindGuid = 12,
    KindString = 13,
    KindError = 14,
    KindArray = 15,
    KindComposite = 16,
    KindNone = 17,
};

namespace Detail {
template <typename T>
struct ValueTypeKind;  // kind of a scalar or complex value type
#define POR_VALUE_TYPE_KIND(T, K, N) \
    template <>                      \
    struct ValueTypeKind<T> {        \
        static constexpr uint32_t Value = K; \
    };
POR_FOR_EACH_SCALAR_KIND(POR_VALUE_TYPE_KIND)
POR_FOR_EACH_COMPLEX_KIND(POR_VALUE_TYPE_KIND)
#undef POR_VALUE_TYPE_KIND

// Overloads over the View interfaces; the Modification and Construction interfaces derive from
// them, so a pointer of any layer selects its kind.
constexpr uint32_t KindOfValuePointer(const View::NilValue*) { return KindNil; }
template <typename T>
constexpr uint32_t KindOfValuePointer(const View::ScalarValue<T>*) {
    return ValueTypeKind<T>::Value;
}
template <typename T>
constexpr uint32_t KindOfValuePointer(const View::ComplexValue<T>*) {
    return ValueTypeKind<T>::Value;
}
constexpr uint32_t KindOfValuePointer(const View::ArrayValue*) { return KindArray; }
constexpr uint32_t KindOfValuePointer(const View::CompositeValue*) { return KindComposite; }
}  // namespace Detail

// The kind of a value interface type of any layer (const or not).
template <typename V>
inline constexpr uint32_t KindOfValue =
    Detail::KindOfValuePointer(static_cast<const std::remove_cv_t<V>*>(nullptr));

// The kind of a scalar or complex value type (bool ... Common::Error).
template <typename T>
inline constexpr uint32_t KindOfType = Detail::ValueTypeKind<T>::Value;

template <typename T>
inline constexpr bool IsScalarType = KindOfType<T> >= KindBool && KindOfType<T> <= KindDouble;

namespace Util {

// A reader that records the kind of the value it visits; 17 until a Visit happens.
class GetValueTypeIndexVisitor final : public View::UnitReader {
public:
    uint32_t Index = KindNone;

    void Visit(const View::NilValue&) override { Index = KindNil; }
#define POR_RECORD_SCALAR_KIND(T, K, N) \
    void Visit(const View::ScalarValue<T>&) override { Index = K; }
    POR_FOR_EACH_SCALAR_KIND(POR_RECORD_SCALAR_KIND)
#undef POR_RECORD_SCALAR_KIND
#define POR_RECORD_COMPLEX_KIND(T, K, N) \
    void Visit(const View::ComplexValue<T>&) override { Index = K; }
    POR_FOR_EACH_COMPLEX_KIND(POR_RECORD_COMPLEX_KIND)
#undef POR_RECORD_COMPLEX_KIND
    void Visit(const View::ArrayValue&) override { Index = KindArray; }
    void Visit(const View::CompositeValue&) override { Index = KindComposite; }
};

// The kind 0 to 16 of the unit's value, or 17 when its Accept visits nothing.
uint32_t GetValueTypeIndex(const View::Unit& unit);

// "nil", "boolean", "byte", ... "composite" for 0 to 16; any other number in decimal.
Common::String GetValueTypeName(uint32_t kind);

}  // namespace Util
}  // namespace Por
