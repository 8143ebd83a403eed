#pragma once
// Remote DML calls as jobs of the job framework. Dml::AsyncRequest runs one Binding::Request as a
// remote-call job of an access point and completes one Async::ActionHandler exactly once: with
// the call's result when the job finishes, with the access point's error when no job could be
// made, or with 0xF90002 when it was cancelled first (a late reply then calls nobody).
// Dml::RequestRunner is a job owning one such request; Dml::SmartRequestRunner makes its request
// when run, lets the subclass process a successful reply (OnSuccess, which may find the reply
// is not an answer to what was asked) and then completes the caller's handler with the result.
//
// Lifetime: a request keeps itself, and the runner that made it, alive until its completion call
// has returned, so the owner may release the runner (and with it the request) inside that call.
// Destroying a request whose remote-call job still runs blocks until the job has finished.
// Threads: Start and Run return at once on the caller's thread; the completion comes on the
// thread that delivers the job's notifications, or on the caller's when the job was refused or
// did not start. Cancel may come from any thread and blocks until the remote-call job ends.
#include "async/job.h"
#include "common/error.h"
#include "common/event.h"
#include "ipc/binding/calls/access_point.h"

#include <atomic>
#include <memory>
#include <utility>

namespace Dml {

namespace Detail {
// Completes the handler (none: nothing) with a copy of the error; a Common::Error thrown by it is
// logged as the cause of 0xFC0001 "Exception from callback.".
void SafeComplete(Async::ActionHandler* handler, const Common::Error& error) noexcept;
}  // namespace Detail

class AsyncRequest final : public Async::BaseJob,
                           public JobManagement::JobHandler,
                           public std::enable_shared_from_this<AsyncRequest> {
public:
    // Makes the remote-call job at once; a refusal is kept and reported by Start.
    AsyncRequest(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                 std::unique_ptr<Binding::Request> request, Async::ActionHandler& handler);
    ~AsyncRequest() override;

    // Begins the call; `keeper` (the owner of the handler, may be empty) is held until the
    // completion call has returned.
    void Start(std::shared_ptr<void> keeper = {});
    void Cancel() override;

    void OnSucceeded() override;
    void OnFailed(const Common::Error& error) override;
    void OnProgress(const Core::Progress&) override {}
    void OnStarted() override {}
    void OnFinished() override;
    void OnCallback(const std::map<std::string, Common::String>&) override {}
    void OnCanceled() override {}
    void OnCancelFailed(const Common::Error& error) override;

private:
    void Complete();

    std::shared_ptr<Binding::AccessPoint> AccessPoint;
    std::unique_ptr<JobManagement::Job> Job;
    std::atomic<Async::ActionHandler*> Handler;
    ::Event Done{true, true};
    Common::Error Result;
    std::shared_ptr<void> Keeper;
};

class RequestRunner : public Async::BaseJob,
                      public std::enable_shared_from_this<RequestRunner> {
public:
    void Cancel() override;
    virtual void Run();

protected:
    std::shared_ptr<AsyncRequest> Request;
};

class SmartRequestRunner : public RequestRunner, public Async::ActionHandler {
public:
    SmartRequestRunner(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                       Async::ActionHandler& handler);

    // Makes the request and starts it; the owner holds the runner through a shared pointer
    // before calling. The completion may come before Run returns.
    void Run() override;
    void Completed(const Common::Error& result) override { OnRequestCompleted(result); }

protected:
    // Processes a successful reply before the caller hears of it; a failure (a reply that does
    // not answer what was asked) is the call's result instead.
    virtual Common::Error OnSuccess() { return Common::Success; }
    virtual std::unique_ptr<Binding::Request> CreateRequest() = 0;
    virtual void OnRequestCompleted(const Common::Error& error);

    std::shared_ptr<Binding::AccessPoint> AccessPoint;
    Async::ActionHandler* Handler;
};

// Makes a runner over the arguments, runs it and returns it as the caller's job.
template <typename Runner, typename... Arguments>
std::shared_ptr<Async::Job> StartRunner(Arguments&&... arguments) {
    auto runner = std::make_shared<Runner>(std::forward<Arguments>(arguments)...);
    runner->Run();
    return runner;
}

}  // namespace Dml
