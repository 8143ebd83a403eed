#pragma once
// The job that runs one thread task on a worker of its own: inside the environment handed to it
// and under the asynchronous call stack of its submitter. A thrown exception becomes a failure
// (0xF9000B with the thrown error as cause); the handler is completed exactly once. Cancelling
// before the worker reaches the task completes the handler at once with 0xF90002; cancelling
// while the task runs asks it to abandon its work. Held by std::shared_ptr; Start once, Cancel
// from any thread any number of times.
#include "async/cancellation_control.h"
#include "async/job.h"
#include "async/job_control.h"
#include "async/stack_service.h"
#include "async/thread_environment.h"
#include "async/thread_pool.h"

#include <memory>
#include <mutex>

namespace Async::Detail {

class TaskExecutionJob : public BaseJob, public CancellationControl {
public:
    TaskExecutionJob(std::shared_ptr<ThreadTask> task, ThreadEnvironmentAccessor& accessor,
                     std::shared_ptr<ThreadEnvironment> environment, ActionHandler& handler,
                     StackService& stacks);
    ~TaskExecutionJob() override;

    // Takes a worker that runs the job; self is what holds the job. A failure to get a worker
    // passes to the caller and the job completes nothing.
    void Start(const std::shared_ptr<TaskExecutionJob>& self, SystemThreadPool& pool);
    void Cancel() override { CancellationControl::Cancel(); }

protected:
    void Run() override;
    void CancelWhileRunning() override;
    void CancelBeforeRun() override;

private:
    static int Routine(void* argument);
    void RunTask(Stack* stack, ThreadTask& task);
    void ReleaseThread();

    std::shared_ptr<ThreadTask> Task;
    std::weak_ptr<ThreadTask> WeakTask;
    ThreadEnvironmentAccessor* EnvironmentAccessor;
    std::shared_ptr<ThreadEnvironment> Environment;
    ActionHandler* Handler;
    StackService* Stacks;
    std::shared_ptr<Stack> CurrentStack;
    // Guards Self and Thread: the worker may finish before Start has stored its handle.
    std::mutex Lock;
    SelfReference<TaskExecutionJob> Self;
    std::unique_ptr<Common::ThreadAccessor> Thread;
};

}  // namespace Async::Detail
