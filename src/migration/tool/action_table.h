#pragma once
// The tool's three actions as start-up hands a run to them (each an Action of action_context.h).
// The table includes the actions it lists; an action includes action_context.h, never this table.
#include "migration/tool/action_context.h"

#include <memory>

namespace Dml::Migration {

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
