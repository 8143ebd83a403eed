#pragma once
// The reason line of a live connection that failed: which of the known ends it met (refused,
// closed during the hand-shake, no answer in time, not this protocol, authentication failed,
// TLS failure), named with the service word and host:port, in one line on the console; the
// error's whole chain of causes goes to the verbose log only. Used on the main thread.
#include "common/error.h"
#include "common/string.h"
#include "migration/tool/tracer.h"

#include <string>

namespace Dml::Migration {

// The reason, one sentence, that the error's chain of causes gives for a failed connection of
// the user; the deepest message of the chain when no known cause is in it.
Common::String DescribeLiveFailure(const Common::Error& error, const Common::String& userName);

// Traces the whole error for the verbose log, then "Failed to connect to <word> at
// <host>:<port>. Reason: <reason>" as an error line (the port being the service's default when
// hostText names none).
void TraceLiveFailure(Tracer& tracer, const Common::String& serviceWord,
                      const std::string& hostText, const Common::String& userName,
                      const Common::Error& error);

}  // namespace Dml::Migration
