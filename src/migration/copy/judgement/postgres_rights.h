#pragma once
// What the tool asks PostgreSQL servers before anything is opened, by reading only. Whether the
// role of each PostgreSQL store a connection string opens may do what opening the store does:
// the tuple store's opening locks the catalog table pg_proc (to replace its schema functions one
// run at a time) and creates functions and tables in the role's schema, which today takes a
// superuser; a role that lacks the rights is refused before any store of the run is written,
// and so is every PostgreSQL store whose sessions cannot write.
// Which database a store is in, as its server tells it, for the checks that compare stores: a
// copy onto its own source, two tuple-store cores of one configuration in one database. Runs on
// the calling thread; holds no connection afterwards.
#include "common/string.h"
#include "dml/api/connection_string_parser.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {

// The one line naming the server, database and role that lacks a right opening needs, or whose
// sessions cannot write at all (a standby server in recovery; transactions read-only by
// default_transaction_read_only, set for the server, database, role or connection), asked of
// every PostgreSQL store, tuple or relational, or whose tables a publication publishes the
// updates and deletes of (a tuple store's tables have no replica identity, and a later run's
// changes would fail); empty when every store's role has them (or the string opens none). A server that refuses the login or stays out of reach throws the
// connection's error, as opening the store would.
Common::String CheckPostgresRights(const Dml::ConnectionStringValue& connection);

// The one line that says why a PostgreSQL store's connection string names a parameter that
// would not be used: neither libpq takes it nor the store reads it ("home", and a relational
// core's "path_to_script", "schema", "primary_key" and "blob_pattern|<table>", which a
// "postgresql" store does not read), or it is "dbname", which the location stands for. Empty
// when every parameter is used. Reads only the string.
Common::String CheckPostgresParameters(const Dml::ConnectionStringValue& store);

// The database a PostgreSQL store's connection string reaches, as its running server tells it
// (Data::PostgreSQL::RunningDatabaseIdentity: "<system identifier>@<start>/<database name>"),
// the same for every spelling of the server and every role, and another for a second server
// made from the same data directory. Connects for the question; a server that refuses
// the login or stays out of reach throws the connection's error, as opening the store would.
std::string AskDatabaseIdentity(const Dml::ConnectionStringValue& store);

// The one line that says why a copy must not run from the source into the target because a
// PostgreSQL store of each is in one database (by the servers' identities, whatever spelling of
// the server, port or role names it); empty otherwise. Asks the servers only when both ends
// open a PostgreSQL store; a server out of reach throws as AskDatabaseIdentity does.
Common::String CheckSameDatabase(const Dml::ConnectionStringValue& source,
                                 const Dml::ConnectionStringValue& target);

// Of the tuple-store cores given (their numbers in a configuration and their connection
// strings, in the configuration's order), the first that is in the database of an earlier one
// (by the servers' identities), with that earlier one: {later, earlier}; nullopt when no two
// share one. Asks each server once per distinct string.
std::optional<std::pair<size_t, size_t>> FindSharedTupleDatabase(
    const std::vector<std::pair<size_t, Dml::ConnectionStringValue>>& cores);

}  // namespace Dml::Migration
