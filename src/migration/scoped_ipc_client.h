#pragma once
// Binding::ScopedIPCClient keeps the process's IPC client running for its lifetime: making it
// starts the client and hands back the start's result, destroying it stops the client and
// ignores that result. main makes one on the heap and owns it. This build has no IPC transport:
// the start answers success and neither step does anything.
#include "common/error.h"
#include "common/non_copyable.h"

namespace Binding {

class ScopedIPCClient : public Common::NonCopyable {
public:
    explicit ScopedIPCClient(Common::Error& startResult);
    virtual ~ScopedIPCClient();
};

}  // namespace Binding
