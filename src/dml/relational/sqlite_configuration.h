#pragma once
// The "rel-sqlite" database configuration: the relational store works on tables that the
// installation provides, so preparing a database means the connection PRAGMAs (WAL journal,
// case-sensitive LIKE) on every connection and, once per opening, the SQL scripts the connection
// string names with "path_to_script". The configuration is immutable and shared by the service
// database and the store type; any thread may configure its own connection.
#include "common/string.h"
#include "dml/api/connection_parameters.h"
#include "dml/tuple_store/db_configuration.h"

#include <memory>
#include <string>
#include <vector>

namespace Dml::Relational::Sqlite {

// The scripts are the "path_to_script" values in ascending order, each once, the non-empty ones
// joined onto the directory of the database file; the mapped tables (tables: their names, as the
// mapping spells them) are watched while they run. No such parameter throws 0x01290005; a
// directory that cannot be opened throws the file layer's error.
std::shared_ptr<Dml::DbConfiguration> CreateConfiguration(
    const Dml::ParsedConnectionString& connection, std::vector<std::string> tables = {});

// Opens the database file and, when a check judged it fit to be written, compares it first with
// what the check found (Dml::CompareWithJudgedSchema, which throws ErrorChangedSinceJudged when
// another program changed it since); with a configuration, prepares a first connection (Configure, then
// the scripts) and answers the service database that configures every later connection, wrapped
// so that the planner's statistics are refreshed now and then. Throws what fails; nothing is
// left open then.
std::unique_ptr<Data::Database> OpenConfiguredDatabase(
    const Common::String& path, const std::shared_ptr<Dml::DbConfiguration>& configuration);

// The core's file opened anew for the reading back at the end, as a later run opening the core
// connects to it (its scripts aside): each connection a new handle of the file the path names
// then, which is not made where none is there. Opens nothing before the first Connect.
std::unique_ptr<Data::Database> OpenDatabaseAnew(const Common::String& path);

}  // namespace Dml::Relational::Sqlite
