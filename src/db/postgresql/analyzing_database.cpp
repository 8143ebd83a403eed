/*
 * Counts commits and follows transaction depth on each wrapped connection, and runs a maintenance
 * statement once the count is reached and no transaction is left open. Begin, commit and rollback
 * must all pass through the wrapper, since the depth is known only from them.
 */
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

Common::Error AnalyzingConnection::BeginTransaction() {
    const Common::Error begun = GetConnection().BeginTransaction();
    if (begun.IsSuccess())
        ++Depth;
    return begun;
}

Common::Error AnalyzingConnection::Rollback() {
    // Depth is unsigned, so a rollback without a begun level must leave it at 0 rather than wrap.
    if (Depth > 0)
        --Depth;
    return GetConnection().Rollback();
}

Common::Error AnalyzingConnection::Commit() {
    constexpr uint32_t AnalyzePeriod = 100000;
    // Counted before the outcome is known. The 100000th call gives remainder 0, restarts the count
    // and marks the analysis due.
    if (++CommitCount % AnalyzePeriod == 0) {
        CommitCount = 0;
        AnalyzeDue = true;
    } else if (!AnalyzeDue) {
        if (Depth > 0)
            --Depth;
        return GetConnection().Commit();
    }
    // Made before the commit: a connection that cannot make it fails before anything commits.
    std::unique_ptr<Command> analyze = CreateCommand("VACUUM ANALYZE");
    if (Depth > 0)
        --Depth;
    const Common::Error committed = GetConnection().Commit();
    if (!committed.IsSuccess()) {
        AnalyzeDue = false;
        return committed;
    }
    // With Depth 2 at the 100000th commit, this returns at Depth 1 with AnalyzeDue still set; the
    // next successful commit reaches 0 and runs the analysis.
    if (Depth > 0)
        return committed;
    AnalyzeDue = false;
    const Common::Error analyzed = analyze->Execute();
    if (!analyzed.IsSuccess())
        Common::TraceError(4, analyzed);
    return committed;
}

}  // namespace Data::PostgreSQL
