#pragma once
// Async::FullBarrier runs any number of actions side by side and lets one handler wait until all
// of them have completed. It does not fail fast: every action runs to its end, every result is
// handed to a result accumulator as it arrives (in the completing thread), and the waiter
// receives the first failure, or 0xF90002 when the barrier job was cancelled before any failure,
// or success. Wait hands the current barrier job over; the next Perform starts a new one.
// Whoever holds the job that Wait answers keeps the running actions' handlers alive until the
// waiter has been completed. The FullBarrier object is used by one owner at a time; completions
// and cancels may come from any thread; the accumulator must accept concurrent calls.
#include "async/job.h"
#include "common/error.h"
#include "common/non_copyable.h"

#include <cstdint>
#include <memory>

namespace Async {

class ResultAccumulator : public Common::NonCopyable {
public:
    virtual ~ResultAccumulator() = default;
    // Called once per action, with its number (0 for the first action of a barrier job).
    virtual void Accumulate(uint32_t id, const Common::Error& result) = 0;
};

// Traces failures at the debug level.
class BarrierDebugTracer : public ResultAccumulator {
public:
    void Accumulate(uint32_t id, const Common::Error& result) override;
};

// Traces interruptions at the debug level and other failures at the error level.
class BarrierErrorTracer : public ResultAccumulator {
public:
    void Accumulate(uint32_t id, const Common::Error& result) override;
};

class FullBarrier : public Common::NonCopyable {
public:
    class BarrierJob;

    // The accumulator must outlive every barrier job of this barrier.
    explicit FullBarrier(ResultAccumulator& accumulator);
    // Releases the current barrier job without waiting.
    ~FullBarrier();

    // Adds the action to the current barrier job and starts it (it may complete inside this
    // call). The action must live until the call returns.
    void Perform(Action& action);
    // The form of an action's Perform: completes the handler when every action added so far
    // has completed (at once when none runs) and answers the barrier job; with nothing added
    // since the last Wait it completes with success and answers the empty job.
    std::shared_ptr<Job> Wait(ActionHandler& handler);

private:
    friend std::shared_ptr<Job> PeekBarrierJobForTesting(const FullBarrier& barrier);

    ResultAccumulator* Accumulator;
    std::shared_ptr<BarrierJob> CurrentJob;
};

// For tests: the job collecting actions now, without handing it over.
std::shared_ptr<Job> PeekBarrierJobForTesting(const FullBarrier& barrier);

}  // namespace Async
