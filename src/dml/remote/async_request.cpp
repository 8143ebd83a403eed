#include "dml/remote/async_request.h"

#include "async/error.h"
#include "common/assertion.h"
#include "dml/api/safe_invoke.h"
#include "ipc/binding/access/job_impl.h"

namespace Dml {

namespace Detail {

void SafeComplete(Async::ActionHandler* handler, const Common::Error& error) noexcept {
    if (handler == nullptr)
        return;
    try {
        handler->Completed(Common::Error(error));
    } catch (const Common::Error& thrown) {
        LogCallbackException(thrown);
    }
}

}  // namespace Detail

AsyncRequest::AsyncRequest(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                           std::unique_ptr<Binding::Request> request,
                           Async::ActionHandler& handler)
    : AccessPoint(accessPoint), Handler(&handler) {
    // A request the access point did not take is destroyed with the parameter. Its failure (a
    // connection lost for good, say) names the call, whose request was not sent.
    if (Common::Error created = AccessPoint->CreateJob(request, Job); !created.IsSuccess())
        Result = request ? Binding::NameUnsentCall(*request, created) : created;
}

AsyncRequest::~AsyncRequest() {
    Done.Wait();
    Result = Common::Error();
    Job.reset();
    AccessPoint.reset();
}

void AsyncRequest::Start(std::shared_ptr<void> keeper) {
    // A job that completes inside RunAsync may lose its last other owner meanwhile; the job is
    // destroyed only after RunAsync has returned.
    std::shared_ptr<AsyncRequest> self = weak_from_this().lock();
    Keeper = std::move(keeper);
    if (!Result.IsSuccess()) {
        Complete();
        return;
    }
    if (!COMMON_ASSERT(Job.get()))
        return;
    Done.Reset();
    if (Common::Error started = Job->RunAsync(this); !started.IsSuccess()) {
        OnFailed(started);
        Complete();
    }
}

void AsyncRequest::OnSucceeded() { Result = Common::Success; }

void AsyncRequest::OnFailed(const Common::Error& error) { Result = error; }

void AsyncRequest::OnFinished() { Complete(); }

void AsyncRequest::OnCancelFailed(const Common::Error&) { Cancel(); }

void AsyncRequest::Complete() {
    // The owner may release the runner, and the runner this request, inside the handler; both
    // live until the handler has returned, the request last.
    std::shared_ptr<AsyncRequest> self = weak_from_this().lock();
    std::shared_ptr<void> keeper = std::move(Keeper);
    const Common::Error result = Result;
    Async::ActionHandler* handler = Handler.exchange(nullptr);
    Done.Set();
    Dml::Detail::SafeComplete(handler, result);
}

void AsyncRequest::Cancel() {
    COMMON_ASSERT(Job.get());
    Async::ActionHandler* handler = Handler.exchange(nullptr);
    if (handler != nullptr && Job)
        Job->Cancel();
    Done.Wait();
    if (handler != nullptr)
        Dml::Detail::SafeComplete(handler, Async::CanceledError::Get());
}

void RequestRunner::Cancel() {
    if (Request)
        Request->Cancel();
}

void RequestRunner::Run() {
    if (Request)
        Request->Start(weak_from_this().lock());
}

SmartRequestRunner::SmartRequestRunner(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                                       Async::ActionHandler& handler)
    : AccessPoint(accessPoint), Handler(&handler) {}

void SmartRequestRunner::Run() {
    Request = std::make_shared<AsyncRequest>(AccessPoint, CreateRequest(), *this);
    RequestRunner::Run();
}

void SmartRequestRunner::OnRequestCompleted(const Common::Error& error) {
    Common::Error result = error;
    if (error.IsSuccess()) {
        try {
            result = OnSuccess();
        } catch (const Common::Error& thrown) {
            Dml::Detail::LogCallbackException(thrown);
        }
    }
    Dml::Detail::SafeComplete(Handler, result);
}

}  // namespace Dml
