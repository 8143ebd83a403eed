#pragma once
// The export action: takes the objects of a previous-generation server into a new data package.
// With 3 arguments ("export <package>") it reads the databases of a stopped server, which the
// registry value "KrvDmlDbProtocol" names; with 6 ("export <host> <user> <password> <package>")
// it reads the protection plans from the running server and every other class from its
// databases. Either way the databases are described to a core dispatcher by the temporary
// upgrade configuration, and each class is copied by its own handler into the package, which
// gets its marker last. Everything it reads is checked before the package is made, and a package
// that does not get its marker (an error, a group that failed, a signal that ends the run) is
// removed together with the temporary configuration. Runs on the main thread and blocks in every data-store call.
#include "common/string.h"
#include "migration/tool/action_context.h"
#include "migration/tool/run_outcome.h"
#include "migration/copy/store.h"
#include "migration/tool/tracer.h"

#include <cstdint>
#include <memory>

namespace Dml::Migration {

// The registry key and value of the server's object database connection string.
inline constexpr const char16_t* KrvSettingsKey = u"Software\\Corvane\\KRV\\Settings";
inline constexpr const char16_t* KrvDbProtocolValue = u"KrvDmlDbProtocol";
// The service the export connects to.
inline constexpr int32_t KrvServiceId = 33;

void RunExportAction(int argumentCount, char** arguments, const std::shared_ptr<Tracer>& tracer,
                     ActionContext& context);

// True when the local server cannot be reached: connecting to it with the empty login fails with
// a connectivity error. A server that answers is running, also when it refuses that login.
bool IsServerStopped(LiveServiceAccess& liveServices);
// Whether anything accepts a TCP connection on the port of this computer ("localhost", each of
// its addresses); a refused or unreachable port, or one silent for 10 seconds, does not.
bool AnswersOnLocalPort(uint16_t port);
// The registry value, empty when it does not exist; other registry failures are thrown.
Common::String ReadKrvDbProtocol();

// The copies out of the databases the configuration file describes; false when the file is
// refused (traced, the outcome refused) before anything is opened.
bool ExportFromUpgradeConfig(const Common::String& path, const std::shared_ptr<Store>& target,
                             const std::shared_ptr<Tracer>& tracer, bool skipPlans,
                             RunOutcome& outcome);
void ExportProtectionPlans(const std::shared_ptr<Store>& source,
                           const std::shared_ptr<Store>& target,
                           const std::shared_ptr<Tracer>& tracer, RunOutcome& outcome);

}  // namespace Dml::Migration
