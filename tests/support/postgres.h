#pragma once
// Fixture for tests against the tests' PostgreSQL server (scripts/postgres.sh): each test gets a
// database of its own, made under a unique name before the test and dropped after it, together
// with the password roles the test asked for. Without MERROWICK_TEST_PG the test is skipped with
// the reason printed; with MERROWICK_REQUIRE_TEST_PG set (continuous integration) the missing
// server fails the test instead. The fixture belongs to the test's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TestSupport {

// Runs one statement that answers no rows over a session of its own to the libpq connection
// string; a failure to connect or of the statement fails the running test.
void RunStatement(const std::string& connection, const std::string& sql);

class PostgresTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The libpq connection string of the superuser on the test's database.
    const std::string& ConnectionString() const { return connection_; }
    const std::string& Database() const { return database_; }
    // The server's address and port as MERROWICK_TEST_PG names them.
    const std::string& Host() const { return host_; }
    const std::string& Port() const { return port_; }
    // The role the test's sessions log in as (the connection string's user).
    std::string User() const;

    // Runs the SQL with psql as the superuser on the test's database and answers what it printed
    // (unaligned, tuples only); status receives psql's exit status (0 when every statement ran).
    std::string Psql(const std::string& sql, int* status = nullptr) const;
    // The same on the test's second database (SecondDatabase).
    std::string PsqlInSecond(const std::string& sql, int* status = nullptr);
    // A second database of the test's own on the server, made at the first call and dropped
    // after the test with the first.
    const std::string& SecondDatabase();

    // Makes, with psql, a role that logs in over TCP only with its password and answers its
    // name: the base followed by a unique suffix. The role is dropped after the test.
    std::string CreatePasswordRole(const std::string& base, const std::string& password);

    // The server's log lines for the test's database written since the test began, without their
    // prefix; a message of several lines is one entry, its lines joined with "\n".
    std::vector<std::string> LogLines() const;
    // The statement texts the server received for the test's database, in order: the simple
    // protocol's statements and the extended protocol's executions.
    std::vector<std::string> Statements() const;

private:
    void Admin(const std::string& sql);
    std::string RunPsql(const std::string& connection, const std::string& sql, int* status) const;

    std::string admin_;       // MERROWICK_TEST_PG
    std::string connection_;  // the superuser on the test's database
    std::string database_;
    std::string second_;
    std::string host_;
    std::string port_;
    std::string log_;
    long long logStart_ = 0;
    std::vector<std::string> roles_;
};

// Single-quotes a text for the shell.
std::string ShellQuote(const std::string& text);

}  // namespace TestSupport
