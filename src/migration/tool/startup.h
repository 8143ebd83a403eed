#pragma once
// The tool's start-up: the usage text, the security and IPC client starts, the console, file and
// dual tracers with the verbose log, the three opening lines, the hand-over to an action, and the
// exit status. main passes the services start-up stands on; tests pass failing or fixed ones.
// Runs on the main thread.
#include "common/date_time.h"
#include "common/error.h"
#include "common/string.h"
#include "migration/tool/action_table.h"
#include "migration/tool/live_service_access.h"

#include <functional>
#include <memory>
#include <string>

namespace Dml::Migration {

struct StartupServices {
    // Initialises the security client; a failure ends the run as an internal error.
    std::function<Common::Error()> StartSecurity;
    // Starts the IPC client: leaves the start's result in startResult and returns the holder
    // whose release stops the client (also after a failed start).
    std::function<std::shared_ptr<void>(Common::Error& startResult)> StartIpcClient;
    // The local time the verbose log is named after.
    std::function<Common::DateTime()> Now;
    std::shared_ptr<LiveServiceAccess> LiveServices;
    ActionTable Actions;
};

// The services of this build: the security client initialised with the caller's tag, the IPC
// client, the local clock, the live-service access and the actions.
StartupServices MakeStartupServices(Common::LineTag caller);

// The whole run for main's arguments; returns the exit status (see run_outcome.h).
int RunTool(int argumentCount, char** arguments, const StartupServices& services);

// Writes the usage text to standard output.
void PrintUsage();

// "<prefix>_<year>_<MM>_<DD>_<hh><mm><ss>.log" for the time (the prefix is UTF-8).
Common::String MakeVerboseLogName(const std::string& prefix, const Common::DateTime& now);
Common::String MakeVerboseLogName(const std::string& prefix);  // at the current local time

}  // namespace Dml::Migration
