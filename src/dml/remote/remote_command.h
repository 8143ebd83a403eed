#pragma once
// Dml::Client::Detail::RemoteCommand: the base of the remote post office's and the remote object
// registry's commands. A command is a job that makes one request when it is run (CreateRequest),
// runs it as a remote-call job of its access point, lets the subclass read a successful reply
// (OnSuccess) and then completes the caller's handler exactly once: with success, with the error of
// the access point, the transport or the server unchanged, or with 0xF90002 "ASYNC: The operation
// has been canceled." when Cancel came first. A Common::Error thrown by OnSuccess or by the handler
// is traced as the cause of 0xFC0001 "Exception from callback." and changes nothing.
//
// The owner wraps the command in a std::shared_ptr, calls Run once and keeps the job until the
// handler has been completed; completion may come before Run returns (a refused or failed start, a
// job that answers on the calling thread) or later on the thread that delivers the remote-call
// job's notifications. OnSuccess runs before the command counts as finished, so Cancel and the
// destructor, which wait for that, never overlap it; the handler is called after it with no member
// of the command touched again.
#include "async/job.h"
#include "common/error.h"
#include "ipc/access_point.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Dml::Client::Detail {

class RemoteCommand : public Async::BaseJob, private JobManagement::JobHandler {
public:
    RemoteCommand(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                  Async::ActionHandler& handler);
    // Cancels a command that has not completed (its handler then gets 0xF90002) and waits until its
    // remote-call job has finished.
    ~RemoteCommand() override;

    // Makes the request and starts it.
    void Run();
    // Stops the remote call and waits until it has ended; the handler, when it has not been
    // completed yet, gets 0xF90002. After completion it does nothing.
    void Cancel() override;

protected:
    // The request to run; an empty pointer lets the access point refuse it.
    virtual std::unique_ptr<Binding::Request> CreateRequest() = 0;
    // Reads the reply of a successful request; runs before the handler is completed.
    virtual void OnSuccess() {}

private:
    void OnSucceeded() override;
    void OnFailed(const Common::Error& error) override;
    void OnProgress(const Core::Progress&) override {}
    void OnStarted() override {}
    void OnFinished() override;
    void OnCallback(const std::map<std::string, Common::String>&) override {}
    void OnCanceled() override {}
    // Cancel never asks for an asynchronous cancellation, so no cancel-failed notice arrives.

    // Takes the handler; when it was still there, reads a successful reply; marks the command
    // finished; then completes the handler.
    void Complete();
    void MarkFinished();
    void WaitFinished();

    const std::shared_ptr<Binding::AccessPoint> AccessPoint;
    std::unique_ptr<JobManagement::Job> Job;
    std::atomic<Async::ActionHandler*> Handler;
    Common::Error Result;  // written by the notifications before the command finishes
    std::mutex Lock;
    std::condition_variable Signal;
    bool Finished = true;  // guarded by Lock; false while the remote-call job runs
};

// Completes the handler with the result; a Common::Error it throws is traced as the cause of
// 0xFC0001. A null handler is left alone.
void SafeComplete(Async::ActionHandler* handler, const Common::Error& result) noexcept;

}  // namespace Dml::Client::Detail
