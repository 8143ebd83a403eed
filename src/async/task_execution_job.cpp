/*
 * Carries a task from its submission to the handler's completion. Start creates the thread while
 * the job holds a reference to itself, and Routine takes that reference over before anything runs.
 * Run and CancelBeforeRun are the two endings; both drop the thread handle first and complete the
 * handler afterwards.
 */
#include "async/task_execution_job.h"

#include "async/error.h"
#include "async/operation_description.h"
#include "async/thread_environment_scope.h"

namespace Async::Detail {

// WeakTask copies the member Task, not the moved-from parameter, so Task must stay declared before
// it. The stack is created here, on the submitting thread, and entered later on the worker.
TaskExecutionJob::TaskExecutionJob(std::shared_ptr<ThreadTask> task,
                                   ThreadEnvironmentAccessor& accessor,
                                   std::shared_ptr<ThreadEnvironment> environment,
                                   ActionHandler& handler, StackService& stacks)
    : Task(std::move(task)),
      WeakTask(Task),
      EnvironmentAccessor(&accessor),
      Environment(std::move(environment)),
      Handler(&handler),
      Stacks(&stacks),
      CurrentStack(stacks.CreateStack()) {}

TaskExecutionJob::~TaskExecutionJob() = default;

void TaskExecutionJob::Start(const std::shared_ptr<TaskExecutionJob>& self, SystemThreadPool& pool) {
    // Held across CreateThread, so a fast worker waits in Routine until the handle is stored;
    // otherwise ReleaseThread could run first and find nothing to release.
    std::unique_lock<std::mutex> guard(Lock);
    Self.Keep(self);
    try {
        Thread = pool.CreateThread(&TaskExecutionJob::Routine, this);
    } catch (...) {
        const std::shared_ptr<TaskExecutionJob> dropped = Self.Release();
        guard.unlock();
        throw;
    }
}

int TaskExecutionJob::Routine(void* argument) {
    // The raw pointer is valid because Self holds the job until it is released below.
    auto* job = static_cast<TaskExecutionJob*>(argument);
    // The worker's own hold on the job, from before the run is decided until it has ended; it
    // is let go here whether the job ran or was cancelled first.
    std::shared_ptr<TaskExecutionJob> self;
    {
        std::lock_guard<std::mutex> guard(job->Lock);
        self = job->Self.Release();
    }
    self->TryPerform();
    return 0;
}

void TaskExecutionJob::ReleaseThread() {
    std::unique_ptr<Common::ThreadAccessor> thread;
    {
        std::lock_guard<std::mutex> guard(Lock);
        // Only the move happens under the lock; the handle is destroyed after the lock is
        // released.
        thread = std::move(Thread);
    }
}

void TaskExecutionJob::Run() {
    std::shared_ptr<ThreadTask> task = std::move(Task);
    const DebugTraceTextDescription description(ErrorCode::WorkException, ErrorText::WorkException,
                                                ErrorText::WorkStdException,
                                                ErrorText::WorkUnknownException, COMMON_LINE_TAG);
    Common::Error result;
    // Beyond Common::Error, standard and unknown exceptions are converted too: one escaping a
    // worker would end the process.
    try {
        result = PerformSafely([&] { RunTask(CurrentStack.get(), *task); }, description);
    } catch (const std::exception& caught) {
        result = description.DescribeStdException(caught);
    } catch (...) {
        result = description.DescribeUnknownException();
    }
    ReleaseThread();
    Handler->Completed(result);
    // Kept until the handler has returned, so WeakTask can still be locked during the completion.
    task.reset();
}

void TaskExecutionJob::RunTask(Stack* stack, ThreadTask& task) {
    struct StackGuard {
        StackGuard(StackService& stacks, Stack* stack) : Stacks(stacks) { Stacks.EnterStack(stack); }
        ~StackGuard() { Stacks.LeaveStack(); }
        StackService& Stacks;
    } stackGuard(*Stacks, stack);
    // Declared after the stack guard, so it is left first, also when the task throws.
    const ThreadEnvironmentScope scope(*EnvironmentAccessor, Environment);
    task.Run();
}

void TaskExecutionJob::CancelBeforeRun() {
    ReleaseThread();
    std::shared_ptr<ThreadTask> task = std::move(Task);
    Handler->Completed(CanceledError::Make(COMMON_LINE_TAG));
}

void TaskExecutionJob::CancelWhileRunning() {
    // The locked pointer keeps the task alive during Abandon even if the worker drops its own
    // reference meanwhile; a task already gone is ignored.
    if (std::shared_ptr<ThreadTask> task = WeakTask.lock())
        task->Abandon();
}

}  // namespace Async::Detail
