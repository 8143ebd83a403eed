/*
 * Feeds five object classes through the copy engine one after the other, then carries the
 * residential addresses over within the target. For each object the base handler first records the
 * stamp and only then does the class's conversion run, so an object that is rejected or fails to
 * convert does not hold up the reading. The address step comes last because it works on the
 * target, which the five runs have filled by then.
 */
#include "migration/import/upgrade_import.h"

#include "common/format.h"
#include "migration/copy/copy_engine.h"
#include "migration/import/residential_address.h"
#include "migration/import/upgrade_conversions.h"
#include "migration/tool/live_failure.h"

#include <functional>

namespace Dml::Migration {
namespace {

// The limit of one read. The engine falls back to single-object reads after a failure, but only
// within that run; the next handler starts with 100 again.
constexpr uint32_t UpgradeBatchSize = 100;

// The steps every upgrade handler takes first: the base records the object's stamp (so the next
// batch starts after it, whatever the conversion decides) and refuses an object without one.
bool AcceptUpgradeObject(ObjectsHandler& handler, Por::Unit& object, Tracer& tracer) {
    // The base gets a handle variable of its own, so the caller's handle is not rebound by
    // whatever the base does with its parameter.
    Por::Unit second = object;
    // The qualified name bypasses virtual dispatch. A plain HandleObject call would land in
    // UpgradeHandler::HandleObject, which calls this function again without end.
    if (handler.ObjectsHandler::HandleObject(second))
        return true;
    tracer.TraceError(
        Common::FormatPlaceholders(u"Failed to process object:\n'{0}'", object.ToText()));
    return false;
}

// One handler of the upgrade: the objects of one class, each converted by the given conversion
// after the base has accepted it.
class UpgradeHandler final : public ObjectsHandler {
public:
    using Conversion = std::function<bool(Por::Unit& object, Tracer& tracer)>;

    UpgradeHandler(const Common::String& className, Conversion convert,
                   std::shared_ptr<Tracer> tracer)
        : ObjectsHandler(className),
          Convert(std::move(convert)),
          UpgradeTracer(std::move(tracer)) {}
    ~UpgradeHandler() override = default;
    bool HandleObject(Por::Unit& object) override {
        // The order of the two operands matters: once the base has moved the position, an
        // exception from Convert costs one object, whereas before that the engine would end the
        // run.
        return AcceptUpgradeObject(*this, object, *UpgradeTracer) &&
               Convert(object, *UpgradeTracer);
    }

private:
    Conversion Convert;
    std::shared_ptr<Tracer> UpgradeTracer;
};

// Has to match the switch in CreateUpgradeHandler. Index 4 is its default branch, so a larger
// count would run the vault handler a second time.
constexpr size_t UpgradeHandlerCount = 5;

// The handler of the position in the run order.
std::shared_ptr<ObjectsHandler> CreateUpgradeHandler(size_t index,
                                                     const std::shared_ptr<Store>& source,
                                                     const std::shared_ptr<Tracer>& tracer) {
    switch (index) {
        case 0:
            return std::make_shared<UpgradeHandler>(u"MachineManagement::Machine",
                                                    Upgrade::ConvertAgent, tracer);
        case 1:
            // The lambda keeps its own copy of the ID set and the data store object fetched here,
            // so both are obtained once per handler and not once per instance.
            return std::make_shared<UpgradeHandler>(
                u"InstanceManagement::Instance",
                [deprecatedIds = Upgrade::GetDeprecatedInstanceIds(),
                 sourceData = source->GetDataStore()](Por::Unit& object, Tracer& tracer) {
                    return Upgrade::ConvertInstance(object, deprecatedIds, sourceData, tracer);
                },
                tracer);
        case 2:
            return std::make_shared<UpgradeHandler>(
                u"GroupManagement::Group",
                [skippedIds = Upgrade::GetSkippedGroupIds()](Por::Unit& object, Tracer& tracer) {
                    return Upgrade::ConvertGroup(object, skippedIds, tracer);
                },
                tracer);
        case 3:
            return std::make_shared<UpgradeHandler>(u"Dovo::Dto::ProtectionPlan",
                                                    Upgrade::ConvertProtectionPlan, tracer);
        default:
            return std::make_shared<UpgradeHandler>(u"LocationManagement::CentralizedLocation",
                                                    Upgrade::ConvertCentralizedLocation, tracer);
    }
}

}  // namespace

std::vector<std::shared_ptr<ObjectsHandler>> CreateUpgradeHandlers(
    const std::shared_ptr<Store>& source, const std::shared_ptr<Tracer>& tracer) {
    std::vector<std::shared_ptr<ObjectsHandler>> handlers;
    for (size_t index = 0; index < UpgradeHandlerCount; ++index)
        handlers.push_back(CreateUpgradeHandler(index, source, tracer));
    return handlers;
}

void ImportUpgradeObjects(const std::shared_ptr<Store>& source,
                          const std::shared_ptr<Store>& target,
                          const std::shared_ptr<Tracer>& tracer, RunOutcome* outcome) {
    // Each handler lives only for its own run.
    for (size_t index = 0; index < UpgradeHandlerCount; ++index) {
        const std::shared_ptr<ObjectsHandler> handler = CreateUpgradeHandler(index, source, tracer);
        // The two false values mean that objects already in the target are not overwritten and
        // that nothing is deleted from the source. A failed run is traced and counted inside this
        // call, and the loop goes on.
        RunObjectsHandler(source, target, handler, tracer, UpgradeBatchSize, false, false, outcome);
    }
    // RunLiveStep needs an outcome to write to; without one from the caller, its counts go into
    // this local and are dropped.
    RunOutcome unreported;
    RunLiveStep(u"Updating the residential addresses of the instances", true,
                [&] { Instance::UpgradeResidentialAddresses(target); }, *tracer,
                outcome ? *outcome : unreported);
}

}  // namespace Dml::Migration
