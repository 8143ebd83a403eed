/*
 * Checks the look-ups that read values out of a split parameter collection, and the predicates
 * that classify a whole connection string by its protocol. The collections are written out by
 * hand, so a failure here points at the look-up and not at the parser. One look-up answers a
 * missing name with an empty string, the other throws an error that lists the known entries. The
 * predicates are run from one table of text, function and expected answer.
 */
#include "dml/api/connection_parameters.h"

#include "common/error.h"

#include <gtest/gtest.h>

namespace {

using Dml::ConnectionParameters;

TEST(ConnectionParametersTest, LookUpTakesOnlyEntriesOfTheNameFollowedByEquals) {
    // The entry user=b stands before user=a, yet the values come back as a, b, so the order
    // belongs to the collection and not to the writing.
    const ConnectionParameters parameters = {u"a", u"a=", u"ab=x", u"user=b", u"user=a",
                                             u"user", u"users=z", u"host=db1"};
    EXPECT_EQ(Dml::ExtractParameterValues(u"user", parameters),
              (std::vector<Common::String>{u"a", u"b"}));
    // The entry "a=" gives one empty value, while the bare "a" has no equals sign and gives none.
    EXPECT_EQ(Dml::ExtractParameterValues(u"a", parameters), (std::vector<Common::String>{u""}));
    EXPECT_EQ(Dml::GetParameterValue(u"user", parameters), u"a");
    EXPECT_EQ(Dml::GetParameterValue(u"port", parameters), u"");
    EXPECT_EQ(Dml::GetParameterValue(u"USER", parameters), u"");
}

TEST(ConnectionParametersTest, AMissingParameterListsTheEntriesButNoPassword) {
    const ConnectionParameters parameters = {u"host=db1", u"password=s3cret", u"user=admin"};
    try {
        Dml::ExtractParameterValues(u"home", parameters);
        FAIL() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x01290005u);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()),
                  "Parameter home was not found. Connection string:\nhost=db1\nuser=admin");
    }
    try {
        // With no entries the message still ends in the line break that follows its heading.
        Dml::ExtractParameterValues(u"home", {});
        FAIL() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()),
                  "Parameter home was not found. Connection string:\n");
    }
}

TEST(ConnectionParametersTest, ProtocolTests) {
    using Test = bool (*)(const Common::String&);
    struct Case {
        const char16_t* Text;
        Test Check;
        bool Expected;
    };
    const Case cases[] = {
        {u"config:///etc/dml.config", Dml::IsConfigConnectionString, true},
        {u"sqlite-v2://C:/db/dml.db3", Dml::IsSqliteConnectionString, true},
        {u"large-sqlite-v2://x", Dml::IsSqliteConnectionString, true},
        {u"filteredv1://x", Dml::IsSqliteConnectionString, true},
        {u"sqlite-v1://x", Dml::IsSqliteConnectionString, false},
        {u"/var/lib/dml/objects.db3", Dml::IsSqliteConnectionString, true},
        {u"postgresql", Dml::IsSqliteConnectionString, true},
        {u"postgresql://dml#host=db1", Dml::IsSqliteConnectionString, false},
        {u"postgresql://dml#host=db1", Dml::IsPostgreSqlConnectionString, true},
        {u"SQLite-v2://x", Dml::IsSqliteConnectionString, false},
        {u"external-sql://x", Dml::IsExternalSqlConnectionString, true},
        {u"in-memory://", Dml::IsInMemoryConnectionString, true},
        {u"message-queue://q", Dml::IsMessageQueueConnectionString, true},
        {u"/var/lib/dml/objects.db3", Dml::IsBareConnectionString, true},
        {u"C:/x.db#u=pg://h", Dml::IsBareConnectionString, false},
        {u"rel-sqlite://x", Dml::IsRelSqliteConnectionString, true},
        {u"rel-postgres://x", Dml::IsRelPostgresConnectionString, true},
        {u"rel-mssql://x", Dml::IsRelMssqlConnectionString, true},
        {u"rel-mssql://x", Dml::IsRelationalConnectionString, true},
        {u"rel-postgres", Dml::IsRelationalConnectionString, true},
        {u" rel-sqlite://x", Dml::IsRelationalConnectionString, false},
        {u"postgresql://x", Dml::IsRelationalConnectionString, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Check(c.Text), c.Expected) << Common::ToUtf8(c.Text);
}

}  // namespace
