/*
 * Lists each accepted run before its action starts and drops it after its client has heard the
 * result, so that a shutdown can wait for the last one. A run goes from Perform through the
 * record's job control to ExecutionRecord::Completed, which reports and then calls Unregister.
 * Shutdown moves the list into a job with a counter, and from then on Unregister lowers that
 * counter instead of erasing nodes. The mutex guards the list and ShutdownOwner, which marks the
 * registry as stopping once set.
 */
#include "async/job_registry.h"

#include "async/action_adaptor.h"
#include "async/error.h"
#include "async/operation_description.h"
#include "async/waiting_handler.h"
#include "common/assertion.h"
#include "common/event.h"
#include "common/format.h"
#include "common/mutex.h"
#include "common/string.h"
#include "common/trace.h"

#include <vector>

namespace Async {
namespace Detail {

void JobRegistryBase::ExecutionRecord::Completed(const Common::Error& result) {
    const Common::Error copy = result;
    JobRegistryBase* registry = Registry;
    const bool refused = Refused;
    const bool registered = Registered;
    const RecordList::iterator position = Position;
    // The shutdown job (if any) is fixed before the client hears the result, so a shutdown that
    // starts meanwhile still counts this record.
    try {
        ReportToClient(copy);
    } catch (const Common::Error&) {
        // A Common::Error from the client is traced and goes no further, because the record must
        // still leave the registry; otherwise a shutdown's pending count would never reach zero.
        const DebugTraceTextDescription description(
            ErrorCode::CompletionException, ErrorText::CompletionException,
            ErrorText::CompletionStdException, ErrorText::CompletionUnknownException,
            COMMON_LINE_TAG);
        Common::TraceError(4, DescribeCurrentException(description));
    }
    if (!refused && registered)
        registry->Unregister(position);
}

// Pending takes its size from the member Records, not from the moved-out parameter, which depends
// on Records being declared before Pending.
JobRegistryBase::ShutdownJob::ShutdownJob(RecordList records, ActionHandler& handler, bool hard)
    : Records(std::move(records)), Handler(&handler), Pending(Records.size()), Hard(hard) {}

WorkDescription JobRegistryBase::ShutdownJob::Describe() const {
    return WorkDescription(COMMON_LINE_TAG,
                           Common::LocalizeMessage(Hard ? u"ASYNC: Job registry hard shutdown job."
                                                        : u"ASYNC: Job registry soft shutdown job."));
}

JobRegistryBase::~JobRegistryBase() {
    MutexLock guard(Lock);
    // A shutdown that found no runs starts with Pending at 0 and so counts as drained at once.
    const bool drained = ShutdownOwner && ShutdownOwner->Pending.load() == 0;
    COMMON_ASSERT(drained || !"~JobRegistryBase without Shutdown");
    guard.Unlock();
    ShutdownOwner.reset();
    Records.clear();
}

std::shared_ptr<Job> JobRegistryBase::Perform(Action& action,
                                              const std::shared_ptr<ExecutionRecord>& record) {
    MutexLock guard(Lock);
    if (ShutdownOwner) {
        guard.Unlock();
        // The record was never listed and its Position is unset, so Completed must not call
        // Unregister for it.
        record->Refused = true;
        Common::Error refusal = JobFailedError::Make(Owner->Describe());
        refusal.SetSubError(Common::Error(ErrorCode::RegistryStopping,
                                          Common::LocalizeMessage(ErrorText::RegistryStopping),
                                          COMMON_LINE_TAG));
        record->Completed(refusal);
        return record;
    }
    // Listing comes before the start because the action may complete inside Control.Perform, and
    // Completed then needs Position. A hard shutdown that slips in after the unlock finds the
    // control idle and cancels the coming run before its action starts.
    Records.push_back(Node{record.get(), record});
    record->Position = std::prev(Records.end());
    record->Registered = true;
    guard.Unlock();
    record->Control.Perform(action, record.get(), Owner);
    return record;
}

void JobRegistryBase::Unregister(RecordList::iterator position) {
    // Declared outside the locked block so that a record whose last reference was its node is
    // destroyed only after the mutex is free.
    std::shared_ptr<ExecutionRecord> keep;
    std::shared_ptr<ShutdownJob> shutdown;
    {
        MutexLock guard(Lock);
        keep = position->Owner;
        if (!ShutdownOwner) {
            Records.erase(position);
            return;
        }
        // With three runs taken, fetch_sub below returns 3, 2 and 1, and the caller that gets 1
        // tells the handler. The local reference keeps the job alive through that call even if the
        // registry is destroyed in it.
        shutdown = ShutdownOwner;
    }
    // The node now lies in the shutdown job's list, which keeps it until the job is destroyed.
    if (shutdown->Pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
        shutdown->Handler->Completed(Common::Success);
}

std::shared_ptr<Job> JobRegistryBase::Shutdown(ActionHandler& handler, bool hard) {
    MutexLock guard(Lock);
    if (ShutdownOwner) {
        guard.Unlock();
        handler.Completed(Common::MakeTraceLevelError(
            ErrorCode::InvalidResult, Common::LocalizeMessage(ErrorText::AlreadyCanceling), 1,
            COMMON_LINE_TAG));
        return {};
    }
    // Moving a std::list keeps iterators to its nodes valid, so each record's Position still works
    // in the job's list.
    auto shutdown = std::make_shared<ShutdownJob>(std::move(Records), handler, hard);
    Records.clear();
    ShutdownOwner = shutdown;
    // Owners of the taken records, so cancelling them needs neither the lock nor the registry:
    // the last completion may let the registry's owner destroy it while this loop still runs.
    std::vector<std::shared_ptr<ExecutionRecord>> taken;
    taken.reserve(shutdown->Records.size());
    for (const Node& node : shutdown->Records)
        taken.push_back(node.Owner);
    guard.Unlock();
    // Tests taken, not Pending: runs that ended since the unlock may have brought Pending to 0,
    // and Unregister has then already told the handler.
    if (taken.empty()) {
        handler.Completed(Common::Success);
        return shutdown;
    }
    if (hard) {
        for (const auto& record : taken)
            record->Cancel();
    }
    return shutdown;
}

namespace {

// The waiting state of a bounded wait, on the heap so a completion after the limit finds it.
struct BoundedWait : ActionHandler {
    void Completed(const Common::Error& result) override {
        // Stored before Done is set, because the waiter reads Result as soon as it wakes.
        Result = result;
        Done.Set();
    }
    JobControl Control;
    ::Event Done{true, false};
    Common::Error Result;
};

}  // namespace

// The limit covers only the wait after Control.Perform has returned, so an action that blocks in
// its own Perform delays the caller beyond millisec. On false, result is left untouched.
bool PerformAndWait(Action& action, uint32_t millisec, Common::Error& result) {
    if (millisec == 0xFFFFFFFFu) {
        JobControl control;
        WaitingHandler waiter(1);
        control.Perform(action, &waiter);
        result = waiter.Wait(nullptr);
        return true;
    }
    auto* wait = new BoundedWait();
    wait->Control.Perform(action, wait);
    if (!wait->Done.TimedWait(millisec))
        return false;  // the late completion still finds its state; it is given up on purpose
    result = wait->Result;
    delete wait;
    return true;
}

}  // namespace Detail

// Declaration order matters: Description reads the member Name, and Registry keeps a pointer to
// Description.
JobPool::JobPool(Common::LineTag location, std::string name, ActionHandler* defaultHandler)
    : Name(std::move(name)),
      Description(WorkDescription(location, Common::FromUtf8(Name))),
      Registry(Description),
      DefaultHandler(defaultHandler) {}

std::shared_ptr<Job> JobPool::Execute(Action& action, std::shared_ptr<ActionHandler> client) {
    return Registry.Perform(action, std::move(client), *this);
}

void JobPool::OnCompleted(const Common::Error& result, std::shared_ptr<ActionHandler>& client) {
    if (client) {
        client->Completed(result);
        return;
    }
    if (DefaultHandler) {
        DefaultHandler->Completed(result);
        return;
    }
    if (!result.IsSuccess() && !IsInterruption(result)) {
        Common::Error unhandled(ErrorCode::Unhandled, Common::LocalizeMessage(ErrorText::Unhandled),
                                COMMON_LINE_TAG);
        unhandled.SetSubError(result);
        Common::TraceError(3, unhandled);
    }
}

// Must not be called without a limit from the completion of one of the pool's own runs: that run
// is counted off only after its client returns, so the wait would never end.
bool JobPool::HardShutdown(uint32_t millisec) {
    auto shutdown = [this](ActionHandler& handler) { return Registry.Shutdown(handler, true); };
    ActionRefAdaptor<decltype(shutdown)> action(shutdown);
    Common::Error result;
    if (!Detail::PerformAndWait(action, millisec, result))
        return false;
    if (!result.IsSuccess() && !IsInterruption(result)) {
        Common::Error failed = Common::MakeTraceLevelError(
            ErrorCode::ShutdownFailed,
            Common::FormatPlaceholders(Common::LocalizeMessage(ErrorText::ShutdownFailed),
                                       {Common::FromUtf8(Name)}),
            1, COMMON_LINE_TAG);
        failed.SetSubError(result);
        Common::TraceError(1, failed);
    }
    return true;
}

}  // namespace Async
