#pragma once
// The upgrade import: the objects of a previous-generation data package go into a current server
// (or the null target of a test run) through five handlers run in a fixed order — machines,
// instances, groups, protection plans, centralized vaults —, each converting its class's objects
// (migration/import/upgrade_conversions.h) and writing only those the target lacks; then the
// residential addresses of the target's machines reach the instances they host. Runs on the
// caller's thread.
#include "migration/copy/objects_handler.h"
#include "migration/tool/run_outcome.h"
#include "migration/copy/store.h"
#include "migration/tool/tracer.h"

#include <memory>
#include <vector>

namespace Dml::Migration {

// The five handlers in the order they run; the instance handler reads machines from the source's
// data store, so the source must outlive the handlers. A conversion error throws out of
// HandleObject, which ends that object only (the engine's position has moved past it already).
std::vector<std::shared_ptr<ObjectsHandler>> CreateUpgradeHandlers(
    const std::shared_ptr<Store>& source, const std::shared_ptr<Tracer>& tracer);

// Runs every handler (batches of 100, creating only absent objects, never removing from the
// source), then the residential-address upgrade of the target. A failed handler run is traced
// and counted in the outcome (when given), and the next one runs; an error that ends every
// further copy (migration/copy/copy_engine.h: EndsTheCopies) leaves as an exception, named and
// counted already. A failed call of the address upgrade is named and counted as a failed group
// (RunLiveStep); any other error of it leaves as an exception.
void ImportUpgradeObjects(const std::shared_ptr<Store>& source,
                          const std::shared_ptr<Store>& target,
                          const std::shared_ptr<Tracer>& tracer, RunOutcome* outcome = nullptr);

}  // namespace Dml::Migration
