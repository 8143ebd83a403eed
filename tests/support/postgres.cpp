/*
 * Each test gets a database of its own on a shared server: SetUp creates it over the admin
 * connection and TearDown drops it with any second database and roles made meanwhile. SQL goes
 * either through libpq, for single administrative statements, or through psql, for scripts whose
 * output matters. The log position noted in SetUp and the database name together let LogLines pick
 * this test's entries out of the shared log, and Statements reduces those to the SQL that was run.
 */
#include "support/postgres.h"

#include "support/run_command.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace TestSupport {

namespace {

std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The value of a keyword in a plain keyword=value string such as MERROWICK_TEST_PG.
std::string ConnectionValue(const std::string& connection, const std::string& keyword) {
    // Splits at whitespace and compares with the "=" included, so "host" does not match
    // "hostaddr=...". The first match wins.
    std::istringstream in(connection);
    std::string pair;
    while (in >> pair)
        if (pair.compare(0, keyword.size() + 1, keyword + "=") == 0)
            return pair.substr(keyword.size() + 1);
    return "";
}

// The pid separates processes, the counter calls within one, and the random part runs that reuse a
// pid, as in "1234_0_9f3a01bc". Digits, lowercase letters and underscores let a database name go
// unquoted into SQL.
std::string UniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device device;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%d_%u_%08x", static_cast<int>(getpid()), counter++,
                  static_cast<unsigned>(device()));
    return buffer;
}

std::string QuoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string QuoteLiteral(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string ShellQuote(const std::string& text) {
    // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string PostgresTest::User() const {
    const size_t at = connection_.find("user=");
    // In "host=h user=bob dbname=d", at is 7 and the next space is at 15, so 15 - 7 - 5 = 3
    // characters give "bob". With no space after it, the value runs to the end.
    return at == std::string::npos ? "postgres"
                                   : connection_.substr(at + 5, connection_.find(' ', at) - at - 5);
}

void PostgresTest::SetUp() {
    admin_ = EnvText("MERROWICK_TEST_PG");
    // Both outcomes return from SetUp with database_ still empty, which makes TearDown do nothing.
    if (admin_.empty()) {
        if (!EnvText("MERROWICK_REQUIRE_TEST_PG").empty())
            FAIL() << "MERROWICK_TEST_PG is not set, but this run requires the test PostgreSQL "
                      "server (scripts/postgres.sh)";
        GTEST_SKIP() << "MERROWICK_TEST_PG is not set: no test PostgreSQL server "
                        "(scripts/postgres.sh starts one)";
    }
    host_ = ConnectionValue(admin_, "host");
    port_ = ConnectionValue(admin_, "port");
    log_ = EnvText("MERROWICK_TEST_PG_LOG");
    if (!log_.empty()) {
        // Opened at its end, so tellg gives the current size and LogLines can pass over what
        // earlier tests logged.
        std::ifstream in(log_, std::ios::binary | std::ios::ate);
        logStart_ = in ? static_cast<long long>(in.tellg()) : 0;
    }
    database_ = "mwt_" + UniqueSuffix();
    Admin("CREATE DATABASE " + database_ + " ENCODING 'UTF8' TEMPLATE template0");
    connection_ = admin_ + " dbname=" + database_;
}

void PostgresTest::TearDown() {
    if (database_.empty())
        return;
    // FORCE ends sessions still connected, which would otherwise make the drop fail.
    Admin("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    if (!second_.empty())
        Admin("DROP DATABASE IF EXISTS " + second_ + " WITH (FORCE)");
    second_.clear();
    // Roles go after the databases, as PostgreSQL refuses to drop a role that still owns objects
    // or holds privileges there.
    for (const std::string& role : roles_)
        Admin("DROP ROLE IF EXISTS " + QuoteIdentifier(role));
    roles_.clear();
    database_.clear();
}

void RunStatement(const std::string& connection, const std::string& sql) {
    PGconn* session = PQconnectdb(connection.c_str());
    if (PQstatus(session) != CONNECTION_OK) {
        ADD_FAILURE() << "cannot reach the test PostgreSQL server: " << PQerrorMessage(session);
    } else {
        PGresult* result = PQexec(session, sql.c_str());
        // Only statements that return no rows pass; a SELECT would yield PGRES_TUPLES_OK and be
        // reported as a failure.
        if (PQresultStatus(result) != PGRES_COMMAND_OK)
            ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
        PQclear(result);
    }
    // libpq needs this even after a failed connection, to free the session object.
    PQfinish(session);
}

void PostgresTest::Admin(const std::string& sql) {
    RunStatement(admin_, sql);
}

const std::string& PostgresTest::SecondDatabase() {
    // Created on first use; later calls in the same test get the same database.
    if (second_.empty()) {
        second_ = database_ + "_2";
        Admin("CREATE DATABASE " + second_ + " ENCODING 'UTF8' TEMPLATE template0");
    }
    return second_;
}

std::string PostgresTest::Psql(const std::string& sql, int* status) const {
    return RunPsql(connection_, sql, status);
}

std::string PostgresTest::PsqlInSecond(const std::string& sql, int* status) {
    return RunPsql(admin_ + " dbname=" + SecondDatabase(), sql, status);
}

std::string PostgresTest::RunPsql(const std::string& connection, const std::string& sql,
                                  int* status) const {
    // A file spares the SQL any shell quoting and has psql run its statements one by one, where a
    // single -c string would be one implicit transaction.
    char path[] = "/tmp/merrowick-psql-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot make a temporary file for psql";
        return "";
    }
    // After a short write psql is not run: the output is empty and *status keeps the caller's
    // value.
    const bool written = write(fd, sql.data(), sql.size()) == static_cast<ssize_t>(sql.size());
    close(fd);
    std::string output;
    // Error text is discarded, so the exit status is what reveals a failed statement;
    // ON_ERROR_STOP makes psql quit with a non-zero one at the first error.
    if (written)
        output = RunCommand("psql -X -q -A -t -v ON_ERROR_STOP=1 -d " +
                                ShellQuote(connection) + " -f " + path + " 2>/dev/null",
                            status);
    unlink(path);
    return output;
}

std::string PostgresTest::CreatePasswordRole(const std::string& base, const std::string& password) {
    const std::string name = base + "_" + UniqueSuffix();
    // Starts as a failure, for RunPsql may return without setting it.
    int status = -1;
    Psql("CREATE ROLE " + QuoteIdentifier(name) + " LOGIN PASSWORD " + QuoteLiteral(password) +
             " IN ROLE merrowick_password_login",
         &status);
    EXPECT_EQ(status, 0) << "psql could not create the role " << name;
    roles_.push_back(name);
    return name;
}

std::vector<std::string> PostgresTest::LogLines() const {
    std::vector<std::string> entries;
    if (log_.empty()) {
        ADD_FAILURE() << "MERROWICK_TEST_PG_LOG is not set: the server's log cannot be read";
        return entries;
    }
    std::ifstream in(log_, std::ios::binary);
    in.seekg(logStart_);
    // The closing ": " keeps out the second database, whose lines start with the same name
    // followed by "_2".
    const std::string prefix = "db=" + database_ + ": ";
    std::string line;
    bool ours = false;
    while (std::getline(in, line)) {
        // The server indents the further lines of a multi-line message with a tab. They follow the
        // entry before them, without the tab, or are dropped when that entry was another
        // database's.
        if (!line.empty() && line[0] == '\t') {
            if (ours)
                entries.back().append(1, '\n').append(line, 1, std::string::npos);
            continue;
        }
        ours = line.compare(0, prefix.size(), prefix) == 0;
        if (ours)
            entries.push_back(line.substr(prefix.size()));
    }
    return entries;
}

std::vector<std::string> PostgresTest::Statements() const {
    static const std::string simple = "LOG:  statement: ";
    static const std::string execute = "LOG:  execute ";
    std::vector<std::string> statements;
    for (const std::string& entry : LogLines()) {
        if (entry.compare(0, simple.size(), simple) == 0) {
            statements.push_back(entry.substr(simple.size()));
        } else if (entry.compare(0, execute.size(), execute) == 0) {
            // The statement's name comes before the first ": ", so "LOG:  execute s1: SELECT 1"
            // gives "SELECT 1".
            const size_t colon = entry.find(": ", execute.size());
            if (colon != std::string::npos)
                statements.push_back(entry.substr(colon + 2));
        }
    }
    return statements;
}

}  // namespace TestSupport
