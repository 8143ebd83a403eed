/*
 * Reports a successful start at once, so the destructor has nothing to stop.
 */
#include "migration/scoped_ipc_client.h"

namespace Binding {

ScopedIPCClient::ScopedIPCClient(Common::Error& startResult) { startResult = Common::Success; }

ScopedIPCClient::~ScopedIPCClient() = default;

}  // namespace Binding
