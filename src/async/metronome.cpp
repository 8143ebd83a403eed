#include "async/metronome.h"
#include "async/trace_levels.h"

#include "async/error.h"
#include "common/event.h"
#include "common/format.h"
#include "common/mutex.h"
#include "common/string.h"
#include "common/thread.h"
#include "common/trace.h"

#include <atomic>
#include <cxxabi.h>
#include <exception>
#include <map>
#include <vector>

namespace Async {
namespace Detail {
namespace {


// A waiter's Completed runs on the metronome's thread; whatever it throws is traced there and
// the metronome carries on, since nobody else could receive it and the other waiters must still
// be served.
void CompleteOnMetronomeThread(ActionHandler& handler, const Common::Error& result) {
    try {
        handler.Completed(result);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const Common::Error& caught) {
        Common::Error error(ErrorCode::CompletionException,
                            Common::LocalizeMessage(ErrorText::CompletionException),
                            COMMON_LINE_TAG);
        error.SetSubError(caught);
        Common::TraceError(Detail::TraceLevelError, error);
    } catch (const std::exception& caught) {
        const Common::String text =
            Common::String(Common::LocalizeMessage(ErrorText::CompletionStdException));
        Common::TraceError(Detail::TraceLevelError,
                           Common::Error(ErrorCode::CompletionException,
                                         Common::FormatPlaceholders(text,
                                                                    Common::FromUtf8(caught.what())),
                                         COMMON_LINE_TAG));
    } catch (...) {
        Common::TraceError(Detail::TraceLevelError,
                           Common::Error(ErrorCode::CompletionException,
                                         Common::LocalizeMessage(
                                             ErrorText::CompletionUnknownException),
                                         COMMON_LINE_TAG));
    }
}

class TwoPhaseMetronome final : public Metronome {
public:
    // One registered wait. Its handler is taken by exchange, so a tick and a cancel racing on
    // the same wait complete it exactly once.
    class WaitTickJob final : public BaseJob {
    public:
        explicit WaitTickJob(ActionHandler& handler) : Handler(&handler) {}
        void Cancel() override {
            if (ActionHandler* handler = Handler.exchange(nullptr, std::memory_order_acq_rel))
                handler->Completed(CanceledError::Get());
        }
        ActionHandler* Take() { return Handler.exchange(nullptr, std::memory_order_acq_rel); }
        bool IsEnded() const { return Handler.load(std::memory_order_acquire) == nullptr; }

    private:
        std::atomic<ActionHandler*> Handler;
    };

    explicit TwoPhaseMetronome(int32_t period)
        : Period(period), Wakeup(false, false) {
        Thread = std::make_unique<Common::Thread>(&TwoPhaseMetronome::Run, this);
    }

    ~TwoPhaseMetronome() override {
        Stopping.store(true, std::memory_order_release);
        Wakeup.Set();
        Thread->Wait();
    }

    std::shared_ptr<Job> WaitTick(ActionHandler& handler) override {
        auto job = std::make_shared<WaitTickJob>(handler);
        bool stopped;
        std::shared_ptr<WaitTickJob> ended;
        {
            MutexLock guard(Lock);
            stopped = Stopped;
            if (!stopped) {
                // A wait that is armed and cancelled again at once (the usual life of a fork's
                // tick) leaves an ended job at the tail; dropping it here keeps the vector
                // short and frees the job on the thread that made it. Only ended jobs go, and a
                // tick would complete nothing for them.
                if (!Incoming.empty() && Incoming.back()->IsEnded()) {
                    ended = std::move(Incoming.back());
                    Incoming.back() = job;
                } else {
                    Incoming.push_back(job);
                }
            }
        }
        // Once the thread has completed its last waits nobody would tick this one: it ends
        // now, as every wait does when its metronome stops.
        if (stopped)
            job->Cancel();
        return job;
    }

private:
    using Jobs = std::vector<std::shared_ptr<WaitTickJob>>;

    static int Run(void* self) {
        static_cast<TwoPhaseMetronome*>(self)->Loop();
        return 0;
    }

    void Loop() {
        while (!Stopping.load(std::memory_order_acquire)) {
            if (Wakeup.TimedWait(static_cast<uint32_t>(Period)) ||
                Stopping.load(std::memory_order_acquire))
                break;
            {
                MutexLock guard(Lock);
                // Due was emptied by the last fire; its storage becomes the new Incoming.
                Due.swap(Waiting);
                Waiting.swap(Incoming);
            }
            for (const auto& job : Due)
                if (ActionHandler* handler = job->Take())
                    CompleteOnMetronomeThread(*handler, Common::Success);
            Due.clear();
        }
        Jobs due, waiting, incoming;
        {
            MutexLock guard(Lock);
            Stopped = true;
            due.swap(Due);
            waiting.swap(Waiting);
            incoming.swap(Incoming);
        }
        for (Jobs* jobs : {&due, &waiting, &incoming})
            for (const auto& job : *jobs)
                if (ActionHandler* handler = job->Take())
                    CompleteOnMetronomeThread(*handler, CanceledError::Get());
    }

    const int32_t Period;
    std::atomic<bool> Stopping{false};
    std::unique_ptr<Common::Thread> Thread;
    ::Event Wakeup;
    ::Mutex Lock;
    // Set under Lock when the thread has taken the last waits.
    bool Stopped = false;
    // Due and Waiting are touched only by the metronome's thread outside the rotation.
    Jobs Due, Waiting, Incoming;
};

class TwoPhaseMetronomeProvider final : public MetronomeProvider {
public:
    ~TwoPhaseMetronomeProvider() override {
        std::map<int32_t, std::shared_ptr<TwoPhaseMetronome>> metronomes;
        {
            MutexLock guard(Lock);
            metronomes.swap(Metronomes);
        }
        // Each metronome completes its pending waits and joins its thread here.
        metronomes.clear();
    }

    Metronome* GetMetronome(int32_t periodMilliseconds) override {
        MutexLock guard(Lock);
        auto& metronome = Metronomes[periodMilliseconds];
        if (!metronome)
            metronome = std::make_shared<TwoPhaseMetronome>(periodMilliseconds);
        return metronome.get();
    }

private:
    ::Mutex Lock;
    std::map<int32_t, std::shared_ptr<TwoPhaseMetronome>> Metronomes;
};

}  // namespace

std::unique_ptr<MetronomeProvider> CreateTwoPhaseMetronomeProvider() {
    return std::make_unique<TwoPhaseMetronomeProvider>();
}

}  // namespace Detail
}  // namespace Async
