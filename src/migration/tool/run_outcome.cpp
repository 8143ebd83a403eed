/*
 * Maps a run's recorded refusal and failures to its exit status.
 */
#include "migration/tool/run_outcome.h"

namespace Dml::Migration {

int RunOutcome::GetExitStatus() const {
    if (Refused)
        return ExitRejected;
    // Stalls alone do not change the status.
    if (FailedObjects != 0 || FailedGroups != 0)
        return ExitObjectsFailed;
    return ExitSucceeded;
}

}  // namespace Dml::Migration
