#pragma once
// The copy action: every object of a source goes into a target. The source is a connection
// string or a live service (host, user name, password, service word); the target is always a
// connection string. Both open as migration stores, the database-configuration walk copies the
// objects, and two lines on standard output frame the run. This file also holds the live-service
// connection the export and import actions use. Everything runs on the main thread.
#include "migration/tool/action_context.h"
#include "migration/tool/live_arguments.h"
#include "migration/tool/live_service_access.h"
#include "migration/copy/store.h"
#include "migration/tool/tracer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Dml::Migration {

// An access point connected to the service; the connection's failure is thrown.
std::shared_ptr<Binding::AccessPoint> ConnectAccessPoint(LiveServiceAccess& access,
                                                         const std::string& host,
                                                         const Common::String& userName,
                                                         const Common::String& password,
                                                         int32_t serviceId);

// A store over the live server (service id 33): read-only over its post office, or writable
// over its registry, post office and a new unit factory. Empty on any failure, whose error is
// put in failure when one is given; the caller traces it. The tracer is not used.
std::shared_ptr<Store> ConnectLiveStore(LiveServiceAccess& access, const std::string& host,
                                        const Common::String& userName,
                                        const Common::String& password,
                                        const std::shared_ptr<Tracer>& tracer, bool readOnly,
                                        Common::Error* failure = nullptr);

// argv: program, "copy", then source and target (4 arguments) or host, user name, password,
// service word and target (7 arguments, checked by CheckLiveArguments). A refused connection, or a source or target that
// store_checks.h refuses, refuses the run before anything is opened; failed objects and groups reach the outcome through the walk.
void RunCopyAction(int argumentCount, char** arguments, const std::shared_ptr<Tracer>& tracer,
                   ActionContext& context);

namespace Detail {

// A test's hold on a copy's end: called after the target was read back and before it is closed.
// An empty function removes it; production code sets none.
void SetTargetCloseSeam(std::function<void()> seam);

}  // namespace Detail

}  // namespace Dml::Migration
