#pragma once
// Dml::ObjectRegistryDispatcher: the write side of a core dispatcher. Each RegisterUnit,
// UpdateUnit and UnregisterUnit goes, unchanged, to the object registry of one core: the core
// that the object's key selects by its "Type" trait, or, for an operation object (a batch), the
// core that its batch spec selects (a pattern carrying one "Is" trait per non-empty "Type"
// trait of the object). The caller's handler is completed through a performance handler tied
// to the returned job. Errors before the core's job exists (no key 0x00FC000A, two accepting
// cores 0x00FC0026, no default core 0x00FC0001, what the core's front end throws) are thrown
// and the handler is never called. No lock and no mutable state: writes run in parallel on any
// threads. The collection (the owning dispatcher) and the unit factory outlive it.
#include "common/counters.h"
#include "dml/api/registry_adapters.h"
#include "dml/dispatch/core_record_selector.h"
#include "por/unit/unit_factory.h"

#include <cstdint>
#include <memory>

namespace Dml {

class ObjectRegistryDispatcher : public CopyingPorUnitObjectRegistry, public CoreRecordSelector {
public:
    ObjectRegistryDispatcher(CoreRecordCollection& cores, Por::Construction::UnitFactory& factory,
                             std::shared_ptr<Core::Counters::GaugesHolder> gauges,
                             uint32_t dispatcherId);

    using CopyingPorUnitObjectRegistry::Register;
    using CopyingPorUnitObjectRegistry::Unregister;
    using CopyingPorUnitObjectRegistry::Update;

    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override;

private:
    Por::Construction::UnitFactory& UnitFactory;
    const std::shared_ptr<Core::Counters::GaugesHolder> PerformanceGauges;
    const uint32_t DispatcherId;
};

namespace Detail {
// The batch spec of an operation object: a new composite carrying an "Is" trait for every
// non-empty String "Type" trait of the object's root (any other value counts as empty), no
// options; an object handle that does not resolve gives neither pattern nor options.
ViewSpec MakeBatchSpec(const Por::ConstUnit& object, Por::Construction::UnitFactory& factory);
}  // namespace Detail

}  // namespace Dml
