#pragma once
// The PostgreSQL configuration of the tuple stores: each opening gets the service table rows,
// each store its tables, indexes, rules, seeded predicates and (default store) views. An opening
// first reads whether all of that is there (two reads per schema) and then sends nothing more;
// otherwise each script installs the two schema functions ("create_table_if_not_exists",
// "create_index_if_not_exists") and runs. Every script can run again on an existing schema and
// changes nothing that is there; a script that fails is rolled back whole. No state; any thread,
// each call on a connection the caller holds. Installing the functions locks pg_proc: a role
// that sets up a store needs the right to create functions and tables in the database.
#include "dml/api/connection_parameters.h"
#include "dml/tuple_store/db_configuration.h"

#include <memory>
#include <string>
#include <vector>

namespace Dml {
struct V2TableNames;
}

namespace Dml::PostgreSQL {

class Configuration : public DbConfiguration {
public:
    void Configure(Data::Connection& connection) override;
    void CreateCommonSchema(Data::Connection& connection) override;
    void CreateSchema(Data::Connection& connection, const TupleStoreNames& names) override;
    // An analyzing database that owns the given one.
    std::unique_ptr<Data::Database> WrapDatabase(std::unique_ptr<Data::Database> database) override;
    uint32_t GetVersion() override { return 20000; }
    std::string GetProtocolName() override { return "postgresql"; }

    // The scripts, run whether or not their schema is there. The service table with its
    // 'version' and 'protocol' rows; existing rows are kept.
    static void CreateInfoTable(Data::Connection& connection, const std::string& protocol,
                                uint32_t version);
    static void CreateTupleTables(Data::Connection& connection, const V2TableNames& names);
    static void CreateIndexedPredicates(Data::Connection& connection, const std::string& prefix);

    // The layout the set-up makes (the schema functions; with info or any prefix the service
    // table and its rows; for each prefix its store's tables, indexes, rules, views and rows),
    // laid by the same steps into the first schema of the connection's search path alone: each
    // table and index with the statement its schema function runs, made unless that schema has
    // it already, whatever other schemas hold. Inside the caller's transaction, which it neither
    // begins nor ends, and without the lock on pg_proc; for comparing a database's schema with
    // the tool's own in a scratch schema that is rolled back. A failing step throws.
    static void LayOut(Data::Connection& connection, bool info,
                       const std::vector<std::string>& prefixes);
};

// The tables a tuple store's set-up makes, as the server names them (lower case). A store with a
// table prefix has these names after its prefix, save the service table and the seeded
// predicates' tables, which every store of the schema shares ("info", "builtinpredicate",
// "builtinindexedpredicate"). A schema holds a store when it holds its "normtuple" table.
inline constexpr const char* TupleStoreTables[] = {
    "normtuple",        "numerictuple",     "stringtuple",      "predicate",
    "subject",          "indexedpredicate", "orderedpredicate", "indexedtuple",
    "info",             "builtinpredicate", "builtinindexedpredicate"};

// A database named by the connection string's location on the server its "user", "password",
// "port" and "host" parameters name. Nothing is connected yet.
std::unique_ptr<Data::Database> OpenDatabase(const ParsedConnectionString& connectionString);
// Opens, prepares the first connection with Configure and CreateCommonSchema, releases it, wraps
// the database into the service database and hands it to the configuration's WrapDatabase.
// A failure of the first connection or a script is thrown.
std::unique_ptr<Data::Database> OpenConfiguredDatabase(
    const ParsedConnectionString& connectionString,
    const std::shared_ptr<DbConfiguration>& configuration);

}  // namespace Dml::PostgreSQL
