#pragma once
// What the tool says about PostgreSQL connections that fail: while a DatabaseConnectReport
// lives, every failed attempt that another follows is a WARNING line ("attempt 3 of 30 ...")
// naming the server, database and user; the failure that ended the attempts is the run's one
// ERROR line (DescribeDatabaseConnectFailure), the refusal of a user's mistake.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"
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

}  // namespace Dml::Migration
