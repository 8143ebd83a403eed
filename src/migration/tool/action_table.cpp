#include "migration/tool/action_table.h"

#include "common/format.h"
#include "migration/copy/copy_action.h"
#include "migration/export/export_action.h"
#include "migration/import/import_action.h"

namespace Dml::Migration {

void RefuseUnavailableAction(int argumentCount, char** arguments,
                             const std::shared_ptr<Tracer>& tracer, ActionContext& context) {
    // With no action word, or a null one, the line shows empty quotes.
    const char* word = argumentCount > 1 && arguments[1] ? arguments[1] : "";
    tracer->TraceError(
        Common::FormatPlaceholders(u"The '{0}' action is not available in this build.", word));
    // The trace alone leaves the outcome unchanged; this call records the refusal.
    context.Outcome.Refuse();
}

ActionTable GetActions() {
    return ActionTable{RunCopyAction, RunExportAction, RunImportAction};
}

}  // namespace Dml::Migration
