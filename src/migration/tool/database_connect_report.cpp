/*
 * Turns the connect failures and long waits that the PostgreSQL layer reports into log lines.
 * There are two routes: while a DatabaseConnectReport lives, its two observers trace retries and
 * waits as they happen, whereas DescribeDatabaseConnectFailure finds the failure in an error and
 * only returns text, leaving the tracing to its caller. Both use AttemptLine, so a retry and the
 * final failure read alike.
 */
#include "migration/tool/database_connect_report.h"

#include "common/format.h"
#include "db/postgresql/connection.h"

#include <string>
#include <vector>

namespace Dml::Migration {
namespace {

using CMSDB::PostgreSQL::ConnectFailure;
using CMSDB::PostgreSQL::ServerWait;

Common::String DecimalText(uint32_t value) { return Common::FromUtf8(std::to_string(value)); }

// "Cannot connect to PostgreSQL server <host>:<port>, database '<d>', user '<u>': attempt 3 of
// 30 failed: <reason>"
Common::String AttemptLine(const ConnectFailure& failure) {
    // Ends without a full stop because the callers finish it: "; trying again." for a retry, "."
    // for the last failure.
    return Common::FormatPlaceholders(
        u"Cannot connect to PostgreSQL server {0}:{1}, database '{2}', user '{3}': attempt {4} "
        u"of {5} failed: {6}",
        std::vector<Common::String>{failure.Host, failure.Port, failure.Database, failure.User,
                                    DecimalText(failure.Attempt), DecimalText(failure.Attempts),
                                    failure.Reason});
}

}  // namespace

DatabaseConnectReport::DatabaseConnectReport(std::shared_ptr<Tracer> tracer)
    : Lines(std::move(tracer)) {
    // The parameter has been moved from by now, so the lambdas copy Lines. Each holds its own
    // share of the tracer and never refers to this object.
    CMSDB::PostgreSQL::SetConnectRetryObserver([lines = Lines](const ConnectFailure& failure) {
        lines->TraceWarning(AttemptLine(failure) + u"; trying again.");
    });
    CMSDB::PostgreSQL::SetServerWaitObserver([lines = Lines](const ServerWait& wait) {
        // A link given up goes to the verbose log only; a wait that continues is a warning.
        if (wait.GivenUp)
            lines->TraceVerbose(DescribeServerWait(wait));
        else
            lines->TraceWarning(DescribeServerWait(wait));
    });
}

DatabaseConnectReport::~DatabaseConnectReport() {
    // Empty functions take the observers' places. Observers set before this report are not
    // restored, so two reports must not overlap: the end of one would silence the other.
    CMSDB::PostgreSQL::SetConnectRetryObserver({});
    CMSDB::PostgreSQL::SetServerWaitObserver({});
}

Common::String DescribeServerWait(const ServerWait& wait) {
    if (wait.GivenUp)
        return Common::FormatPlaceholders(
            u"PostgreSQL server {0}:{1}, database '{2}': statement '{3}' has run for {4} s: {5}",
            std::vector<Common::String>{wait.Host, wait.Port, wait.Database, wait.Statement,
                                        Common::FromUtf8(std::to_string(wait.WaitedMs / 1000)),
                                        wait.Finding});
    // Whole seconds are shown: 62900 ms reads as 62 s.
    return Common::FormatPlaceholders(
        u"PostgreSQL server {0}:{1}, database '{2}': statement '{3}' has run for {4} s; the "
        u"server says {5}. Waiting for it.",
        std::vector<Common::String>{wait.Host, wait.Port, wait.Database, wait.Statement,
                                    Common::FromUtf8(std::to_string(wait.WaitedMs / 1000)),
                                    wait.Finding});
}

Common::String DescribeDatabaseConnectFailure(const Common::Error& error) {
    ConnectFailure failure;
    // An empty result tells the caller that the error is no connect failure and needs another
    // description.
    if (!CMSDB::PostgreSQL::FindConnectFailure(error, failure))
        return Common::String();
    // libpq refused the string before it tried a server: there is none to name.
    if (failure.Host.empty())
        return Common::FormatPlaceholders(
            u"PostgreSQL database '{0}': the connection string cannot be used: {1}.",
            std::vector<Common::String>{failure.Database, failure.Reason});
    if (failure.Refused)
        return Common::FormatPlaceholders(
            u"PostgreSQL server {0}:{1} refused database '{2}' to user '{3}': {4}.",
            std::vector<Common::String>{failure.Host, failure.Port, failure.Database,
                                        failure.User, failure.Reason});
    // Neither special case applies, so the attempt count matters: "attempt 30 of 30 failed: ..."
    // when the last one failed.
    return AttemptLine(failure) + u".";
}

}  // namespace Dml::Migration
