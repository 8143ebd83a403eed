#pragma once
// Two-unit double dispatch: the left unit reports its value to a LeftResolver, which lets the
// right unit report its value to a RightResolver for the left value's type; that one calls the
// operation's Apply(left value, right value) with both static types. Exactly one Apply runs per
// dispatch, the left unit is visited first, and nothing is allocated. An operation is a plain
// object on the caller's stack with an Apply for every pair of value types (often a template
// plus overloads for the pairs that do real work); it keeps the outcome.
#include "por/unit/visitor_adaptor.h"

namespace Por::Util::BinaryValueOperation {

template <typename Op, typename LeftValue>
class RightResolver {
public:
    RightResolver(Op& operation, LeftValue& left) : Operation(operation), Left(left) {}

    template <typename RightValue>
    void Visit(const RightValue& right) {
        Operation.Apply(Left, right);
    }

    Op& Operation;
    LeftValue& Left;
};

template <typename Op, typename RightUnit = const View::Unit>
class LeftResolver {
public:
    LeftResolver(Op& operation, RightUnit& right) : Operation(operation), Right(right) {}

    template <typename LeftValue>
    void Visit(LeftValue& left) {
        RightResolver<Op, LeftValue> resolver(Operation, left);
        View::Detail::UnitVisitorAdaptor<RightResolver<Op, LeftValue>> adaptor(&resolver);
        Right.Accept(adaptor);
    }

    Op& Operation;
    RightUnit& Right;
};

// Runs the operation on a read-only left unit.
template <typename Op>
void Dispatch(Op& operation, const View::Unit& left, const View::Unit& right) {
    LeftResolver<Op> resolver(operation, right);
    View::Detail::UnitVisitorAdaptor<LeftResolver<Op>> adaptor(&resolver);
    left.Accept(adaptor);
}

// Runs the operation on a modifiable left unit (its Apply receives Modification values).
template <typename Op>
void Dispatch(Op& operation, Modification::Unit& left, const View::Unit& right) {
    LeftResolver<Op> resolver(operation, right);
    Modification::Detail::UnitVisitorAdaptor<LeftResolver<Op>> adaptor(&resolver);
    left.Accept(adaptor);
}

}  // namespace Por::Util::BinaryValueOperation
