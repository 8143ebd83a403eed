#include "migration/tool/scoped_ipc_client.h"

#include "ipc/binding/access/binder.h"

namespace Binding {

ScopedIPCClient::ScopedIPCClient(Common::Error& startResult) { startResult = InitializeClient(); }

// The stop's result is of no use to a process that is ending.
ScopedIPCClient::~ScopedIPCClient() { ShutdownClient(); }

}  // namespace Binding
