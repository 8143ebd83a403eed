#pragma once
// Visitor adaptors turn a handler object with a Visit overload set (often one member template)
// into a visitor of one layer: each of the 17 Visits forwards the value, with its static type,
// to Handler->Visit. The handler is borrowed, never owned. The null visitors ignore every kind;
// derive from them to react to some kinds only.
#include "por/unit/unit.h"

namespace Por {

#define POR_FORWARD_VISITS(NS, REF)                                                       \
    void Visit(REF NS::NilValue& value) override { Handler->Visit(value); }               \
    POR_FOR_EACH_SCALAR_KIND(POR_FORWARD_SCALAR_VISIT_##NS)                               \
    POR_FOR_EACH_COMPLEX_KIND(POR_FORWARD_COMPLEX_VISIT_##NS)                             \
    void Visit(REF NS::ArrayValue& value) override { Handler->Visit(value); }             \
    void Visit(REF NS::CompositeValue& value) override { Handler->Visit(value); }

#define POR_FORWARD_SCALAR_VISIT_View(T, K, N) \
    void Visit(const View::ScalarValue<T>& value) override { Handler->Visit(value); }
#define POR_FORWARD_COMPLEX_VISIT_View(T, K, N) \
    void Visit(const View::ComplexValue<T>& value) override { Handler->Visit(value); }
#define POR_FORWARD_SCALAR_VISIT_Modification(T, K, N) \
    void Visit(Modification::ScalarValue<T>& value) override { Handler->Visit(value); }
#define POR_FORWARD_COMPLEX_VISIT_Modification(T, K, N) \
    void Visit(Modification::ComplexValue<T>& value) override { Handler->Visit(value); }
#define POR_FORWARD_SCALAR_VISIT_Construction(T, K, N) \
    void Visit(Construction::ScalarValue<T>& value) override { Handler->Visit(value); }
#define POR_FORWARD_COMPLEX_VISIT_Construction(T, K, N) \
    void Visit(Construction::ComplexValue<T>& value) override { Handler->Visit(value); }

namespace View::Detail {
template <typename H>
class UnitVisitorAdaptor : public UnitReader {
public:
    explicit UnitVisitorAdaptor(H* handler) : Handler(handler) {}
    POR_FORWARD_VISITS(View, const)

protected:
    H* Handler;
};
}  // namespace View::Detail

namespace Modification::Detail {
template <typename H>
class UnitVisitorAdaptor : public UnitWriter {
public:
    explicit UnitVisitorAdaptor(H* handler) : Handler(handler) {}
    POR_FORWARD_VISITS(Modification, )

protected:
    H* Handler;
};
}  // namespace Modification::Detail

namespace Construction::Detail {
template <typename H>
class UnitVisitorAdaptor : public UnitBuilder {
public:
    explicit UnitVisitorAdaptor(H* handler) : Handler(handler) {}
    POR_FORWARD_VISITS(Construction, )

protected:
    H* Handler;
};
}  // namespace Construction::Detail

#define POR_IGNORE_VISITS(NS, REF)                                      \
    void Visit(REF NS::NilValue&) override {}                           \
    POR_FOR_EACH_SCALAR_KIND(POR_IGNORE_SCALAR_VISIT_##NS)              \
    POR_FOR_EACH_COMPLEX_KIND(POR_IGNORE_COMPLEX_VISIT_##NS)            \
    void Visit(REF NS::ArrayValue&) override {}                         \
    void Visit(REF NS::CompositeValue&) override {}
#define POR_IGNORE_SCALAR_VISIT_View(T, K, N) void Visit(const View::ScalarValue<T>&) override {}
#define POR_IGNORE_COMPLEX_VISIT_View(T, K, N) void Visit(const View::ComplexValue<T>&) override {}
#define POR_IGNORE_SCALAR_VISIT_Construction(T, K, N) void Visit(Construction::ScalarValue<T>&) override {}
#define POR_IGNORE_COMPLEX_VISIT_Construction(T, K, N) void Visit(Construction::ComplexValue<T>&) override {}

namespace View {
class NullVisitor : public UnitReader {
public:
    POR_IGNORE_VISITS(View, const)
};
}  // namespace View

namespace Construction {
class NullVisitor : public UnitBuilder {
public:
    POR_IGNORE_VISITS(Construction, )
};
}  // namespace Construction

}  // namespace Por
