/*
 * Exercises the opening of a PostgreSQL store: creating its schema, repairing a damaged one, using
 * a table prefix and failing. The fixture has already opened an unprefixed store before each test
 * body starts, so the tests begin from a finished schema and change it through psql. Opening again
 * is then judged by what the catalog and the predicate and info tables hold, and by the statements
 * the server saw. The last test needs a connection that fails and inspects the resulting error.
 */
#include "common/error_text.h"
#include "db/service_table.h"
#include "pg_store_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using PgStore::PgStoreTest;

// Gives one row with the fields split by "|": helper functions, predicates, indexed predicates,
// the info pairs, the ids stored for one predicate name, and views. The ORDER BY inside each
// string_agg makes the text comparable.
const char* const CountsQuery =
    "SELECT (SELECT COUNT(*) FROM pg_proc WHERE proname IN ('create_table_if_not_exists', "
    "'create_index_if_not_exists')), (SELECT COUNT(*) FROM predicate), (SELECT COUNT(*) FROM "
    "indexedpredicate), (SELECT string_agg(key || '=' || value, ',' ORDER BY key) FROM info), "
    "(SELECT string_agg(id::text, ',' ORDER BY id) FROM predicate WHERE value = "
    "'.Origin.ParentActivity'), (SELECT COUNT(*) FROM pg_views WHERE schemaname = 'public');";

TEST_F(PgStoreTest, OpeningCreatesTheSchemaOnceAndKeepsWhatIsThere) {
    EXPECT_EQ(Psql(CountsQuery), "2|41|40|protocol=postgresql,version=20000|34,41|3\n");
    // The changed version serves as a marker: an opening that wrote the info row again would bring
    // 20000 back.
    Psql("UPDATE info SET value = '10000' WHERE key = 'version';");
    // A schema that is all there is only read: no DDL, no writes, no catalog lock.
    const size_t before = Statements().size();
    Open();
    Open();
    const std::vector<std::string> statements = Statements();
    // Statements recorded before the two openings are left out, since the first opening did create
    // the schema.
    for (size_t i = before; i < statements.size(); ++i)
        for (const char* word : {"CREATE", "INSERT", "DROP", "LOCK", "UPDATE", "DELETE"})
            EXPECT_EQ(statements[i].find(word), std::string::npos) << statements[i];
    EXPECT_EQ(Psql(CountsQuery), "2|41|40|protocol=postgresql,version=10000|34,41|3\n");
    // Whatever part is missing, the next opening makes it again and keeps the rest.
    const char* const Catalog =
        "SELECT (SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE "
        "schemaname = 'public'), (SELECT string_agg(rulename, ',' ORDER BY rulename) FROM pg_rules "
        "WHERE schemaname = 'public'), (SELECT string_agg(tablename, ',' ORDER BY tablename) FROM "
        "pg_tables WHERE schemaname = 'public');";
    const std::string catalog = Psql(Catalog);
    // Each round starts from the schema the previous one repaired. The last removal takes a
    // function and a table together, and CASCADE also drops the views that depend on that table.
    for (const char* removal :
         {"DROP INDEX normtuplesp;", "DROP RULE orderedpredicate_ignore_on_duplicate ON "
                                     "orderedpredicate;",
          "DELETE FROM indexedpredicate WHERE predicate = '.Name';", "DROP VIEW humantuple;",
          "DELETE FROM info WHERE key = 'protocol';",
          "DROP FUNCTION create_table_if_not_exists; DROP TABLE stringtuple CASCADE;"}) {
        SCOPED_TRACE(removal);
        Psql(removal);
        Open();
        EXPECT_EQ(Psql(CountsQuery), "2|41|40|protocol=postgresql,version=10000|34,41|3\n");
        // The counts alone would miss a lost index, rule or table, so the names are compared too.
        EXPECT_EQ(Psql(Catalog), catalog);
    }
    auto connection = Db->Connect();
    EXPECT_EQ(Dml::ReadInfoVersion(*connection), 10000u);
    EXPECT_EQ(Dml::ReadInfoValue(*connection, "protocol"), "postgresql");
}

TEST_F(PgStoreTest, APrefixGivesTablesOfItsOwnAndNoViews) {
    Open("x_");
    // An unescaped underscore in LIKE matches any character, so the backslash limits the match to
    // the real prefix.
    EXPECT_EQ(Psql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE "
                   "schemaname = 'public' AND tablename LIKE 'x\\_%';"),
              "x_indexedpredicate,x_normtuple,x_numerictuple,x_orderedpredicate,x_predicate,"
              "x_stringtuple,x_subject\n");
    // The three views belong to the unprefixed store that SetUp opened.
    EXPECT_EQ(Psql("SELECT (SELECT COUNT(*) FROM x_predicate), (SELECT COUNT(*) FROM "
                   "x_indexedpredicate), (SELECT COUNT(*) FROM pg_views WHERE schemaname = "
                   "'public'), (SELECT COUNT(*) FROM pg_indexes WHERE indexname LIKE 'x\\_%');"),
              "41|40|3|15\n");  // 11 named, 2 keys, 2 unique predicate names
}

TEST_F(PgStoreTest, AFailingSchemaScriptLeavesNothingBehind) {
    // A table of the store's name that is not a table: the index statement fails on it.
    Psql("CREATE VIEW y_normtuple AS SELECT 1 AS x;");
    auto connection = Db->Connect();
    EXPECT_ANY_THROW(Configuration->CreateSchema(*connection, Dml::TupleStoreNames("y_")));
    // pg_tables does not list views, so the planted y_normtuple is not counted. Zero means that
    // tables made earlier in the script were rolled back.
    EXPECT_EQ(Psql("SELECT COUNT(*) FROM pg_tables WHERE tablename LIKE 'y\\_%';"), "0\n");
    // The connection left the failed transaction and works on.
    EXPECT_EQ(Dml::ReadInfoVersion(*connection), 20000u);
}

TEST_F(PgStoreTest, AServerThatDoesNotAnswerFailsTheOpenWithoutShowingThePassword) {
    // The open settings outlive this test, so they are put back once the attempt is over, before
    // the final check.
    const auto saved = CMSDB::PostgreSQL::Detail::GetOpenSettings();
    CMSDB::PostgreSQL::Detail::SetOpenSettings({1, 0, 0});
    Dml::ParsedConnectionString parsed;
    parsed.Protocol = u"postgresql";
    parsed.DatabaseLocation = u"nowhere";
    parsed.Parameters = {u"host=127.0.0.1", u"port=1", u"user=someone",
                         u"password=Very$ecretW0rd"};
    std::string text;
    try {
        Dml::PostgreSQL::OpenConfiguredDatabase(parsed, Configuration);
        ADD_FAILURE() << "opened";
    } catch (const Common::Error& error) {
        // The password could appear at any depth, so the messages of the whole chain are gathered.
        // The walk ends at the first error with code 0.
        for (Common::Error e = error; e.GetCode() != 0; e = e.GetSubError())
            text += Common::ToUtf8(e.GetMessage()) + "\n";
        // Without some text, the search for the password below would pass without proving
        // anything.
        EXPECT_NE(text, "");
    }
    CMSDB::PostgreSQL::Detail::SetOpenSettings(saved);
    EXPECT_EQ(text.find("Very$ecretW0rd"), std::string::npos) << text;
}

}  // namespace
