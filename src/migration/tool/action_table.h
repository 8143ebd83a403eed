#pragma once
// The tool's three actions as start-up hands a run to them: each gets the argument count and
// vector (argument 1 is the action word), the run's tracer and its context. An action reports
// through the tracer, tells the run's outcome what went wrong, and lets a Common::Error it does
// not handle itself leave it as an exception. Actions run on the main thread.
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

struct ActionTable {
    Action Copy;
    Action Export;
    Action Import;
};

// The actions of this build. An action that this build does not carry traces the error line
// "The '<word>' action is not available in this build." and refuses the run.
ActionTable GetActions();

// What an absent action does (also for an empty entry of a table given to start-up).
void RefuseUnavailableAction(int argumentCount, char** arguments,
                             const std::shared_ptr<Tracer>& tracer, ActionContext& context);

}  // namespace Dml::Migration
