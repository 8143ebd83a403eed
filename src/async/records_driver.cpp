#include "async/records_driver.h"

#include "async/action_adaptor.h"
#include "async/error.h"
#include "async/full_barrier.h"
#include "async/life_cycle_completion.h"
#include "common/assertion.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Async {
namespace ActionHive {

namespace {


// Performs a record's remove action; the job keeps the record alive until it is released.
struct ActionStopper {
    std::shared_ptr<Job> Stop(Action& action, const std::shared_ptr<ActionRecord>& record,
                              ActionHandler& handler) const {
        std::shared_ptr<Job> job = action.Perform(handler);
        if (!record)
            return job;
        return Detail::BindLifeCycle(job, record);
    }
};

}  // namespace

// Made for one Recycle call; checks that the record chose.
class RecordsDriver::RecordRecycler final : public RecyclePolicy {
public:
    RecordRecycler(RecordsDriver& driver, const void* key) : Driver(driver), Key(key) {}
    ~RecordRecycler() override {
        if (!Called)
            Common::ReportAssertion(
                "Called && \"ActionRecord didn't called RecylePolicy on Recycle.\"", __FILE__,
                __LINE__);
    }

    void Requeue() override { MoveActiveRecordTo(Driver.Pending); }

    // The record leaves once its run's end has been reported (RecordCompleted).
    void Release() override { MoveActiveRecordTo(Driver.State->Reporting); }

private:
    template <typename Records>
    void MoveActiveRecordTo(Records& target) {
        Called = true;
        MutexLock guard(Driver.State->Lock);
        auto found = Driver.Active.find(Key);
        if (found == Driver.Active.end())
            return;
        std::shared_ptr<ActionRecord> record = std::move(found->second);
        Driver.Active.erase(found);
        target.emplace(Key, std::move(record));
    }

    RecordsDriver& Driver;
    const void* const Key;
    bool Called = false;
};

// Completes when the driver's event is signalled, that is when a record has been registered.
class RecordsDriver::Waiting final : public Action {
public:
    explicit Waiting(std::shared_ptr<Async::Event> event) : Target(std::move(event)) {}
    std::shared_ptr<Job> Perform(ActionHandler& handler) override {
        return Target->Wait(handler);
    }

private:
    const std::shared_ptr<Async::Event> Target;
};

// Counts the reports in progress and completes the waiters once none is left. Shared with the
// reports and the waiting jobs, so it outlives the driver when they do.
class RecordsDriver::ReportTracker final : public std::enable_shared_from_this<ReportTracker> {
public:
    void Enter() {
        MutexLock guard(Lock);
        ++Count;
    }

    // The last act of a report: completing a waiter may end a stop and release the driver.
    void Leave() {
        std::vector<Waiter> done;
        {
            MutexLock guard(Lock);
            if (--Count == 0)
                done.swap(Waiters);
        }
        for (const Waiter& waiter : done)
            waiter.Handler->Completed(Common::Success);
    }

    // Completes the handler when no report is in progress (at once when none is).
    std::shared_ptr<Job> Wait(ActionHandler& handler) {
        uint64_t id;
        {
            MutexLock guard(Lock);
            if (Count == 0) {
                guard.Unlock();
                return ReportSuccess(handler);
            }
            id = ++LastId;
            Waiters.push_back(Waiter{id, &handler});
        }
        return std::make_shared<WaitJob>(shared_from_this(), id);
    }

private:
    struct Waiter {
        uint64_t Id;
        ActionHandler* Handler;
    };

    class WaitJob final : public BaseJob {
    public:
        WaitJob(std::shared_ptr<ReportTracker> tracker, uint64_t id)
            : Tracker(std::move(tracker)), Id(id) {}
        void Cancel() override { Tracker->CancelWait(Id); }

    private:
        const std::shared_ptr<ReportTracker> Tracker;
        const uint64_t Id;
    };

    void CancelWait(uint64_t id) {
        ActionHandler* handler = nullptr;
        {
            MutexLock guard(Lock);
            for (auto it = Waiters.begin(); it != Waiters.end(); ++it)
                if (it->Id == id) {
                    handler = it->Handler;
                    Waiters.erase(it);
                    break;
                }
        }
        if (handler)
            handler->Completed(CanceledError::Make(COMMON_LINE_TAG));
    }

    ::Mutex Lock;
    unsigned Count = 0;
    uint64_t LastId = 0;
    std::vector<Waiter> Waiters;
};

RecordsDriver::RecordsDriver(ObjectConsumer<Common::Error>& consumer)
    : Consumer(consumer), RegistrationEvent(std::make_shared<Async::Event>()),
      State(std::make_shared<SharedState>()), Reports(std::make_shared<ReportTracker>()) {}

RecordsDriver::~RecordsDriver() {
    {
        MutexLock guard(State->Lock);
        State->Closing = true;
    }
    // A waiting record's run waits on the event through the record's job control; it must end
    // before the record goes, or the event's destruction would complete a destroyed control.
    RegistrationEvent->Signal(CanceledError::Make(COMMON_LINE_TAG));
    RegistrationEvent.reset();
    Pending.clear();
    Active.clear();
    RecordMap reporting;
    {
        MutexLock guard(State->Lock);
        reporting.swap(State->Reporting);
    }
}

const void* RecordsDriver::Register(std::unique_ptr<ActionRecord> record) {
    const void* key = record->GetKey();
    std::shared_ptr<Async::Event> registration;
    {
        MutexLock guard(State->Lock);
        Pending.emplace(key, std::shared_ptr<ActionRecord>(std::move(record)));
        registration = RegistrationEvent;
    }
    // Signalled after the lock is released: the waiting record's run ends here and its report
    // reaches the consumer and the push's client, which may call the driver from any thread. A
    // push in between may leave the event set for a later waiting record, which then ends at
    // once and is reported like any other run.
    registration->Signal(Common::Success);
    return key;
}

void RecordsDriver::AddRunOnceAction(std::unique_ptr<Action> action) {
    Register(ActionRecordFactory().CreateRunOnce(std::move(action)));
}

void* RecordsDriver::AddCyclicAction(std::unique_ptr<Action> action) {
    return const_cast<void*>(Register(ActionRecordFactory().CreateCyclic(std::move(action))));
}

void RecordsDriver::RemoveCyclicAction(void* key) {
    std::shared_ptr<ActionRecord> dropped;
    std::shared_ptr<ActionRecord> running;
    {
        MutexLock guard(State->Lock);
        auto pending = Pending.find(key);
        if (pending != Pending.end()) {
            dropped = std::move(pending->second);
            Pending.erase(pending);
        } else {
            auto active = Active.find(key);
            if (active != Active.end())
                running = active->second;
        }
    }
    dropped.reset();
    if (!running)
        return;
    std::unique_ptr<Action> removeAction;
    if (running->Stop(removeAction))
        AddRunOnceAction(std::move(removeAction));
}

void RecordsDriver::Push() {
    RecordMap starting;
    {
        MutexLock guard(State->Lock);
        if (Pending.empty()) {
            std::shared_ptr<ActionRecord> waiting(
                ActionRecordFactory().CreateRunOnce(std::make_unique<Waiting>(RegistrationEvent)));
            const void* key = waiting->GetKey();
            Pending.emplace(key, std::move(waiting));
        }
        RegistrationEvent->Reset();
        for (const auto& [key, record] : Pending)
            Active.emplace(key, record);
        starting.swap(Pending);
    }
    for (const auto& [key, record] : starting)
        record->Perform(*this);
}

void RecordsDriver::RecordCompleted(ActionRecord& record, const Common::Error& result) {
    // Counted before the record can be requeued and started again: a stop waits for this report
    // to end even when it only sees the record's next run.
    const std::shared_ptr<ReportTracker> reports = Reports;
    const std::shared_ptr<SharedState> state = State;
    reports->Enter();
    const void* key = record.GetKey();
    {
        RecordRecycler recycler(*this, key);
        record.Recycle(recycler);
    }
    bool closing;
    {
        MutexLock guard(state->Lock);
        closing = state->Closing;
    }
    if (!closing)
        Consumer.Consume(result);
    // From here on only the shared state is touched: the driver may be gone.
    std::shared_ptr<ActionRecord> released;
    {
        MutexLock guard(state->Lock);
        auto found = state->Reporting.find(key);
        if (found != state->Reporting.end()) {
            released = std::move(found->second);
            state->Reporting.erase(found);
        }
    }
    // The record touches nothing of itself after this call.
    released.reset();
    // Nothing of the driver is touched from here on: a stop waiting for this report may end and
    // release the driver.
    reports->Leave();
}

std::shared_ptr<Job> RecordsDriver::StopAll(ActionHandler& handler) {
    RecordMap records;
    {
        MutexLock guard(State->Lock);
        records = Active;
        for (const RecordMap* set : {&Pending, &State->Reporting})
            for (const auto& [key, record] : *set)
                records.emplace(key, record);
    }
    auto tracer = std::make_shared<BarrierDebugTracer>();
    FullBarrier barrier(*tracer);
    const ActionStopper stopper;
    for (const auto& [key, record] : records) {
        std::unique_ptr<Action> removeAction;
        if (!record->Stop(removeAction))
            continue;
        const std::shared_ptr<ActionRecord>& kept = record;
        Action& remove = *removeAction;
        auto stop = [&stopper, &remove, &kept](ActionHandler& h) {
            return stopper.Stop(remove, kept, h);
        };
        ActionRefAdaptor<decltype(stop)> adaptor(stop);
        barrier.Perform(adaptor);
    }
    // Reports still in progress, also of runs that ended before their record was started again.
    const std::shared_ptr<ReportTracker> reports = Reports;
    auto drained = [&reports](ActionHandler& h) { return reports->Wait(h); };
    ActionRefAdaptor<decltype(drained)> drainedAdaptor(drained);
    barrier.Perform(drainedAdaptor);
    std::shared_ptr<Job> job = barrier.Wait(handler);
    return Detail::BindLifeCycle(job, tracer);
}

}  // namespace ActionHive
}  // namespace Async
