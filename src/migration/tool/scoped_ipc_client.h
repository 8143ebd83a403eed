#pragma once
// Binding::ScopedIPCClient keeps the process's IPC client running for its lifetime: making it
// starts the client and hands back the start's result, destroying it stops the client and
// ignores that result (Binding::InitializeClient and Binding::ShutdownClient). main makes one on
// the heap and owns it.
#include "common/error.h"
#include "common/non_copyable.h"

namespace Binding {

class ScopedIPCClient : public Common::NonCopyable {
public:
    explicit ScopedIPCClient(Common::Error& startResult);
    virtual ~ScopedIPCClient();
};

}  // namespace Binding
