#pragma once
// The service browser of this machine. It answers the name "localhost" without any traffic,
// connects services over their local pipes, and lists the local services lazily: the first
// listing binds "localhost" through a fresh binder and every later one asks the service browser
// that binding gave. A failed first binding is kept: every later listing answers it again
// (0x00AD001D) without a new attempt. One thread at a time lists through one local browser.
// Beside it, the process's status handler that does nothing.
#include "common/error.h"
#include "ipc/binding/access/binding.h"
#include "ipc/binding/calls/access_point.h"

#include <memory>

namespace Binding {

inline constexpr uint32_t ErrorNoLocalBinding = 0x00AD001D;
inline constexpr uint32_t ErrorNoLocalServices = 0x00AD001E;

// Stores a new local service browser in browser (replacing what it held).
void CreateLocalServiceBrowser(std::unique_ptr<ServiceBrowser>& browser);

// The one process-wide status handler that does nothing.
NullStatusHandler& GetNullStatusHandler();

}  // namespace Binding
