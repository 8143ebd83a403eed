#pragma once
// The "rel-postgres" database configuration: connections need no preparation; once per opening
// it runs "dml_helpers.sql" of its home directory, when there is one, and then the scripts the
// connection string names with "path_to_script", all resolved against that home. The configuration is immutable
// and shared by the service database and the store type; any thread may use it.
#include "common/string.h"
#include "dml/api/connection_parameters.h"
#include "dml/tuple_store/db_configuration.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Relational {
struct SessionNames;
}

namespace Dml::Relational::PostgreSQL {

// The scripts an opening runs, in order. The home is the configuration directory when it is
// absolute, else the "home" parameter. Only an absolute home gives scripts: its
// "dml_helpers.sql" first where that file exists, then the non-empty "path_to_script" values
// ascending (none throws 0x01290005). Otherwise there is no script.
std::vector<Common::String> ScriptPaths(const Dml::ParsedConnectionString& connection,
                                        const Common::String& configurationDirectory);

// A configuration that runs the ScriptPaths, watching what the mapped tables (tables: their
// names, as the mapping spells them) hold while they run, and what the tables of the other
// "rel-postgres" cores of the configuration (others: every other core) in the same database
// (by its name, as the cores of one configuration are told apart) give those cores.
std::shared_ptr<Dml::DbConfiguration> CreateConfiguration(
    const Dml::ParsedConnectionString& connection, const Common::String& configurationDirectory,
    std::vector<std::string> tables = {},
    const std::vector<Dml::ParsedConnectionString>& others = {});

// The names the other "rel-postgres" cores (others) map to classes, each with the names of that
// core's sessions (ReadSessionNames, read in a session of its own), so that a relation another
// core maps is read as that core's statements read it. In the order of the cores and of each
// core's mapping; a name two cores map comes once, with the first one's. A core whose mapping
// cannot be built or whose session cannot be opened is left out: its own opening says why.
std::vector<std::pair<std::string, SessionNames>> OtherCoresReaders(
    const std::vector<Dml::ParsedConnectionString>& others);

// A database over the location (the database name) and the "user", "password", "port" and
// "host" parameters; with a configuration, the scripts run on a first connection and the
// service database is answered. Throws what fails.
std::unique_ptr<Data::Database> OpenConfiguredDatabase(
    const Dml::ParsedConnectionString& connection,
    const std::shared_ptr<Dml::DbConfiguration>& configuration);

// The core's database opened anew for the reading back at the end, as a later run opening the
// core connects to it (its scripts aside): each connection a new session of the location and
// parameters, whose statements held by another session's lock say so at once (LockWaitToldMs).
// Opens nothing before the first Connect.
std::unique_ptr<Data::Database> OpenDatabaseAnew(const Dml::ParsedConnectionString& connection);

}  // namespace Dml::Relational::PostgreSQL
