#pragma once
// What the tool hands one action: the signature every action has and the context it runs in.
// Each action includes this header; the action table (action_table.h), which lists the actions,
// includes them. An action gets the argument count and vector (argument 1 is the action word),
// the run's tracer and its context. It reports through the tracer, tells the run's outcome what
// went wrong, and lets a Common::Error it does not handle itself leave it as an exception.
// Actions run on the main thread.
#include "migration/tool/live_service_access.h"
#include "migration/tool/run_outcome.h"
#include "migration/tool/tracer.h"

#include <functional>
#include <memory>

namespace Dml::Migration {

// What an action receives besides its arguments and the tracer; lives as long as the action runs.
struct ActionContext {
    RunOutcome& Outcome;
    const std::shared_ptr<LiveServiceAccess>& LiveServices;
};

using Action = std::function<void(int argumentCount, char** arguments,
                                  const std::shared_ptr<Tracer>& tracer, ActionContext& context)>;

}  // namespace Dml::Migration
