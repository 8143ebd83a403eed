#pragma once
// Por::Util::Detail::UnitValueCastVisitor reaches the value of one kind inside a unit: a unit
// that accepts it records the address of its value in Result when the value is of the looked-for
// type, and nothing for every other kind (Result stays null). Used on units just made by a
// factory to reach their mutable array or composite value. Never throws; Result points into the
// unit, which keeps ownership. A stack object of one call.
#include "por/unit/visitor_adaptor.h"

namespace Por::Util::Detail {

// Value: the value type looked for, const for the View layer (const View::CompositeValue);
// NullBase: the null visitor of that layer (View::NullVisitor, Construction::NullVisitor).
template <typename Value, typename NullBase>
class UnitValueCastVisitor : public NullBase {
public:
    using NullBase::Visit;
    void Visit(Value& value) override { Result = &value; }

    Value* Result = nullptr;
};

}  // namespace Por::Util::Detail
