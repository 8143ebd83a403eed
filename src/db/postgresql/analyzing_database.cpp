#include "db/postgresql/analyzing_database.h"

#include "common/trace.h"

#include <utility>

namespace Data::PostgreSQL {

AnalyzingDatabase::AnalyzingDatabase(std::unique_ptr<Data::Database> owned)
    : DecoratingDatabase(std::move(owned), std::make_unique<AnalyzeInjector>()) {}

AnalyzingDatabase::~AnalyzingDatabase() = default;

std::unique_ptr<Connection> AnalyzingDatabase::AnalyzeInjector::Decorate(
    std::unique_ptr<Connection> connection) {
    return std::make_unique<AnalyzingConnection>(std::move(connection));
}

AnalyzingConnection::AnalyzingConnection(std::unique_ptr<Connection> owned)
    : DelegatingConnection(std::move(owned)) {}

Common::Error AnalyzingConnection::Commit() {
    constexpr uint32_t kAnalyzePeriod = 100000;
    if (++CommitCount % kAnalyzePeriod != 0)
        return GetConnection().Commit();
    CommitCount = 0;
    // Made before the commit: a connection that cannot make it fails before anything commits.
    std::unique_ptr<Command> analyze = CreateCommand("VACUUM ANALYZE");
    const Common::Error committed = GetConnection().Commit();
    if (!committed.IsSuccess())
        return committed;
    const Common::Error analyzed = analyze->Execute();
    if (!analyzed.IsSuccess())
        Common::TraceError(4, analyzed);
    return committed;
}

}  // namespace Data::PostgreSQL
