/*
 * Runs one request as a remote-call job and gives its outcome to a handler, with completion and
 * cancellation racing for it. The atomic Handler settles the race: Complete and Cancel both
 * exchange it for null, and whoever receives the non-null pointer makes the call. Run records an
 * early failure in Result and completes on the spot; otherwise the job's notifications fill Result
 * and OnFinished completes.
 */
#include "dml/remote/remote_command.h"

#include "async/error.h"
#include "dml/api/safe_invoke.h"

namespace Dml::Client::Detail {

void SafeComplete(Async::ActionHandler* handler, const Common::Error& result) noexcept {
    if (handler == nullptr)
        return;
    try {
        handler->Completed(result);
    } catch (const Common::Error& thrown) {
        Dml::Detail::LogCallbackException(thrown);
    }
}

RemoteCommand::RemoteCommand(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                             Async::ActionHandler& handler)
    : AccessPoint(accessPoint), Handler(&handler) {}

RemoteCommand::~RemoteCommand() {
    Cancel();
}

void RemoteCommand::Run() {
    std::unique_ptr<Binding::Request> request;
    try {
        request = CreateRequest();
    } catch (const Common::Error& error) {
        // A request that cannot be built is refused like an empty one.
        Result = error;
        Complete();
        return;
    }
    Result = AccessPoint->CreateJob(request, Job);
    if (!Result.IsSuccess() || !Job) {
        if (Result.IsSuccess())
            Result = Common::Error(Binding::ErrorEmptyRequest, COMMON_LINE_TAG);
        Complete();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(Lock);
        // Cleared before RunAsync because the job may finish inside that call; clearing it
        // afterwards would overwrite the true set by MarkFinished and leave Cancel waiting
        // forever.
        Finished = false;
    }
    if (Common::Error started = Job->RunAsync(this); !started.IsSuccess()) {
        OnFailed(started);
        Complete();
    }
}

void RemoteCommand::Cancel() {
    Async::ActionHandler* handler = Handler.exchange(nullptr);
    if (handler != nullptr && Job)
        Job->Cancel();  // the job ends at once and still sends its notifications
    // Waits even when the handler was already gone: Complete takes it before OnSuccess runs, so a
    // null handler does not yet mean that the command has finished.
    WaitFinished();
    SafeComplete(handler, Async::CanceledError::Get());
}

void RemoteCommand::OnSucceeded() {
    Result = Common::Success;
}

void RemoteCommand::OnFailed(const Common::Error& error) {
    Result = error;
}

void RemoteCommand::OnFinished() {
    Complete();
}

void RemoteCommand::Complete() {
    Async::ActionHandler* handler = Handler.exchange(nullptr);
    // Copied while the command surely exists, since a destructor waiting in WaitFinished may go on
    // as soon as MarkFinished releases the lock.
    const Common::Error result = Result;
    if (handler != nullptr && result.IsSuccess()) {
        try {
            OnSuccess();
        } catch (const Common::Error& thrown) {
            Dml::Detail::LogCallbackException(thrown);
        }
    }
    MarkFinished();
    // The command may be gone from here on: only locals are used.
    SafeComplete(handler, result);
}

void RemoteCommand::MarkFinished() {
    std::lock_guard<std::mutex> lock(Lock);
    Finished = true;
    // Notified with Lock still held, so a woken waiter cannot return and destroy the condition
    // variable while notify_all is using it.
    Signal.notify_all();
}

void RemoteCommand::WaitFinished() {
    std::unique_lock<std::mutex> lock(Lock);
    Signal.wait(lock, [this] { return Finished; });
}

}  // namespace Dml::Client::Detail
