#pragma once
// Async::JobControl runs one action at a time for an owner and tells the owner's handler exactly
// once per run, whatever the order in which the action's Perform returning or throwing, its
// completion and a cancellation arrive from different threads. It is a lock-free state machine
// over one state word: every change is one table test and one compare-and-swap, and a run
// allocates nothing. Perform runs in the owner's thread, Completed in whatever thread the action
// completes in, Cancel in any thread. The control is reusable: the client's Completed is called
// after the control is idle again and may start the next run at once.
//
// Lifetime: once the control has called its client it touches nothing of itself, so the client
// may destroy the control (and the object holding it) inside its own Completed; barriers, the
// detach controller, forks and action records rely on this. Otherwise the owner destroys the
// control only while no run is in progress. A job that nobody else holds keeps itself alive
// until its completion in one of these ways: the performer holds the job it was given; the job
// holds a SelfReference (below) from its start, released as the first act of its completion;
// an owning entry of a container (a barrier's handler list, the records driver's sets) is
// removed in the completion; or a lifetime guard of the owner is held while its loop runs
// (step control, gateway).
#include "async/job.h"
#include "async/operation_description.h"
#include "common/error.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

namespace Async {

// A job's reference to itself, kept from its start until its one completion. Release hands the
// reference to the completing code as its first act: the job then lives until that local goes,
// after the job's client has been called.
template <typename T>
class SelfReference {
public:
    void Keep(std::shared_ptr<T> self) { Held = std::move(self); }
    [[nodiscard]] std::shared_ptr<T> Release() { return std::move(Held); }

private:
    std::shared_ptr<T> Held;
};

class JobControl : public ActionHandler {
public:
    // The numeric values are fixed; a control may be destroyed only in STATE_BEGIN or
    // STATE_CANCEL_SCHEDULED_WAIT_ALL.
    enum : uint64_t {
        STATE_BEGIN = 0,                              // idle, or Perform running, no completion
        STATE_WAIT_COMPLETION = 1,                    // Perform returned, completion pending
        STATE_COMPLETED_WAIT_PERFORM = 2,             // completed before Perform returned
        STATE_CANCEL_SCHEDULED_WAIT_ALL = 3,          // cancel asked while idle or in Perform
        STATE_CANCELED_WAIT_COMPLETION = 4,           // job told to cancel; completion pending
        STATE_CANCEL_SCHEDULED_COMPLETED = 5,         // completed, cancel asked, in Perform
        STATE_CANCELING_AFTER_PERFORM = 6,            // returning Perform calls the job's Cancel
        STATE_COMPLETED_CANCELING_AFTER_PERFORM = 7,  // ... and the completion arrived meanwhile
        STATE_CANCELING = 8,                          // Cancel calls the job's Cancel
        STATE_COMPLETED_CANCELING = 9,                // ... and the completion arrived meanwhile
        STATE_FINISHING = 10,                         // the result is being handed over
    };

    JobControl();
    ~JobControl() override;

    // Starts one run of the action with this control as its handler. The outcome reaches the
    // client through Completed. A describer (may be null) names the run: a failure that arrives
    // before Perform has returned is wrapped in 0xF90004 with its description. A Common::Error
    // thrown by the action becomes the run's result (0xF90006); other exceptions pass out.
    void Perform(Action& action, ActionHandler* client, DescriptiveEntity* describer = nullptr);
    // The action's completion.
    void Completed(const Common::Error& result) override;
    // Cancels the current run or, when idle, the next one before its action starts.
    void Cancel();

    uint64_t State() const { return StateWord.load(std::memory_order_acquire); }
    // Drawn at construction from a counter of job controls (first value 1); unique, and rising
    // within each thread.
    uint64_t GetInstanceNumber() const { return InstanceNumber; }

    // Words a Common::Error thrown out of the action's Perform ("Perform") or out of the client's
    // Completed ("Finalize run"); the errors answer "TraceLevel" with 1.
    class PerformExceptionDescription : public OperationDescription {
    public:
        Common::Error DescribeException(const Common::Error& caught) const override;
        Common::Error DescribeStdException(const std::exception& caught) const override;
        Common::Error DescribeUnknownException() const override;
    };
    class FinishExceptionDescription : public OperationDescription {
    public:
        Common::Error DescribeException(const Common::Error& caught) const override;
        Common::Error DescribeStdException(const std::exception& caught) const override;
        Common::Error DescribeUnknownException() const override;
    };

    // Bit (to * 11 + from) of the 128-bit set is set for each allowed transition.
    struct TransitionTable {
        unsigned __int128 Bits;
        bool Allows(uint64_t from, uint64_t to) const {
            return (Bits >> (to * 11 + from)) & 1;
        }
    };

private:
    bool Move(uint64_t from, uint64_t to);
    // Stores the result for later delivery, then tries the transition that publishes it.
    bool KeepAndMove(const Common::Error& kept, uint64_t from, uint64_t to);
    bool PreventiveCancel();
    void PerformReturned();
    void PerformFailed(const Common::Error& failure);
    // Ends the run: hands the result to the client after the control is idle again. Touches no
    // member after the client has been called, so the client may destroy the control.
    void FinishRun(const Common::Error& result);
    static void SafeFinishRun(ActionHandler* client, const Common::Error& result);
    // The result kept for later delivery: a failure wrapped with the describer's description.
    Common::Error MakeKeptResult(const Common::Error& result) const;

    std::atomic<uint64_t> StateWord{STATE_BEGIN};
    const TransitionTable* Table;
    const uint64_t InstanceNumber;
    ActionHandler* Client = nullptr;
    DescriptiveEntity* Describer = nullptr;
    // The result kept for the thread that finishes the run; empty (holding no record) whenever
    // none is kept, so that making, running and destroying a control touch no error record
    // shared with other threads.
    Common::Error Result;
    std::shared_ptr<Job> CurrentJob;
};

}  // namespace Async
