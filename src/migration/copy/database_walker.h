#pragma once
// Dml::Migration::DatabaseWalker is the step of the copy action that goes through the source's
// database configurations one by one, reports each on the tracer, skips the databases that must
// not be copied (disabled, or kept for a custom migration) and has the copy engine copy the
// others into the target: the default database as a whole, any other database class by class
// as its configuration lists them, in batches of 1000. A failed group does not stop the walk.
// Objects that a core's database holds of classes the core does not serve are never read
// through the dispatcher: the walk counts them on the core itself and names them by class. Objects
// bound for a relational core of the target are compared with its table: the properties it does
// not keep are named per class after the walk. Either ends the run with failed groups.
// Runs on the calling thread; keeps no state between calls.
#include "migration/tool/run_outcome.h"
#include "migration/copy/store.h"
#include "migration/tool/tracer.h"

#include <cstdint>
#include <memory>

namespace Dml::Migration {

inline constexpr uint32_t CopyBatchSize = 1000;

class DatabaseWalker {
public:
    DatabaseWalker(std::shared_ptr<Store> source, std::shared_ptr<Store> target);

    // Errors from the source's configurations or from making a handler leave the walk.
    void Run(const std::shared_ptr<Tracer>& tracer, bool overwrite, RunOutcome* outcome);

private:
    // Names, with a warning line per class and a failed group, the objects of the core's
    // database whose classes the core does not serve (none for a core that serves every class).
    void NameLeftoverObjects(const Dml::CoreConfig& config, const std::shared_ptr<Tracer>& tracer,
                             RunOutcome* outcome);

    std::shared_ptr<Store> Source;
    std::shared_ptr<Store> Target;
};

}  // namespace Dml::Migration
