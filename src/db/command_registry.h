#pragma once
// The registry every connection owns (Data::CommandRegistry): SQL texts filed under command
// names, the commands made from them on the owning connection, and one child registry per
// added command set. Names are compared byte for byte; nothing is ever removed. The registry
// refers to its connection without owning it and dies with it; one thread at a time.
#include "db/data_connection.h"

#include <memory>

namespace Data {

// An empty registry whose commands are made by the connection's CreateCommand.
std::unique_ptr<CommandRegistry> CreateCommandRegistry(Connection& owner);

}  // namespace Data
