#pragma once
// A decorating database that has the server vacuum and analyze after every 100000th commit of
// each connection it hands out, so the planner's statistics follow long runs of writing. The
// count belongs to the handed-out connection and starts at 0 with each Connect. Owns the inner
// database; each connection is used by one thread at a time.
#include "db/delegating.h"

#include <cstdint>
#include <memory>

namespace Data::PostgreSQL {

class AnalyzingDatabase : public DecoratingDatabase {
public:
    explicit AnalyzingDatabase(std::unique_ptr<Data::Database> owned);
    ~AnalyzingDatabase() override;

    class AnalyzeInjector : public ConnectionDecorator {
    public:
        std::unique_ptr<Connection> Decorate(std::unique_ptr<Connection> connection) override;
    };
};

// Every 100000th commit (failed ones counted) is followed, when it succeeds, by
// "VACUUM ANALYZE" outside the transaction. The server refuses the statement inside a
// transaction, and the refusal would abort the caller's transaction, so a count reached by the
// commit of an inner level waits for the commit that ends the outermost one. A failing analysis
// is traced and dropped: the commit has stored the data, and its success is the result.
class AnalyzingConnection : public DelegatingConnection {
public:
    explicit AnalyzingConnection(std::unique_ptr<Connection> owned);
    // Begin and Rollback only follow the depth of the caller's transaction.
    Common::Error BeginTransaction() override;
    Common::Error Commit() override;
    Common::Error Rollback() override;

private:
    uint32_t CommitCount = 0;
    // Levels begun and not yet ended; an ending lowers it whatever its outcome, as the
    // connection below does.
    uint32_t Depth = 0;
    // The count was reached inside a transaction: the analysis follows its outermost commit.
    bool AnalyzeDue = false;
};

}  // namespace Data::PostgreSQL
