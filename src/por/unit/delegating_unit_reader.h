#pragma once
// Por::View::DelegatingUnitReader passes each of the 17 Visits, with the same value, to a target
// reader. Decorating readers derive from it and override the kinds they present differently.
// The target is borrowed and must outlive the reader; a reader serves one visit on one thread.
#include "por/unit/visitor_adaptor.h"

namespace Por::View {

class DelegatingUnitReader : public Detail::UnitVisitorAdaptor<UnitReader> {
public:
    explicit DelegatingUnitReader(UnitReader& target) : UnitVisitorAdaptor(&target) {}

protected:
    UnitReader& GetTarget() const { return *Handler; }
};

}  // namespace Por::View
