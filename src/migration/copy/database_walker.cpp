#include "migration/copy/database_walker.h"

#include "common/format.h"
#include "dml/api/connection_string_parser.h"
#include "migration/copy/copy_engine.h"
#include "migration/copy/objects_handler.h"
#include "migration/copy/value_constraints.h"

#include <memory>
#include <string>
#include <utility>

namespace Dml::Migration {

DatabaseWalker::DatabaseWalker(std::shared_ptr<Store> source, std::shared_ptr<Store> target)
    : Source(std::move(source)), Target(std::move(target)) {}

void DatabaseWalker::Run(const std::shared_ptr<Tracer>& tracer, bool overwrite,
                         RunOutcome* outcome) {
    const std::vector<std::shared_ptr<Dml::CoreConfig>> configs = Source->GetCoreConfigs();
    if (configs.empty()) {
        tracer->TraceInfo(u"List of configurations is empty. Nothing to do. Source: " +
                          Dml::HidePassword(Source->GetName()));
        return;
    }
    for (const std::shared_ptr<Dml::CoreConfig>& config : configs) {
        const uint32_t role = static_cast<uint32_t>(config->Role);
        tracer->TraceInfo(Common::FormatPlaceholders(u"Processing database: '{0}', role: '{1}'.",
                                                     Dml::HidePassword(config->ConnectionString),
                                                     Common::FromUtf8(std::to_string(role))));
        switch (config->Role) {
            case Dml::CoreRole::Disabled:
                tracer->TraceInfo(u"This database is disabled. Skipping.");
                continue;
            case Dml::CoreRole::MigrationSource:
                tracer->TraceInfo(u"This database is for custom migration only. Skipping.");
                continue;
            case Dml::CoreRole::Default: {
                std::shared_ptr<ObjectsHandler> handler =
                    std::make_shared<AllObjectsHandler>(u"objects from default database");
                RunObjectsHandler(Source, Target, handler, tracer, CopyBatchSize, overwrite, false,
                                  outcome);
                continue;
            }
            default:
                break;
        }
        for (const std::shared_ptr<Dml::ObjectIdentification>& classId : config->ClassIds) {
            const std::shared_ptr<const Por::View::Unit>& pattern = classId->GetViewSpec().Pattern;
            // An identification made without a pattern selects its class by "Is".
            Por::Unit classPattern;
            if (pattern)
                classPattern = Por::Unit(*pattern);
            else
                classPattern.ApplyConstraint(
                    std::make_unique<Por::Detail::IsConstraint>(classId->GetClassName()).get());
            std::shared_ptr<ObjectsHandler> handler = std::make_shared<AllObjectsHandler>(
                classId->GetClassName(), classPattern.GetUnit());
            RunObjectsHandler(Source, Target, handler, tracer, CopyBatchSize, overwrite, false,
                              outcome);
        }
    }
}

}  // namespace Dml::Migration
