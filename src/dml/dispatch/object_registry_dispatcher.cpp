/*
 * Picks one core for each write and passes the write on to that core's object registry. The three
 * methods share one path: log the request, select the core record, wrap the caller's handler in a
 * performance handler, start the core's job with it and return that job bound to the wrapper. Only
 * the selection differs: RegisterUnit asks by batch spec for operation objects and by key
 * otherwise, the other two by the given key. Selection precedes the wrapper, so a request that
 * finds no core leaves the pending gauge alone.
 */
#include "dml/dispatch/object_registry_dispatcher.h"

#include "async/life_cycle_completion.h"
#include "common/logging.h"
#include "dml/api/object_key.h"
#include "dml/dispatch/dispatcher_performance.h"
#include "dml/store/operation_objects.h"
#include "por/unit/mutable_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/visitor_adaptor.h"

namespace Dml {

namespace {

constexpr const char* RegistryDispatchChannel = "dml_core";

// The text of a "Type" trait's value; any value other than a String reads as empty.
Common::String BatchTypeText(const Por::View::Unit& value) {
    // The using line keeps the base overloads visible, which the single override would otherwise
    // hide. A value of another type ends in one of them and leaves Value null.
    struct StringTypeReach final : Por::View::NullVisitor {
        using Por::View::NullVisitor::Visit;
        const Common::String* Value = nullptr;
        void Visit(const Por::View::ComplexValue<Common::String>& v) override { Value = &v.Get(); }
    } reach;
    value.Accept(reach);
    return reach.Value ? *reach.Value : Common::String();
}

void LogRegistryKeyRequest(uint32_t dispatcherId, const char* operation,
                           const Por::ConstUnit& key) {
    // Tested first because the text needs a dump of the whole key. The callers log before they
    // select a core, so a request that no core takes still shows up.
    if (!Logging::IsEnabled(RegistryDispatchChannel, 1))
        return;
    const std::string text = Common::ToUtf8(Por::Util::ConstUnitToString(key));
    Logging::Print(1, RegistryDispatchChannel, "DML CoreDispatcher(%u): %s key '%s'.",
                   Logging::SourceLocation(__FILE__, operation, __LINE__), dispatcherId,
                   operation, text.c_str());
}

// The handle the caller receives: the core's job, owning it and then the performance handler.
template <typename Handler>
std::shared_ptr<Async::Job> TieRegistryPerformance(const std::shared_ptr<Async::Job>& job,
                                                   const std::shared_ptr<Handler>& handler) {
    // The core's registry receives the handler only by reference. The returned job has to own it,
    // or the handler would be gone once the calling method returns, before a later completion
    // could reach it.
    return Async::Detail::BindLifeCycle(job, handler);
}

}  // namespace

namespace Detail {

// Type on the object becomes Is on the pattern. Type values "A", "" and "B" give a pattern with Is
// "A" and Is "B"; a valid object with no Type gives an empty composite, not a null pattern.
ViewSpec MakeBatchSpec(const Por::ConstUnit& object, Por::Construction::UnitFactory& factory) {
    ViewSpec spec;
    if (!object.IsValid())
        return spec;
    Por::Construction::UnitPtr pattern = factory.CreateComposite();
    auto extract = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& trait) {
        const Common::String type = BatchTypeText(trait.GetUnit());
        if (!type.empty())
            Por::Util::AddTrait(*pattern, "Is", factory.CreateString(type), factory);
        // Returning false keeps Find going, so later Type traits are collected too.
        return false;
    });
    object.GetUnit().GetTraits().Find("Type", extract);
    spec.Pattern = std::shared_ptr<const Por::View::Unit>(std::move(pattern));
    return spec;
}

}  // namespace Detail

ObjectRegistryDispatcher::ObjectRegistryDispatcher(
    CoreRecordCollection& cores, Por::Construction::UnitFactory& factory,
    std::shared_ptr<Core::Counters::GaugesHolder> gauges, uint32_t dispatcherId)
    : CoreRecordSelector(cores),
      UnitFactory(factory),
      PerformanceGauges(std::move(gauges)),
      DispatcherId(dispatcherId) {}

std::shared_ptr<Async::Job> ObjectRegistryDispatcher::RegisterUnit(const Por::Unit& object,
                                                                   Async::ActionHandler& handler) {
    std::shared_ptr<CoreRecord> record;
    // The validity test comes first, so IsOperation is asked only about an object that resolves.
    // An unresolved handle takes the key path.
    if (object.IsValid() && Operation::IsOperation(object)) {
        const ViewSpec spec = Detail::MakeBatchSpec(object, UnitFactory);
        if (Logging::IsEnabled(RegistryDispatchChannel, 1)) {
            const std::string specText = Detail::DescribeViewSpec(spec);
            const std::string objectText = Common::ToUtf8(Por::Util::ConstUnitToString(object));
            Logging::Print(1, RegistryDispatchChannel,
                           "DML CoreDispatcher(%u): RegisterUnit batch spec '%s', object\n'%s'.",
                           Logging::SourceLocation(__FILE__, "RegisterUnit", __LINE__),
                           DispatcherId, specText.c_str(), objectText.c_str());
        }
        record = SelectCore(spec);
    } else {
        const Por::ConstUnit key = FindObjectKey(object);
        if (Logging::IsEnabled(RegistryDispatchChannel, 1)) {
            const std::string objectText = Common::ToUtf8(Por::Util::ConstUnitToString(object));
            Logging::Print(1, RegistryDispatchChannel, "DML CoreDispatcher(%u): RegisterUnit\n'%s'.",
                           Logging::SourceLocation(__FILE__, "RegisterUnit", __LINE__),
                           DispatcherId, objectText.c_str());
        }
        record = SelectCore(key);
    }
    // Needs the selected record's id, and must exist before the job starts, since the job may
    // complete on another thread.
    auto performance = std::make_shared<ObjectRegistryPerformanceHandler>(
        DispatcherId, record->Id, PerformanceAction::Register, object, handler,
        PerformanceGauges);
    std::shared_ptr<Async::Job> job =
        record->Core->GetObjectRegistry().RegisterUnit(object, *performance);
    return TieRegistryPerformance(job, performance);
}

std::shared_ptr<Async::Job> ObjectRegistryDispatcher::UpdateUnit(const Por::ConstUnit& key,
                                                                 const Por::Unit& patch,
                                                                 Async::ActionHandler& handler) {
    LogRegistryKeyRequest(DispatcherId, "UpdateUnit", key);
    // The key alone picks the core; a Type inside the patch does not reroute the write.
    const std::shared_ptr<CoreRecord> record = SelectCore(key);
    auto performance = std::make_shared<ObjectUpdatePerformanceHandler>(
        DispatcherId, record->Id, key, patch, handler, PerformanceGauges);
    std::shared_ptr<Async::Job> job =
        record->Core->GetObjectRegistry().UpdateUnit(key, patch, *performance);
    return TieRegistryPerformance(job, performance);
}

std::shared_ptr<Async::Job> ObjectRegistryDispatcher::UnregisterUnit(const Por::ConstUnit& key,
                                                                     Async::ActionHandler& handler) {
    LogRegistryKeyRequest(DispatcherId, "UnregisterUnit", key);
    const std::shared_ptr<CoreRecord> record = SelectCore(key);
    // This handler class stores a Por::Unit, so the key is converted for the log text only; the
    // core gets the caller's key itself.
    auto performance = std::make_shared<ObjectRegistryPerformanceHandler>(
        DispatcherId, record->Id, PerformanceAction::Unregister, Por::Unit(key), handler,
        PerformanceGauges);
    std::shared_ptr<Async::Job> job =
        record->Core->GetObjectRegistry().UnregisterUnit(key, *performance);
    return TieRegistryPerformance(job, performance);
}

}  // namespace Dml
