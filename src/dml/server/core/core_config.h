#pragma once
// The configuration of one DML core: the core's connection string and what registration parses
// out of it, the object classes it serves, its role and its dispatch settings. Made by the core
// configuration reader (one per `core` element), by a dispatcher for a single connection string
// and by the migration stores, always starting from the initial values below; held through
// std::shared_ptr and not changed once registration has filled its fields, so it may then be
// read from any thread.
#include "common/string.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/object_key.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Dml {

enum class CoreRole : uint32_t {
    None = 0,
    Default = 1,          // "default"
    MigrationSource = 2,  // "migration-source"
    Disabled = 3,         // "disabled"
};

// "default", "migration-source" and "disabled" (exact, case-sensitive); any other text is None.
CoreRole CoreRoleFromText(const Common::String& text);

struct CoreConfig {
    Common::String ConnectionString;
    // The database as the configuration names it ("<protocol>://" with `db_path` and `db_name`),
    // before the parameters its elements add to ConnectionString: a '#' there is the
    // configuration's own text, not a parameter's start.
    Common::String NamedLocation;
    // Filled at registration from ConnectionString.
    Common::String Protocol;
    Common::String Location;
    Dml::ConnectionParameters ConnectionParameters;
    // The classes the core serves, in configuration order; duplicates kept.
    std::vector<std::shared_ptr<ObjectIdentification>> ClassIds;
    // Connection-string parameters by name, the first value of each name.
    std::map<Common::String, Common::String> Parameters;
    CoreRole Role = CoreRole::None;
    // The `role` attribute as the configuration file wrote it (empty when absent), so that a
    // misspelt role can be told from none.
    Common::String RoleText;
    bool AsyncDispatch = true;
    bool ConcurrentReads = false;
    // Filled at registration.
    uint32_t DispatcherId = 0;
    uint32_t CoreId = 0;
    // The connection strings of the other cores of the core's configuration, in its order,
    // filled by the dispatcher before registration: a relational core's opening watches what
    // its scripts leave of the tables the cores sharing its database map.
    std::vector<Common::String> OtherCores;
    // SQL run on the core's database when it is registered; empty for none.
    Common::String InitQuery;
    bool TrackObjectsCreation = false;
};

// The core that keeps the objects no other core's classes name, the store's own among them: the
// core of role "default"; else a single listed core, whatever its role; else the first listed
// core that is not disabled (the dispatcher registers it first, and its first core serves when
// none has the role). Null when there is none.
std::shared_ptr<CoreConfig> FindDefaultCore(const std::vector<std::shared_ptr<CoreConfig>>& cores);


}  // namespace Dml
