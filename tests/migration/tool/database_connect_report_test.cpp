/*
 * Makes two logins fail through AskDatabaseIdentity and compares the one-line text that
 * DescribeDatabaseConnectFailure builds from each caught error with the whole expected line. One
 * fails while the connection settings are read, the other is refused by the running test server.
 */
#include "migration/tool/database_connect_report.h"

#include "dml/api/connection_string_parser.h"
#include "migration/copy/judgement/postgres_rights.h"
#include "support/postgres.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class DatabaseConnectReportTest : public TestSupport::PostgresTest {
protected:
    std::string Role() const {
        const std::string& libpq = ConnectionString();
        // The value starts 5 characters past the match and runs to the next space: in "host=h
        // user=bob port=1" that is offset 12, length 3. With user= last, find gives npos and
        // substr stops at the end.
        const size_t user = libpq.find("user=") + 5;
        return libpq.substr(user, libpq.find(' ', user) - user);
    }
};

// A login that cannot work is one line, which names the database as the location gives it and,
// where a server answered, the server and user, with the reason in words.
TEST_F(DatabaseConnectReportTest, AFailedLoginIsOneLineNamingTheDatabase) {
    const std::string server = "#host=127.0.0.1#port=" + Port() + "#user=" + Role();
    const struct {
        const char* Name;
        std::string Parameters;
        std::string Line;
    } rows[] = {
        {"a service no file defines", "#service=mw_nowhere",
         "PostgreSQL database '" + Database() +
             "': the connection string cannot be used: definition of service \"mw_nowhere\" not "
             "found."},
        {"a setting the server does not know", server + "#options=-c nosuchguc=1",
         "PostgreSQL server 127.0.0.1:" + Port() + " refused database '" + Database() +
             "' to user '" + Role() + "': unrecognized configuration parameter \"nosuchguc\"."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // Declared outside the try so the error outlives its handler; without a throw it keeps its
        // default value for the comparison.
        Common::Error failure;
        try {
            Dml::Migration::AskDatabaseIdentity(
                Dml::ConnectionStringValue("postgresql://" + Database() + row.Parameters));
        } catch (const Common::Error& error) {
            failure = error;
        }
        EXPECT_EQ(Common::ToUtf8(Dml::Migration::DescribeDatabaseConnectFailure(failure)),
                  row.Line);
    }
}

}  // namespace
