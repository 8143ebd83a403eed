/*
 * Applies an in-place arithmetic or bitwise update to one unit from another. Each public function
 * pairs a small Compute policy with an operation class and hands it to the binary dispatch, which
 * calls Apply for the value kinds of the two units. Overload resolution then decides the outcome:
 * a supported same-kind pair reaches the constrained Apply, which reads, computes and writes, and
 * the rest fall to the generic one, which raises.
 */
#include "por/diff/arithmetic_update.h"

#include "por/diff/binary_value_operation.h"
#include "por/unit/module_error.h"

#include <type_traits>

namespace Por::Util {

namespace {

// The one failure of every unsupported pair, tagged with the raise site.
[[noreturn]] void RaiseUnsupportedPair(Common::LineTag tag) {
    Common::ThrowError(Common::MakeTraceLevelError(
        ErrorCode::MergeFailed, Common::LocalizeMessage(u"POR: Failed to merge object update."), 1,
        tag));
}

// bool counts as integral in C++, but std::make_unsigned_t rejects it, so it is excluded here and
// bool pairs end in the generic Apply.
template <typename T>
inline constexpr bool IsIntegerKind = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Integer arithmetic is done on the unsigned type of the same width, where wrapping is defined,
// and read back in the kind's signedness.
template <typename T>
T Wrap(std::make_unsigned_t<T> value) {
    return static_cast<T>(value);
}

struct IncrementOperation {
    template <typename T>
    static T Compute(T a, T b) {
        if constexpr (std::is_floating_point_v<T>) {
            return a + b;
        } else {
            using U = std::make_unsigned_t<T>;
            // Narrow operands are promoted to int before the addition, so the outer cast cuts the
            // sum back to the width of T: for uint8_t, 200 + 100 gives 300, stored as 44.
            return Wrap<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
        }
    }
};

struct DecrementOperation {
    template <typename T>
    static T Compute(T a, T b) {
        if constexpr (std::is_floating_point_v<T>) {
            return a - b;
        } else {
            using U = std::make_unsigned_t<T>;
            // For uint8_t, 3 - 5 is -2 after promotion and becomes 254; for int8_t the same bits
            // read back as -2.
            return Wrap<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
        }
    }
};

struct BitwiseAndOperation {
    template <typename T>
    static T Compute(T a, T b) {
        using U = std::make_unsigned_t<T>;
        return Wrap<T>(static_cast<U>(static_cast<U>(a) & static_cast<U>(b)));
    }
};

struct BitwiseOrOperation {
    template <typename T>
    static T Compute(T a, T b) {
        using U = std::make_unsigned_t<T>;
        return Wrap<T>(static_cast<U>(static_cast<U>(a) | static_cast<U>(b)));
    }
};

// The additive updates: integers and double.
template <typename Inner>
class ArithmeticOperation {
public:
    template <typename Target, typename Operand>
    [[noreturn]] void Apply(Target&, const Operand&) {
        RaiseUnsupportedPair(COMMON_LINE_TAG);
    }

    // Both parameters share one T, so an int32_t target with an int64_t operand fails deduction
    // and raises instead of converting.
    template <typename T>
        requires(IsIntegerKind<T> || std::is_same_v<T, double>)
    void Apply(Modification::ScalarValue<T>& target, const View::ScalarValue<T>& operand) {
        // Both values are copied before Set, so a unit may be its own operand: 5 incremented by
        // itself becomes 10.
        const T a = target.Get();
        const T b = operand.Get();
        target.Set(Inner::Compute(a, b));
    }
};

// The bitwise updates: integers only.
template <typename Inner>
class BinaryArithmeticOperation {
public:
    template <typename Target, typename Operand>
    [[noreturn]] void Apply(Target&, const Operand&) {
        RaiseUnsupportedPair(COMMON_LINE_TAG);
    }

    // double must stay out because Compute needs an unsigned counterpart of T; two doubles
    // therefore raise here, though the additive class accepts them.
    template <typename T>
        requires IsIntegerKind<T>
    void Apply(Modification::ScalarValue<T>& target, const View::ScalarValue<T>& operand) {
        const T a = target.Get();
        const T b = operand.Get();
        target.Set(Inner::Compute(a, b));
    }
};

template <typename Operation>
void Run(Modification::Unit& target, const View::Unit& operand) {
    Operation operation;
    BinaryValueOperation::Dispatch(operation, target, operand);
}

}  // namespace

void Increment(Modification::Unit& target, const View::Unit& operand) {
    Run<ArithmeticOperation<IncrementOperation>>(target, operand);
}

void Decrement(Modification::Unit& target, const View::Unit& operand) {
    Run<ArithmeticOperation<DecrementOperation>>(target, operand);
}

void BitwiseAnd(Modification::Unit& target, const View::Unit& operand) {
    Run<BinaryArithmeticOperation<BitwiseAndOperation>>(target, operand);
}

// Bits set in either value end up set in the target: 12 OR 10 gives 14.
void BitwiseOr(Modification::Unit& target, const View::Unit& operand) {
    Run<BinaryArithmeticOperation<BitwiseOrOperation>>(target, operand);
}

}  // namespace Por::Util
