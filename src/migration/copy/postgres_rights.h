#pragma once
// Whether the role of each PostgreSQL store a connection string opens may do what opening the
// store does: the tuple store's opening locks the catalog table pg_proc (to replace its schema
// functions one run at a time) and creates functions and tables in the role's schema, which
// today takes a superuser. Asked of the server by reading only, before anything is opened, so
// that a role that lacks the rights is refused before any store of the run is written. Runs on
// the calling thread; holds no connection afterwards.
#include "common/string.h"
#include "dml/api/connection_string_parser.h"

namespace Dml::Migration {

// The one line naming the server, database and role that lacks a right opening needs; empty
// when every PostgreSQL store's role has them (or the string opens none). A server that refuses
// the login or stays out of reach throws the connection's error, as opening the store would.
Common::String CheckPostgresRights(const Dml::ConnectionStringValue& connection);

}  // namespace Dml::Migration
