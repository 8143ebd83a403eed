#include "async/timeout_service.h"

#include "async/action_adaptor.h"
#include "async/error.h"
#include "async/or_job.h"
#include "async/thread_environment_scope.h"
#include "common/event.h"
#include "common/mutex.h"
#include "common/timeout.h"
#include "common/trace.h"

#include <atomic>
#include <exception>
#include <list>
#include <vector>

namespace Async {
namespace {

class ServiceImpl;

class TimeoutJob : public BaseJob {
public:
    TimeoutJob(ServiceImpl& service, std::shared_ptr<ThreadEnvironment> environment,
               Common::Error result, ActionHandler& handler, uint32_t period)
        : Service(&service),
          Environment(std::move(environment)),
          Result(std::move(result)),
          PendingHandler(&handler),
          Period(period) {}
    void Cancel() override;

    ServiceImpl* Service;
    std::list<std::shared_ptr<TimeoutJob>>::iterator Entry;
    std::shared_ptr<ThreadEnvironment> Environment;
    Common::Error Result;
    std::atomic<ActionHandler*> PendingHandler;
    std::unique_ptr<Common::Timeout> Timer;  // guarded by the service's mutex
    bool Removed = false;                    // guarded by the service's mutex
    uint32_t Period;
};

class ServiceImpl : public TimeoutService {
public:
    explicit ServiceImpl(ThreadEnvironmentAccessor& accessor) : Accessor(accessor) {}
    ~ServiceImpl() override {
        Shutdown();
        Parked.Timer.reset();
        Parked.Job.reset();
    }

    void Shutdown() override { ShutdownWithin(0xFFFFFFFFu); }

    bool ShutdownWithin(uint32_t limitMs) override {
        std::vector<std::shared_ptr<TimeoutJob>> copies;
        Lock.Lock();
        const bool first = !ShutDown;
        ShutDown = true;
        if (first)
            copies.assign(Timers.begin(), Timers.end());
        Lock.Unlock();
        for (const auto& job : copies) {
            if (ActionHandler* handler = job->PendingHandler.exchange(nullptr)) {
                StopTimer(*job);
                handler->Completed(ServiceStoppedError::Get());
                RemoveTimer(*job);
            }
        }
        // Handlers already running on their timers' threads are waited for, also by a later
        // call after an earlier one gave up.
        if (!NoTimers.TimedWait(limitMs))
            return false;
        // The last RemoveTimer sets the event inside the mutex; let it leave.
        Lock.Lock();
        Lock.Unlock();
        return true;
    }

    std::shared_ptr<Job> Delay(Common::LineTag location, uint32_t period,
                               ActionHandler& handler) override {
        return StartTimer(location, period, Common::Success, handler);
    }

    std::unique_ptr<Action> CreateDelayAction(Common::LineTag location, uint32_t period) override {
        auto delay = [this, location, period](ActionHandler& handler) {
            return Delay(location, period, handler);
        };
        return std::make_unique<Detail::ActionAdaptor<decltype(delay)>>(delay);
    }

    std::shared_ptr<Job> PerformWithTimeout(Common::LineTag location, Action& action,
                                            uint32_t period, const Common::Error& timeoutResult,
                                            ActionHandler& handler) override {
        auto timer = [this, location, period, timeoutResult](ActionHandler& timerHandler) {
            return StartTimer(location, period, timeoutResult, timerHandler);
        };
        ActionRefAdaptor<decltype(timer)> timerAction(timer);
        return Detail::StartOrJob(timerAction, action, handler);
    }

    void CancelTimer(TimeoutJob& job) {
        const Common::Error canceled = CanceledError::Make(COMMON_LINE_TAG);
        if (ActionHandler* handler = job.PendingHandler.exchange(nullptr)) {
            StopTimer(job);
            handler->Completed(canceled);
            RemoveTimer(job);
        }
    }

private:
    std::shared_ptr<Job> StartTimer(Common::LineTag, uint32_t period, const Common::Error& result,
                                    ActionHandler& handler) {
        std::shared_ptr<ThreadEnvironment> environment = Accessor.Capture();
        Lock.Lock();
        if (ShutDown) {
            Lock.Unlock();
            return ReportCompletion(ServiceStoppedError::Get(), handler);
        }
        auto job = std::make_shared<TimeoutJob>(*this, std::move(environment), result, handler,
                                                period);
        Timers.push_back(job);
        job->Entry = std::prev(Timers.end());
        NoTimers.Reset();
        Lock.Unlock();
        // The timer is made outside the mutex (its callback holds the timer's own lock and then
        // takes the mutex), but stored under it. If it fired and its entry was removed before
        // the store, its starter parks it, so it is never lost nor destroyed on its own thread.
        auto timer = std::make_unique<Common::Timeout>(&ServiceImpl::OnTimer, job.get(), period, true);
        ParkedTimer previous;
        Lock.Lock();
        if (!job->Removed) {
            job->Timer = std::move(timer);
        } else {
            previous = std::move(Parked);
            Parked.Timer = std::move(timer);
            Parked.Job = job;
        }
        Lock.Unlock();
        previous.Timer.reset();
        previous.Job.reset();
        return job;
    }

    static int OnTimer(void* context) {
        auto* job = static_cast<TimeoutJob*>(context);
        ActionHandler* handler = job->PendingHandler.exchange(nullptr);
        if (!handler)
            return 0;
        ServiceImpl* service = job->Service;
        // The entry keeps the job alive until RemoveTimer below.
        {
            const ThreadEnvironmentScope scope(service->Accessor, job->Environment);
            // Nothing may escape onto the timer's own thread: that would end the process.
            try {
                handler->Completed(job->Result);
            } catch (const Common::Error& error) {
                Common::TraceError(4, error);
            } catch (const std::exception& error) {
                Common::TraceMessageAscii(4, ErrorCode::WorkException >> 16, ErrorCode::WorkException,
                                          error.what());
            } catch (...) {
                Common::TraceMessageAscii(4, ErrorCode::WorkException >> 16, ErrorCode::WorkException,
                                          "unknown exception from a timer's completion handler");
            }
            service->RemoveTimer(*job);
        }
        return 0;
    }

    void StopTimer(TimeoutJob& job) {
        Lock.Lock();
        Common::Timeout* timer = job.Timer.get();
        Lock.Unlock();
        // Only the taker of the handler removes the entry, so the timer stays in the job here.
        if (timer)
            timer->Stop();
    }

    void RemoveTimer(TimeoutJob& job) {
        ParkedTimer previous;
        Lock.Lock();
        previous = std::move(Parked);
        Parked.Timer = std::move(job.Timer);
        Parked.Job = *job.Entry;
        job.Removed = true;
        Timers.erase(job.Entry);
        if (Timers.empty())
            NoTimers.Set();
        Lock.Unlock();
        // A timer is never destroyed by its own removal, which may run on its callback's thread.
        previous.Timer.reset();
        previous.Job.reset();
    }

    Mutex Lock;
    std::list<std::shared_ptr<TimeoutJob>> Timers;
    // The most recently removed timer, with its job: a callback whose thread was already on its
    // way when the timer was stopped still finds the job; destroying the timer waits for it.
    struct ParkedTimer {
        std::unique_ptr<Common::Timeout> Timer;
        std::shared_ptr<TimeoutJob> Job;
    } Parked;
    ::Event NoTimers{true, true};
    ThreadEnvironmentAccessor& Accessor;
    bool ShutDown = false;
};

void TimeoutJob::Cancel() { Service->CancelTimer(*this); }

}  // namespace

std::unique_ptr<TimeoutService> CreateTimeoutService(ThreadEnvironmentAccessor& accessor) {
    return std::make_unique<ServiceImpl>(accessor);
}

}  // namespace Async
