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
            // A fork's tick is armed and cancelled on every synchronous step of every thread:
            // a record of its own keeps those threads off one shared reference count.
            if (ActionHandler* handler = Handler.exchange(nullptr, std::memory_order_acq_rel))
                handler->Completed(CanceledError::Make(COMMON_LINE_TAG));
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
        Shard& shard = Shards[ShardOfThisThread()];
        {
            MutexLock guard(shard.Lock);
            stopped = shard.Stopped;
            if (!stopped) {
                // A wait that is armed and cancelled again at once (the usual life of a fork's
                // tick) leaves an ended job at the tail; dropping it here keeps the vector
                // short and frees the job on the thread that made it. Only ended jobs go, and a
                // tick would complete nothing for them.
                if (!shard.Incoming.empty() && shard.Incoming.back()->IsEnded()) {
                    ended = std::move(shard.Incoming.back());
                    shard.Incoming.back() = job;
                } else {
                    shard.Incoming.push_back(job);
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

    // New waits are registered in one of several shards, each with its own lock on its own cache
    // line, chosen by thread: threads arming ticks at once rarely meet. The tick collects them
    // all.
    static constexpr unsigned ShardCount = 16;
    struct alignas(64) Shard {
        ::Mutex Lock;
        Jobs Incoming;
        // Set under Lock when the thread has taken the last waits.
        bool Stopped = false;
    };

    static unsigned ShardOfThisThread() {
        static std::atomic<unsigned> nextShard{0};
        thread_local const unsigned shard =
            nextShard.fetch_add(1, std::memory_order_relaxed) % ShardCount;
        return shard;
    }

    static int Run(void* self) {
        static_cast<TwoPhaseMetronome*>(self)->Loop();
        return 0;
    }

    // Moves every shard's new waits behind the jobs (and marks the shards stopped when asked).
    void Collect(Jobs& jobs, bool stop) {
        for (Shard& shard : Shards) {
            MutexLock guard(shard.Lock);
            if (stop)
                shard.Stopped = true;
            if (jobs.empty())
                jobs.swap(shard.Incoming);
            else
                for (auto& job : shard.Incoming)
                    if (!job->IsEnded())
                        jobs.push_back(std::move(job));
            shard.Incoming.clear();
        }
    }

    void Loop() {
        while (!Stopping.load(std::memory_order_acquire)) {
            if (Wakeup.TimedWait(static_cast<uint32_t>(Period)) ||
                Stopping.load(std::memory_order_acquire))
                break;
            // Two phases: the waits collected at the previous tick are due now, those
            // registered since then at the next one.
            Due.swap(Waiting);
            Waiting.clear();
            Collect(Waiting, false);
            for (const auto& job : Due)
                if (ActionHandler* handler = job->Take())
                    CompleteOnMetronomeThread(*handler, Common::Success);
            Due.clear();
        }
        Jobs incoming;
        Collect(incoming, true);
        for (Jobs* jobs : {&Due, &Waiting, &incoming})
            for (const auto& job : *jobs)
                if (ActionHandler* handler = job->Take())
                    CompleteOnMetronomeThread(*handler, CanceledError::Get());
        Due.clear();
        Waiting.clear();
    }

    const int32_t Period;
    std::atomic<bool> Stopping{false};
    std::unique_ptr<Common::Thread> Thread;
    ::Event Wakeup;
    Shard Shards[ShardCount];
    // Touched only by the metronome's thread.
    Jobs Due, Waiting;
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
        // Every fork's tick asks for its metronome: once made, it is found without the lock.
        for (const Published& slot : Slots)
            if (slot.Period.load(std::memory_order_acquire) == periodMilliseconds &&
                periodMilliseconds != 0)
                return slot.Made.load(std::memory_order_acquire);
        MutexLock guard(Lock);
        auto& metronome = Metronomes[periodMilliseconds];
        if (!metronome) {
            metronome = std::make_shared<TwoPhaseMetronome>(periodMilliseconds);
            for (Published& slot : Slots)
                if (slot.Period.load(std::memory_order_relaxed) == 0) {
                    slot.Made.store(metronome.get(), std::memory_order_release);
                    slot.Period.store(periodMilliseconds, std::memory_order_release);
                    break;
                }
        }
        return metronome.get();
    }

private:
    // The first metronomes made, published for the lock-free lookup; period 0 marks a free slot.
    // They live as long as the provider, like every metronome it made.
    struct Published {
        std::atomic<int32_t> Period{0};
        std::atomic<TwoPhaseMetronome*> Made{nullptr};
    };

    ::Mutex Lock;
    std::map<int32_t, std::shared_ptr<TwoPhaseMetronome>> Metronomes;
    Published Slots[4];
};

}  // namespace

std::unique_ptr<MetronomeProvider> CreateTwoPhaseMetronomeProvider() {
    return std::make_unique<TwoPhaseMetronomeProvider>();
}

}  // namespace Detail
}  // namespace Async
