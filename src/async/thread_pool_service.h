#pragma once
// The process-wide thread pool service behind Async::GetService, and the completion handlers
// that trace failures nobody else hears about. The service composes the system pool, the work
// and delivery pools, the execution, timeout and stack services, the thread-environment
// registry, the synchronization-callback storage and the metronomes. Building it starts no
// thread. Destroying it drains it in two phases: the execution service and the work pool are
// shut down hard (tasks not yet started complete as cancelled, running ones are asked to abandon
// their work and are waited for), then the timeout service, the service job pool and the
// delivery pool. Any thread may use the service; only its owner destroys it.
#include "async/job.h"
#include "async/service.h"
#include "common/error.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Async {

// Ignores success and interruptions and passes every other result, rewritten by the decorator
// when one is set, to ProcessError.
class ErrorDecoratingHandler : public ActionHandler {
public:
    using Decorator = std::function<Common::Error(const Common::Error&)>;
    explicit ErrorDecoratingHandler(Decorator decorator = {}) : Decorate(std::move(decorator)) {}
    void Completed(const Common::Error& result) override;

protected:
    virtual void ProcessError(const Common::Error& result) = 0;

private:
    Decorator Decorate;
};

// Traces what it is given at the debug level.
class DebugTracingHandler : public ErrorDecoratingHandler {
public:
    using ErrorDecoratingHandler::ErrorDecoratingHandler;

protected:
    void ProcessError(const Common::Error& result) override;
};

namespace Detail {

// A thread pool service of its own, for callers that need one apart from the process's (tests);
// destroying it drains it without time limit.
std::unique_ptr<Service> CreateThreadPoolService();

// How long process exit may wait for asynchronous work, in milliseconds: the drain of the
// process's service and the default thread pool's wait for its workers share this one bound.
inline constexpr uint32_t ExitDrainLimitMs = 4000;

// True once the exit drain has given up on work still running; that work may go on while the
// process exits, after the static destructors.
bool ExitDrainGaveUp();

}  // namespace Detail
}  // namespace Async
