#pragma once
// Por::ViewObjectRef presents a loose value holder that belongs to no unit (an in-memory array
// built on the side) as a read-only unit with an empty trait set, so that it can be passed to
// operations that take a unit. The holder is borrowed and must outlive the view; the view owns
// only its empty trait set. A stack object; readers of the same holder may run concurrently.
#include "por/unit/in_memory_unit.h"

namespace Por {

template <typename Holder>
class ViewObjectRef final : public View::Unit {
public:
    explicit ViewObjectRef(const Holder& value) : Value(value) {}

    // Exactly one visit: the one of the holder's kind.
    void Accept(View::UnitReader& reader) const override { reader.Visit(Value); }
    const View::Traits& GetTraits() const override { return Traits; }

private:
    const Holder& Value;
    TraitsHolder Traits;
};

}  // namespace Por
