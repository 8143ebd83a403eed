#pragma once
// The import action: "import <package> test" checks a data package and runs the whole upgrade
// import against the null target, which keeps nothing; "import <package> <host> <user>
// <password>" runs it into a live current-generation server. After the upgrade handlers it
// writes the two signal objects that make the server upgrade the imported groups and plans.
// Refusals (no package, no valid package, an unknown option, no connection) are traced and
// refuse the run; a Common::Error (an unreadable package, a failed signal write) leaves the
// action. Runs on the main thread.
#include "migration/tool/action_context.h"

namespace Dml::Migration {

void RunImportAction(int argumentCount, char** arguments, const std::shared_ptr<Tracer>& tracer,
                     ActionContext& context);

}  // namespace Dml::Migration
