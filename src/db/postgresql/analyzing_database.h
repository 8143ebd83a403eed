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
// "VACUUM ANALYZE" outside the transaction. A failing analysis is traced and dropped: the commit
// has stored the data, and its success is the result.
class AnalyzingConnection : public DelegatingConnection {
public:
    explicit AnalyzingConnection(std::unique_ptr<Connection> owned);
    Common::Error Commit() override;

private:
    uint32_t CommitCount = 0;
};

}  // namespace Data::PostgreSQL
