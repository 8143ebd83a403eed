#pragma once
// What both relational configurations share: running their script files on a connection and
// opening a database through a configuration. Free functions; the caller's thread.
#include "common/string.h"

#include <memory>
#include <vector>

namespace Data {
class Connection;
class Database;
}  // namespace Data

namespace Dml {
class DbConfiguration;
}

namespace Dml::Relational::Detail {

// Each non-empty path in order, as one script; the first failure is thrown and ends the run.
void RunConfigurationScripts(Data::Connection& connection,
                             const std::vector<Common::String>& scripts);

// Without a configuration the database itself; else a first connection gets Configure and
// CreateCommonSchema and is closed, and the configuration's wrapping of the service database
// over the database is answered.
std::unique_ptr<Data::Database> OpenThroughConfiguration(
    std::unique_ptr<Data::Database> database,
    const std::shared_ptr<Dml::DbConfiguration>& configuration);

}  // namespace Dml::Relational::Detail
