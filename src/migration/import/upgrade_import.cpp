#include "migration/import/upgrade_import.h"

#include "common/format.h"
#include "migration/copy/copy_engine.h"
#include "migration/import/residential_address.h"
#include "migration/import/upgrade_conversions.h"

namespace Dml::Migration {
namespace {

constexpr uint32_t UpgradeBatchSize = 100;

// The steps every upgrade handler takes first: the base records the object's stamp (so the next
// batch starts after it, whatever the conversion decides) and refuses an object without one.
bool AcceptUpgradeObject(ObjectsHandler& handler, Por::Unit& object, Tracer& tracer) {
    Por::Unit second = object;
    if (handler.ObjectsHandler::HandleObject(second))
        return true;
    tracer.TraceError(
        Common::FormatPlaceholders(u"Failed to process object:\n'{0}'", object.ToText()));
    return false;
}

class AgentsHandler final : public ObjectsHandler {
public:
    explicit AgentsHandler(std::shared_ptr<Tracer> tracer)
        : ObjectsHandler(u"MachineManagement::Machine"), UpgradeTracer(std::move(tracer)) {}
    ~AgentsHandler() override = default;
    bool HandleObject(Por::Unit& object) override {
        return AcceptUpgradeObject(*this, object, *UpgradeTracer) &&
               Upgrade::ConvertAgent(object, *UpgradeTracer);
    }

private:
    std::shared_ptr<Tracer> UpgradeTracer;
};

class InstanceHandler final : public ObjectsHandler {
public:
    InstanceHandler(const std::set<Common::Guid>& deprecatedIds, Dml::SynchronousDataStore source,
                    std::shared_ptr<Tracer> tracer)
        : ObjectsHandler(u"InstanceManagement::Instance"),
          DeprecatedInstanceIds(deprecatedIds),
          SourceData(source),
          UpgradeTracer(std::move(tracer)) {}
    ~InstanceHandler() override = default;
    bool HandleObject(Por::Unit& object) override {
        return AcceptUpgradeObject(*this, object, *UpgradeTracer) &&
               Upgrade::ConvertInstance(object, DeprecatedInstanceIds, SourceData, *UpgradeTracer);
    }

private:
    std::set<Common::Guid> DeprecatedInstanceIds;
    Dml::SynchronousDataStore SourceData;
    std::shared_ptr<Tracer> UpgradeTracer;
};

class GroupHandler final : public ObjectsHandler {
public:
    GroupHandler(const std::set<Common::Guid>& skippedIds, std::shared_ptr<Tracer> tracer)
        : ObjectsHandler(u"GroupManagement::Group"),
          SkippedGroupIds(skippedIds),
          UpgradeTracer(std::move(tracer)) {}
    ~GroupHandler() override = default;
    bool HandleObject(Por::Unit& object) override {
        return AcceptUpgradeObject(*this, object, *UpgradeTracer) &&
               Upgrade::ConvertGroup(object, SkippedGroupIds, *UpgradeTracer);
    }

private:
    std::set<Common::Guid> SkippedGroupIds;
    std::shared_ptr<Tracer> UpgradeTracer;
};

class ProtectionPlanHandler final : public ObjectsHandler {
public:
    explicit ProtectionPlanHandler(std::shared_ptr<Tracer> tracer)
        : ObjectsHandler(u"Dovo::Dto::ProtectionPlan"), UpgradeTracer(std::move(tracer)) {}
    ~ProtectionPlanHandler() override = default;
    bool HandleObject(Por::Unit& object) override {
        return AcceptUpgradeObject(*this, object, *UpgradeTracer) &&
               Upgrade::ConvertProtectionPlan(object, *UpgradeTracer);
    }

private:
    std::shared_ptr<Tracer> UpgradeTracer;
};

class LocationHandler final : public ObjectsHandler {
public:
    explicit LocationHandler(std::shared_ptr<Tracer> tracer)
        : ObjectsHandler(u"LocationManagement::CentralizedLocation"),
          UpgradeTracer(std::move(tracer)) {}
    ~LocationHandler() override = default;
    bool HandleObject(Por::Unit& object) override {
        return AcceptUpgradeObject(*this, object, *UpgradeTracer) &&
               Upgrade::ConvertCentralizedLocation(object, *UpgradeTracer);
    }

private:
    std::shared_ptr<Tracer> UpgradeTracer;
};

constexpr size_t UpgradeHandlerCount = 5;

// The handler of the position in the run order.
std::shared_ptr<ObjectsHandler> CreateUpgradeHandler(size_t index,
                                                     const std::shared_ptr<Store>& source,
                                                     const std::shared_ptr<Tracer>& tracer) {
    switch (index) {
        case 0:
            return std::make_shared<AgentsHandler>(tracer);
        case 1:
            return std::make_shared<InstanceHandler>(Upgrade::GetDeprecatedInstanceIds(),
                                                     source->GetDataStore(), tracer);
        case 2:
            return std::make_shared<GroupHandler>(Upgrade::GetSkippedGroupIds(), tracer);
        case 3:
            return std::make_shared<ProtectionPlanHandler>(tracer);
        default:
            return std::make_shared<LocationHandler>(tracer);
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
        RunObjectsHandler(source, target, handler, tracer, UpgradeBatchSize, false, false, outcome);
    }
    Instance::UpgradeResidentialAddresses(target);
}

}  // namespace Dml::Migration
