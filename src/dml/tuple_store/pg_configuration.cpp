/*
 * Lays out the PostgreSQL schema of the tuple stores and opens a database with its shared schema
 * in place. Each schema request first asks the catalog and a few rows whether the work is done; if
 * not, it installs the helper functions and then runs a list of steps in a transaction of its own.
 * The same steps serve LayOut, which has them send direct CREATE statements and opens no
 * transaction. Opening a database configures a first connection, closes it, and only then puts the
 * decorators around the database.
 */
#include "dml/tuple_store/pg_configuration.h"

#include "common/trace.h"
#include "db/data_connection.h"
#include "db/postgresql/analyzing_database.h"
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "dml/tuple_store/builtin_predicates.h"
#include "dml/tuple_store/service_database.h"
#include "dml/tuples/store_names.h"

#include <set>
#include <vector>

namespace Dml::PostgreSQL {
namespace {

// The two schema functions, as every set-up installs them.
const char* const SchemaFunctionDefinitions =
    "CREATE OR REPLACE FUNCTION "
    "CREATE_TABLE_IF_NOT_EXISTS(tablename text, create_sql text) RETURNS text AS $$   DECLARE     "
    "table_count int;   BEGIN     SELECT COUNT(*) INTO table_count FROM information_schema.tables "
    "WHERE table_name=lower(tablename);     IF table_count < 1 THEN         EXECUTE 'CREATE TABLE "
    "' || tablename || create_sql;         RETURN 'Table ' || tablename || ' is created.';     "
    "ELSE         RETURN 'Table ' || tablename || ' already exists. Skipping creation.';     END "
    "IF;   END $$ LANGUAGE plpgsql STRICT;CREATE OR REPLACE FUNCTION "
    "CREATE_INDEX_IF_NOT_EXISTS(index_name text, table_name text, field_name text) RETURNS text "
    "AS $$   DECLARE     index_count int;   BEGIN     SELECT COUNT(*) INTO index_count FROM "
    "pg_class WHERE relname=lower(index_name);     IF index_count < 1 THEN         EXECUTE "
    "'CREATE INDEX ' || index_name || ' ON ' || table_name || field_name || ';';         RETURN "
    "'Index ' || index_name || ' ON ' || table_name ||  field_name || ' is created.';     ELSE    "
    "     RETURN 'Table ' || index_name || ' ON ' || table_name || field_name || ' already "
    "exists. Skipping creation.';     END IF;   END $$ LANGUAGE plpgsql STRICT;";

// The functions installed one set-up at a time, under the lock on pg_proc.
const std::string SchemaFunctions =
    std::string("BEGIN;LOCK TABLE pg_proc IN SHARE UPDATE EXCLUSIVE MODE;") +
    SchemaFunctionDefinitions + "COMMIT;";

// How a set-up makes a table or an index: skipped where a relation of the name exists in any
// schema but another session's temporary one (which goes with its session and is never the
// store's): the table through its schema function, whose look-up (information_schema's) leaves
// those out; the index with the statement its schema function runs, under a look-up that leaves
// them out, as the function's own does not. Or, where a layout is laid for comparison into a
// schema of its own, with the statement the function runs, skipped only where the name is in
// that schema already.
struct Making {
    bool Direct = false;

    // Both arguments stand inside SQL literals without any escaping, so neither may contain a
    // single quote. For the table T and the columns (id BIGINT) the statement is SELECT
    // CREATE_TABLE_IF_NOT_EXISTS('T', '(id BIGINT)');
    std::string Table(const std::string& table, const char* columns) const {
        if (Direct)
            return "CREATE TABLE IF NOT EXISTS " + table + columns;
        return "SELECT CREATE_TABLE_IF_NOT_EXISTS('" + table + "', '" + columns + "');";
    }

    std::string Index(const std::string& index, const std::string& table,
                      const char* columns) const {
        const std::string statement = "CREATE INDEX " + index + " ON " + table + columns;
        if (Direct)
            return "CREATE INDEX IF NOT EXISTS " + index + " ON " + table + columns + ";";
        // PostgreSQL folds unquoted names to lower case, so an index created as NumericTupleSPO is
        // found in pg_class as numerictuplespo; hence the lower(). The name is escaped only where
        // it is a literal. The CREATE statement is plain code within the dollar-quoted block and
        // must not contain two dollar signs in a row.
        return "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_class WHERE relname = lower('" +
               QuoteSqlText(index) + "') AND NOT pg_is_other_temp_schema(relnamespace)) THEN " +
               statement + "; END IF; END $$;";
    }
};

constexpr Making ThroughFunctions{false};

// An INSERT of a predicate the table already holds does nothing instead of failing on the UNIQUE
// column, so callers can add a predicate without looking first.
std::string IgnoreDuplicateRule(const std::string& rule, const std::string& table) {
    return "CREATE OR REPLACE RULE " + rule + " AS ON INSERT TO " + table +
           " WHERE EXISTS(SELECT 1 FROM " + table +
           " WHERE Predicate= NEW.Predicate) DO INSTEAD NOTHING;";
}

// Turns a returned error into an exception, the form in which InTransaction's callers get
// failures.
void Check(const Common::Error& result) {
    if (!result.IsSuccess())
        Common::ThrowError(result);
}

// Runs the steps as one transaction. A failing step rolls the transaction back, so that a
// half-built schema never stays behind and the connection leaves the failed transaction; the
// step's error is what the caller gets.
template <typename Steps>
void InTransaction(Data::Connection& connection, const Steps& steps) {
    // Begin and commit stand outside the try block: a transaction that did not begin has nothing
    // to roll back, and a failed commit is reported without a rollback from here.
    Check(connection.BeginTransaction());
    try {
        steps();
    } catch (...) {
        // A failed rollback is only traced, so that it does not hide the step's error, which is
        // the one thrown on.
        const Common::Error rollback = connection.Rollback();
        if (!rollback.IsSuccess())
            Common::TraceError(1, rollback);
        throw;
    }
    Check(connection.Commit());
}

// Whether what a set-up would make is all there already, asked in two reads: first the catalog
// (the relations, indexes and views by name on the search path, and the rules), then, only when
// every table is there, their rows. A set-up that is complete so sends no DDL and takes no
// catalog lock; a failed read answers false and the set-up runs.
bool AlreadySetUp(Data::Connection& connection, const std::vector<std::string>& relations,
                  const std::vector<std::pair<std::string, std::string>>& rules,
                  const std::string& rows) {
    // Starting from true lets each relation and rule add its own AND. One relation T and no rules
    // give SELECT 1 WHERE true AND to_regclass('T') IS NOT NULL. For an unknown name to_regclass
    // gives NULL, not an error, so a missing table is an ordinary "no".
    std::string catalog = "SELECT 1 WHERE true";
    for (const std::string& relation : relations)
        catalog += " AND to_regclass('" + QuoteSqlText(relation) + "') IS NOT NULL";
    // The rules have the same names under every prefix, so the name alone would also match another
    // store's rule; ev_class ties it to this store's table.
    for (const auto& [rule, table] : rules)
        catalog += " AND EXISTS (SELECT 1 FROM pg_rewrite WHERE rulename = lower('" +
                   QuoteSqlText(rule) + "') AND ev_class = to_regclass('" + QuoteSqlText(table) +
                   "'))";
    try {
        // The second query names the tables themselves and would fail while one is missing, so it
        // must stay behind the catalog query.
        return ExecuteExistsQuery(connection, catalog) &&
               ExecuteExistsQuery(connection, "SELECT 1 WHERE " + rows);
    } catch (const Common::Error& error) {
        Common::TraceError(4, error);
        return false;
    }
}

// The rows of the indexed-predicate table hold every built-in path.
std::string HoldsBuiltinIndexedPredicates(const std::string& prefix) {
    // A set, because a path listed twice is held only once by the UNIQUE column. The paths a, b
    // and a give the list 'a', 'b' and the expected count 2; counting the array's entries would
    // ask for 3, and the check would never hold.
    const std::set<std::string> paths(BuiltinPredicates.begin(), BuiltinPredicates.end());
    std::string list;
    for (const std::string& path : paths)
        list += (list.empty() ? "'" : ", '") + QuoteSqlText(path) + "'";
    return "(SELECT COUNT(*) FROM " + prefix + "IndexedPredicate WHERE Predicate IN (" + list +
           ")) = " + std::to_string(paths.size());
}

}  // namespace

// The schema functions are installed by the set-up scripts that use them.
void Configuration::Configure(Data::Connection&) {}

void Configuration::CreateCommonSchema(Data::Connection& connection) {
    // Two rows are expected, one for each key. Only their presence is checked, not their values,
    // so a database that records another version or protocol counts as set up and keeps what it
    // has.
    if (AlreadySetUp(connection, {InfoTable}, {},
                     "(SELECT COUNT(*) FROM " + InfoTable +
                         " WHERE Key IN ('version', 'protocol')) = 2"))
        return;
    CreateInfoTable(connection, GetProtocolName(), GetVersion());
}

void Configuration::CreateSchema(Data::Connection& connection, const TupleStoreNames& names) {
    const V2TableNames& tables = names.GetV2Names();
    const std::string& p = tables.Prefix;
    // This list has to keep step with TupleTableSteps and IndexedPredicateSteps. A table or index
    // added only there would never be made in an existing store, because this check would still
    // find everything it asks for and skip the set-up. The two Builtin tables are left out, as
    // they only carry rows during a set-up.
    std::vector<std::string> relations = {
        p + "NumericTuple", p + "NumericTupleSPO", p + "NumericTuplePOS", p + "NumericTupleOPS",
        p + "StringTuple", p + "StringTupleSPO", p + "StringTuplePOS", tables.Predicate,
        tables.PredicateVI, tables.PredicateIV, tables.Subject, tables.SubjectVI,
        tables.SubjectIV, tables.NormTuple, tables.NormTupleSP, tables.NormTupleP,
        p + "IndexedPredicate", p + "OrderedPredicate"};
    // The same condition as in TupleTableSteps, which makes these views only for this table name.
    // Were they asked for in other stores, the check could fail on views that the set-up does not
    // make there.
    if (tables.IndexedTuple == "IndexedTuple")
        relations.insert(relations.end(), {"HumanTuple", "HumanNumericTuple", "HumanStringTuple"});
    // The predicate table need only hold some row, since the built-in paths are copied only into
    // an empty one. The indexed predicates must all be there, because a set-up adds whichever are
    // missing.
    if (AlreadySetUp(connection, relations,
                     {{"IndexedPredicate_IGNORE_ON_DUPLICATE", p + "IndexedPredicate"},
                      {"OrderedPredicate_IGNORE_ON_DUPLICATE", p + "OrderedPredicate"}},
                     "EXISTS (SELECT 1 FROM " + tables.Predicate + ") AND " +
                         HoldsBuiltinIndexedPredicates(names.GetPrefix())))
        return;
    // Two transactions: if the second fails, the tables of the first stay. The next creation then
    // finds built-in indexed predicates missing and runs both again.
    CreateTupleTables(connection, tables);
    CreateIndexedPredicates(connection, names.GetPrefix());
}

std::unique_ptr<Data::Database> Configuration::WrapDatabase(
    std::unique_ptr<Data::Database> database) {
    return std::make_unique<Data::PostgreSQL::AnalyzingDatabase>(std::move(database));
}

namespace {

void InfoTableSteps(Data::Connection& connection, const std::string& protocol, uint32_t version,
                    const Making& making) {
    ExecuteSql(connection,
               making.Table(InfoTable, "(Key TEXT UNIQUE NOT NULL, Value TEXT NOT NULL)"));
    // Both inserts are skipped where their key exists, so running the steps again keeps the
    // recorded values: a database marked 2 stays at 2 even if a later caller passes 3.
    ExecuteSql(connection, "INSERT INTO " + InfoTable + " SELECT 'version',  '" +
                               std::to_string(version) + "' WHERE NOT EXISTS (SELECT 1 FROM " +
                               InfoTable + " WHERE Key = 'version');");
    ExecuteSql(connection, "INSERT INTO " + InfoTable + " SELECT 'protocol',  '" +
                               QuoteSqlText(protocol) + "' WHERE NOT EXISTS (SELECT 1 FROM " +
                               InfoTable + " WHERE Key = 'protocol');");
}

// The order matters: a table comes before its indexes and rules, the built-in paths before their
// copy into the predicate table, and the views after the tables they join. The steps open no
// transaction; that is up to the caller.
void TupleTableSteps(Data::Connection& connection, const V2TableNames& names,
                     const Making& making) {
    const std::string& p = names.Prefix;
    const char* const tupleColumns = "(Subject BIGINT, Predicate BIGINT, Value TEXT, ValueType smallint)";
    const std::string numeric = p + "NumericTuple";
    ExecuteSql(connection, making.Table(numeric, "(Subject BIGINT, Predicate BIGINT, Value "
                                                "BIGINT, ValueType smallint)"));
    // Each index serves searches on its leading columns: subject first for the tuples of one
    // subject, predicate first for a predicate with a given value, value first for a value under
    // any predicate. String tuples have no index of the last kind.
    ExecuteSql(connection, making.Index(p + "NumericTupleSPO", numeric,
                                       "(Subject, Predicate, ValueType, Value)"));
    ExecuteSql(connection, making.Index(p + "NumericTuplePOS", numeric,
                                       "(Predicate, ValueType, Value, Subject)"));
    ExecuteSql(connection, making.Index(p + "NumericTupleOPS", numeric,
                                       "(Value, ValueType, Predicate, Subject)"));
    const std::string string = p + "StringTuple";
    ExecuteSql(connection, making.Table(string, tupleColumns));
    ExecuteSql(connection, making.Index(p + "StringTupleSPO", string,
                                       "(Subject, Predicate, ValueType, Value)"));
    ExecuteSql(connection, making.Index(p + "StringTuplePOS", string,
                                       "(Predicate, ValueType, Value, Subject)"));
    ExecuteSql(connection, making.Table(names.Predicate, "(id BIGINT PRIMARY KEY, value TEXT)"));
    // The pair of indexes translates text to id and id to text; each holds both columns, so either
    // look-up can be answered from the index alone.
    ExecuteSql(connection, making.Index(names.PredicateVI, names.Predicate, "(value, id)"));
    ExecuteSql(connection, making.Index(names.PredicateIV, names.Predicate, "(id, value)"));
    ExecuteSql(connection,
               making.Table(names.Subject, "(id BIGINT PRIMARY KEY, value varchar(40))"));
    ExecuteSql(connection, making.Index(names.SubjectVI, names.Subject, "(value, id)"));
    ExecuteSql(connection, making.Index(names.SubjectIV, names.Subject, "(id, value)"));
    ExecuteSql(connection, making.Table(names.NormTuple, tupleColumns));
    ExecuteSql(connection, making.Index(names.NormTupleSP, names.NormTuple, "(Subject, Predicate)"));
    ExecuteSql(connection, making.Index(names.NormTupleP, names.NormTuple, "(Predicate)"));
    ExecuteSqlIgnoringErrors(connection, "DROP TABLE IF EXISTS BuiltinPredicate");
    // Made without IF NOT EXISTS, so a table left by an earlier set-up has to be dropped first.
    // The true passed to the insert goes with the ID column here; the indexed-predicate table has
    // only the path and passes false.
    ExecuteSql(connection, "CREATE TABLE BuiltinPredicate (ID BIGINT, Predicate varchar(250))");
    InsertBuiltinPredicates(connection, "BuiltinPredicate", true);
    // The built-in paths become predicates 1, 2, 3 ... only in an empty predicate table.
    ExecuteSql(connection, "INSERT INTO " + names.Predicate +
                               " SELECT * FROM BuiltinPredicate WHERE NOT EXISTS (SELECT 1 "
                               "FROM " +
                               names.Predicate + ")");
    if (names.IndexedTuple == "IndexedTuple") {
        // The views show tuples with the subject and predicate texts in place of their ids. A
        // tuple whose id has no row in Subject or Predicate does not appear. The view text uses
        // table names without a prefix, which is why the condition above limits it to the store
        // with those names.
        for (const char* view : {"HumanTuple", "HumanNumericTuple", "HumanStringTuple"}) {
            // Cutting the five letters of "Human" leaves the table's name: HumanNumericTuple reads
            // NumericTuple. HumanTuple leaves just Tuple, which is no table here, so it reads
            // NormTuple instead.
            const std::string table = std::string(view).substr(5);
            ExecuteSql(connection,
                       std::string("CREATE OR REPLACE VIEW ") + view +
                           " AS Select s.Value as Subject, p.Value as Predicate, t.Value as "
                           "Value, t.ValueType as ValueType FROM " +
                           (table == "Tuple" ? std::string("NormTuple") : table) +
                           " t, Subject s, Predicate p WHERE s.id = t.Subject and p.id = "
                           "t.Predicate");
        }
    }
    ExecuteSql(connection, making.Table(p + "IndexedPredicate", "(Predicate varchar(250) UNIQUE)"));
    // A rule can only be made on an existing table. CREATE OR REPLACE lets a repeated set-up
    // install it again without an error.
    ExecuteSql(connection, IgnoreDuplicateRule("IndexedPredicate_IGNORE_ON_DUPLICATE",
                                               p + "IndexedPredicate"));
    ExecuteSql(connection, making.Table(p + "OrderedPredicate", "(Predicate varchar(250) UNIQUE)"));
    ExecuteSql(connection, IgnoreDuplicateRule("OrderedPredicate_IGNORE_ON_DUPLICATE",
                                               p + "OrderedPredicate"));
}

void IndexedPredicateSteps(Data::Connection& connection, const std::string& prefix,
                           const Making& making) {
    // TupleTableSteps makes this table too. Making it here as well lets CreateIndexedPredicates
    // run by itself; after the tuple tables it finds the table and skips it.
    ExecuteSql(connection,
               making.Table(prefix + "IndexedPredicate", "(Predicate varchar(250) UNIQUE)"));
    ExecuteSqlIgnoringErrors(connection, "DROP TABLE IF EXISTS BuiltinIndexedPredicate");
    ExecuteSql(connection, "CREATE TABLE BuiltinIndexedPredicate (Predicate varchar(250))");
    // Dropping the table took its rule along, so the rule is made anew. This table has no UNIQUE
    // column; the rule keeps out a path that an earlier statement has inserted, which would
    // otherwise reach the copy below twice and break the UNIQUE column there.
    ExecuteSql(connection, IgnoreDuplicateRule("BuiltinIndexedPredicate_IGNORE_ON_DUPLICATE",
                                               "BuiltinIndexedPredicate"));
    InsertBuiltinPredicates(connection, "BuiltinIndexedPredicate", false);
    // Adds only the paths not yet there, so predicates added to the table by other means stay, and
    // a partly filled table is completed.
    ExecuteSql(connection, "INSERT INTO " + prefix +
                               "IndexedPredicate SELECT Predicate FROM BuiltinIndexedPredicate "
                               "WHERE Predicate NOT IN (SELECT Predicate FROM " +
                               prefix + "IndexedPredicate);");
}

}  // namespace

void Configuration::CreateInfoTable(Data::Connection& connection, const std::string& protocol,
                                    uint32_t version) {
    // Must run before InTransaction and not inside it: the script has its own BEGIN and COMMIT,
    // and that COMMIT would end the surrounding transaction. It also gives up the lock on pg_proc
    // before the longer steps begin.
    ExecuteSql(connection, SchemaFunctions);
    InTransaction(connection, [&] { InfoTableSteps(connection, protocol, version, ThroughFunctions); });
}

void Configuration::CreateTupleTables(Data::Connection& connection, const V2TableNames& names) {
    ExecuteSql(connection, SchemaFunctions);
    InTransaction(connection, [&] { TupleTableSteps(connection, names, ThroughFunctions); });
}

void Configuration::CreateIndexedPredicates(Data::Connection& connection,
                                            const std::string& prefix) {
    ExecuteSql(connection, SchemaFunctions);
    InTransaction(connection, [&] { IndexedPredicateSteps(connection, prefix, ThroughFunctions); });
}

void Configuration::LayOut(Data::Connection& connection, bool info,
                           const std::vector<std::string>& prefixes) {
    constexpr Making direct{true};
    // The definitions alone, without the lock and the COMMIT, so that a transaction the caller may
    // have open is not ended. For the same reason the steps are called directly and not through
    // the Create methods. The direct statements do not call these functions; they are installed as
    // part of the layout.
    ExecuteSql(connection, SchemaFunctionDefinitions);
    Configuration configuration;
    // Any prefix brings the service table with it, even when info is false. With info false and no
    // prefixes, only the functions are laid.
    if (info || !prefixes.empty())
        InfoTableSteps(connection, configuration.GetProtocolName(), configuration.GetVersion(),
                       direct);
    for (const std::string& prefix : prefixes) {
        const TupleStoreNames names(prefix);
        TupleTableSteps(connection, names.GetV2Names(), direct);
        IndexedPredicateSteps(connection, names.GetPrefix(), direct);
    }
}

std::unique_ptr<Data::Database> OpenDatabase(const ParsedConnectionString& connectionString) {
    // No schema work and no decorators; OpenConfiguredDatabase adds both.
    return std::make_unique<Data::PostgreSQL::Database>(
        connectionString.DatabaseLocation, connectionString.Parameters);
}

std::unique_ptr<Data::Database> OpenConfiguredDatabase(
    const ParsedConnectionString& connectionString,
    const std::shared_ptr<DbConfiguration>& configuration) {
    std::unique_ptr<Data::Database> database = OpenDatabase(connectionString);
    {
        // The block ends the connection's life before the database is moved into the service
        // database below. The common schema has to be in place by then, and it follows Configure
        // because it uses the same connection.
        std::unique_ptr<Data::Connection> connection = database->Connect();
        if (configuration) {
            configuration->Configure(*connection);
            configuration->CreateCommonSchema(*connection);
        }
        connection->Close();
    }
    // Checked only after connecting, so a failure to connect is reported ahead of a missing
    // configuration.
    if (!configuration)
        throw Common::MakeTraceLevelError(
            0x00FC0001, u"DML: A database configuration is required to open the database.", 1,
            COMMON_LINE_TAG);
    // The service database goes around the plain one, and the configuration's decorator around
    // both, so calls from the stores reach that decorator first. The service database is also
    // given the configuration.
    return configuration->WrapDatabase(CreateServiceDatabase(std::move(database), configuration));
}

}  // namespace Dml::PostgreSQL
