#pragma once
// What the tool says about PostgreSQL connections that fail or wait: while a
// DatabaseConnectReport lives, every failed attempt that another follows is a WARNING line
// ("attempt 3 of 30 ...") naming the server, database and user, and a statement the server
// still works on or waits with after a while without a sign is a WARNING line now and then
// (DescribeServerWait); the failure that ended the attempts is the run's one
// ERROR line (DescribeDatabaseConnectFailure), the refusal of a user's mistake.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "db/postgresql/connection.h"
#include "migration/tool/tracer.h"

#include <memory>

namespace Dml::Migration {

// Reports the retries of every PostgreSQL connection of the process to the tracer from its
// making to its end. Attempts fail on whichever thread connects (a copy's writer thread among
// them), so the tracer must be one several threads may use: the run's serial tracer
// (CreateSerialTracer), through which every other line of the run goes too.
class DatabaseConnectReport : public Common::NonCopyable {
public:
    explicit DatabaseConnectReport(std::shared_ptr<Tracer> tracer);
    ~DatabaseConnectReport();

private:
    std::shared_ptr<Tracer> Lines;
};

// The line of the PostgreSQL connection failure in the error's chain of causes: the server
// refused the login, role or database ("PostgreSQL server 127.0.0.1:5432 refused database 'd'
// to user 'u': password authentication failed for user "u"."), or the last attempt failed;
// empty when the chain holds none.
Common::String DescribeDatabaseConnectFailure(const Common::Error& error);

// "PostgreSQL server 127.0.0.1:5432, database 'd': statement 'COMMIT' has run for 62 s; the
// server says it waits for a lock held by process 1234 (application 'psql', client 127.0.0.1).
// Waiting for it."; for a link given up (the verbose log's line), the statement and the whole
// cause.
Common::String DescribeServerWait(const CMSDB::PostgreSQL::ServerWait& wait);

}  // namespace Dml::Migration
