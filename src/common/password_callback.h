#pragma once
// The hook through which the network layer asks the application for credentials when a remote
// computer requires a logon. The remote-call layer installs it for the whole process or for
// the calling thread; a thread's own setting (also an explicit "none") wins over the
// process-wide one. Settings are 64-bit words holding a PasswordCallback; 0 means none.
#include "common/string.h"

#include <cstdint>

class i_dir;

namespace Common {

// Called with the remote computer's directory object and its name; non-zero when credentials
// were supplied.
using PasswordCallback = int (*)(i_dir* computer, const String& name);

// Process-wide: stores the callback and answers the previous process-wide one.
// For the calling thread: stores the callback as the thread's own setting and answers the
// previous one; a thread without a setting of its own gets all bits set back, and passing that
// value back removes the thread's setting again.
uint64_t SetPasswordCallback(uint64_t callback, bool processWide);
// The calling thread's own setting when it has one (possibly 0), else the process-wide one.
uint64_t GetPasswordCallback();

}  // namespace Common
