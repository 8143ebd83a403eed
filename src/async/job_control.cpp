#include "async/job_control.h"
#include "async/trace_levels.h"

#include "async/error.h"
#include "common/assertion.h"
#include "common/format.h"
#include "common/trace.h"

#include <thread>
#include <utility>

namespace Async {
namespace {


constexpr JobControl::TransitionTable MakeTransitionTable() {
    constexpr uint64_t pairs[][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 10}, {1, 8}, {1, 10}, {2, 5},
                                     {2, 10}, {3, 4}, {3, 5}, {3, 6},  {3, 10}, {4, 3}, {4, 10},
                                     {5, 3}, {5, 10}, {6, 4}, {6, 7},  {7, 3},  {7, 10}, {8, 4},
                                     {8, 9}, {9, 3},  {9, 10}, {10, 0}, {10, 3}};
    unsigned __int128 bits = 0;
    for (const auto& pair : pairs)
        bits |= static_cast<unsigned __int128>(1) << (pair[1] * 11 + pair[0]);
    return JobControl::TransitionTable{bits};
}

constexpr JobControl::TransitionTable g_transitions = MakeTransitionTable();

// Every control takes a number: each thread takes them in blocks from a counter on a cache line
// of its own, so threads making controls at once do not fight over it. Numbers stay unique and
// rise within a thread; the first is 1.
constexpr uint64_t InstanceBlock = 64;
struct alignas(64) InstanceCounter {
    std::atomic<uint64_t> Value{0};
};
InstanceCounter g_instanceCounter;

uint64_t NextInstanceNumber() {
    thread_local uint64_t next = 0;
    thread_local uint64_t end = 0;
    if (next == end) {
        next = g_instanceCounter.Value.fetch_add(InstanceBlock, std::memory_order_relaxed) + 1;
        end = next + InstanceBlock;
    }
    return next++;
}

const JobControl::PerformExceptionDescription g_performDescription;
const JobControl::FinishExceptionDescription g_finishDescription;

// The result that ends a run whose completion answered a cancellation carries the canceled code
// somewhere in its chain; anything else leaves the cancellation pending for the next run.
bool IsCanceled(const Common::Error& result) { return ChainHasCode(result, ErrorCode::Canceled); }

// Waits for another thread to leave STATE_FINISHING; it does so before calling its client.
void Pause() { std::this_thread::yield(); }

void ReportLogic(const char* text) { Common::ReportAssertion(text, __FILE__, __LINE__); }

constexpr const char* SecondPerform = "!\"State logic broken. Second Perform() called.\"";
constexpr const char* SecondPerformMaybe = "!\"State logic broken. Second Perform() called?\"";
constexpr const char* SecondCompleted = "!\"State logic broken. Second Completed() called.\"";
constexpr const char* SecondCompletedMaybe = "!\"State logic broken. Second Completed() called?\"";
constexpr const char* SyncPointBroken = "syncPoint && \"State logic broken.\"";

Common::Error DescribeOperationException(const char16_t* operation, const Common::Error& cause,
                                         const Common::LineTag& location) {
    const Common::String text = Common::FormatPlaceholders(
        Common::String(Common::LocalizeMessage(ErrorText::OperationException)),
        Common::String(operation));
    Common::Error error =
        Common::MakeTraceLevelError(ErrorCode::OperationException, text, Detail::TraceLevelDebug, location);
    if (error.GetInfo() != Common::ErrorInfo::GetFallback())
        error.SetSubError(cause);
    return error;
}

Common::Error DescribeOperationStdException(const char16_t* operation, const std::exception& caught,
                                            const Common::LineTag& location) {
    const Common::String text = Common::FormatPlaceholders(
        Common::String(Common::LocalizeMessage(ErrorText::OperationStdException)),
        Common::String(operation), Common::FromUtf8(caught.what()));
    return Common::MakeTraceLevelError(ErrorCode::OperationStdException, text, Detail::TraceLevelDebug,
                                       location);
}

Common::Error DescribeOperationUnknownException(const char16_t* operation,
                                                const Common::LineTag& location) {
    const Common::String text = Common::FormatPlaceholders(
        Common::String(Common::LocalizeMessage(ErrorText::OperationUnknownException)),
        Common::String(operation));
    return Common::MakeTraceLevelError(ErrorCode::OperationUnknownException, text, Detail::TraceLevelDebug,
                                       location);
}

}  // namespace

Common::Error JobControl::PerformExceptionDescription::DescribeException(
    const Common::Error& caught) const {
    return DescribeOperationException(u"Perform", caught, COMMON_LINE_TAG);
}
Common::Error JobControl::PerformExceptionDescription::DescribeStdException(
    const std::exception& caught) const {
    return DescribeOperationStdException(u"Perform", caught, COMMON_LINE_TAG);
}
Common::Error JobControl::PerformExceptionDescription::DescribeUnknownException() const {
    return DescribeOperationUnknownException(u"Perform", COMMON_LINE_TAG);
}

Common::Error JobControl::FinishExceptionDescription::DescribeException(
    const Common::Error& caught) const {
    return DescribeOperationException(u"Finalize run", caught, COMMON_LINE_TAG);
}
Common::Error JobControl::FinishExceptionDescription::DescribeStdException(
    const std::exception& caught) const {
    return DescribeOperationStdException(u"Finalize run", caught, COMMON_LINE_TAG);
}
Common::Error JobControl::FinishExceptionDescription::DescribeUnknownException() const {
    return DescribeOperationUnknownException(u"Finalize run", COMMON_LINE_TAG);
}

JobControl::JobControl()
    : Table(&g_transitions),
      InstanceNumber(NextInstanceNumber()) {}

JobControl::~JobControl() {
    const uint64_t state = State();
    if (state != STATE_BEGIN && state != STATE_CANCEL_SCHEDULED_WAIT_ALL)
        ReportLogic(
            "(state == STATE_BEGIN || state == STATE_CANCEL_SCHEDULED_WAIT_ALL) && "
            "\"Premature JobControl destruction.\"");
}

bool JobControl::Move(uint64_t from, uint64_t to) {
    if (!Table->Allows(from, to))
        return false;
    return StateWord.compare_exchange_strong(from, to, std::memory_order_acq_rel,
                                             std::memory_order_acquire);
}

bool JobControl::KeepAndMove(const Common::Error& kept, uint64_t from, uint64_t to) {
    Result = kept;
    return Move(from, to);
}

Common::Error JobControl::MakeKeptResult(const Common::Error& result) const {
    if (result == Common::Success || !Describer)
        return result;
    try {
        Common::Error wrapped = JobFailedError::Make(Describer->Describe());
        wrapped.SetSubError(result);
        return wrapped;
    } catch (const Common::Error&) {
        return result;
    }
}

void JobControl::Perform(Action& action, ActionHandler* client, DescriptiveEntity* describer) {
    Client = client;
    Describer = describer;
    if (PreventiveCancel())
        return;

    Common::Error failure;
    try {
        std::shared_ptr<Job> job = action.Perform(*this);
        CurrentJob = std::move(job);
    } catch (const Common::Error&) {
        failure = DescribeCurrentException(g_performDescription);
        // A description that could not be built leaves the thrown error itself; either way the
        // run ends with a failure.
    }
    if (failure == Common::Success) {
        PerformReturned();
        return;
    }
    Common::TraceError(Detail::TraceLevelError, failure);
    PerformFailed(failure);
}

bool JobControl::PreventiveCancel() {
    if (State() != STATE_CANCEL_SCHEDULED_WAIT_ALL)
        return false;
    if (!Move(STATE_CANCEL_SCHEDULED_WAIT_ALL, STATE_FINISHING))
        ReportLogic(SecondPerform);
    FinishRun(CanceledError::Make(COMMON_LINE_TAG));
    return true;
}

// The column "Perform returns". Nothing here touches the control after a transition that lets
// another thread finish the run, since that thread's client may destroy it.
void JobControl::PerformReturned() {
    for (;;) {
        const uint64_t state = State();
        switch (state) {
        case STATE_BEGIN:
            if (Move(state, STATE_WAIT_COMPLETION))
                return;
            break;
        case STATE_COMPLETED_WAIT_PERFORM:
            if (Move(state, STATE_FINISHING)) {
                FinishRun(Result);
                return;
            }
            break;
        case STATE_CANCEL_SCHEDULED_WAIT_ALL:
            if (CurrentJob) {
                if (Move(state, STATE_CANCELING_AFTER_PERFORM)) {
                    // In 6 only this thread may move on (to 4, or from 7 to the end), so the job
                    // stays held while its Cancel runs.
                    CurrentJob->Cancel();
                    continue;
                }
            } else if (Move(state, STATE_CANCELED_WAIT_COMPLETION)) {
                return;
            }
            break;
        case STATE_CANCEL_SCHEDULED_COMPLETED:
            if (!Move(state, STATE_CANCEL_SCHEDULED_WAIT_ALL))
                ReportLogic(SyncPointBroken);
            FinishRun(Result);
            return;
        case STATE_CANCELING_AFTER_PERFORM:
            if (Move(state, STATE_CANCELED_WAIT_COMPLETION))
                return;
            break;
        case STATE_COMPLETED_CANCELING_AFTER_PERFORM: {
            const uint64_t to =
                IsCanceled(Result) ? STATE_FINISHING : STATE_CANCEL_SCHEDULED_WAIT_ALL;
            if (!Move(state, to))
                ReportLogic(SyncPointBroken);
            FinishRun(Result);
            return;
        }
        case STATE_FINISHING:
            Pause();
            break;
        default:  // 1, 4, 8, 9: a second Perform on a busy control
            ReportLogic(SecondPerform);
            return;
        }
    }
}

// The column "Perform fails": the failure of Perform wins over a completion already stored.
void JobControl::PerformFailed(const Common::Error& failure) {
    for (;;) {
        const uint64_t state = State();
        switch (state) {
        case STATE_BEGIN:
        case STATE_COMPLETED_WAIT_PERFORM:
        case STATE_CANCEL_SCHEDULED_WAIT_ALL:
            if (Move(state, STATE_FINISHING)) {
                FinishRun(failure);
                return;
            }
            break;
        case STATE_CANCEL_SCHEDULED_COMPLETED:
        case STATE_COMPLETED_CANCELING_AFTER_PERFORM:
            if (!Move(state, STATE_FINISHING))
                ReportLogic(SyncPointBroken);
            FinishRun(failure);
            return;
        case STATE_CANCELING_AFTER_PERFORM:
            ReportLogic(SecondPerformMaybe);
            return;
        case STATE_FINISHING:
            Pause();
            break;
        default:  // 1, 4, 8, 9
            ReportLogic(SecondPerform);
            return;
        }
    }
}

void JobControl::Completed(const Common::Error& result) {
    // The wrapped result is made at most once, and only where it is kept for later delivery.
    Common::Error kept;
    bool keptMade = false;
    auto keep = [&]() -> const Common::Error& {
        if (!keptMade) {
            kept = MakeKeptResult(result);
            keptMade = true;
        }
        return kept;
    };
    for (;;) {
        const uint64_t state = State();
        switch (state) {
        // Before Perform has returned or while the job's Cancel runs, the result is kept for
        // the thread that will finish the run; nobody else touches the stored result then.
        case STATE_BEGIN:
            if (KeepAndMove(keep(), state, STATE_COMPLETED_WAIT_PERFORM))
                return;
            break;
        case STATE_CANCEL_SCHEDULED_WAIT_ALL:
            if (KeepAndMove(keep(), state, STATE_CANCEL_SCHEDULED_COMPLETED))
                return;
            break;
        case STATE_CANCELING_AFTER_PERFORM:
            if (KeepAndMove(keep(), state, STATE_COMPLETED_CANCELING_AFTER_PERFORM))
                return;
            break;
        case STATE_CANCELING:
            if (KeepAndMove(keep(), state, STATE_COMPLETED_CANCELING))
                return;
            break;
        case STATE_WAIT_COMPLETION:
            if (Move(state, STATE_FINISHING)) {
                FinishRun(result);
                return;
            }
            break;
        case STATE_CANCELED_WAIT_COMPLETION: {
            const Common::Error& delivered = keep();
            const uint64_t to =
                IsCanceled(delivered) ? STATE_FINISHING : STATE_CANCEL_SCHEDULED_WAIT_ALL;
            if (!Move(state, to))
                ReportLogic(SyncPointBroken);
            FinishRun(delivered);
            return;
        }
        case STATE_COMPLETED_CANCELING:
            ReportLogic(SecondCompletedMaybe);
            return;
        case STATE_FINISHING:
            Pause();
            break;
        default:  // 2, 5, 7
            ReportLogic(SecondCompleted);
            return;
        }
    }
}

void JobControl::Cancel() {
    // Set once this call has moved the run to STATE_CANCELING: only that call may leave it (and
    // STATE_COMPLETED_CANCELING), so a second Cancel racing with it cannot release the job while
    // the first is still inside the job's Cancel.
    bool canceling = false;
    for (;;) {
        const uint64_t state = State();
        switch (state) {
        case STATE_BEGIN:
            if (Move(state, STATE_CANCEL_SCHEDULED_WAIT_ALL))
                return;
            break;
        case STATE_WAIT_COMPLETION:
            if (Move(state, STATE_CANCELING)) {
                canceling = true;
                if (CurrentJob)
                    CurrentJob->Cancel();
                continue;
            }
            break;
        case STATE_COMPLETED_WAIT_PERFORM:
            if (Move(state, STATE_CANCEL_SCHEDULED_COMPLETED))
                return;
            break;
        case STATE_CANCELING:
            if (!canceling)
                return;
            if (Move(state, STATE_CANCELED_WAIT_COMPLETION))
                return;
            break;
        case STATE_COMPLETED_CANCELING: {
            if (!canceling)
                return;
            const uint64_t to =
                IsCanceled(Result) ? STATE_FINISHING : STATE_CANCEL_SCHEDULED_WAIT_ALL;
            if (!Move(state, to))
                ReportLogic(SyncPointBroken);
            FinishRun(Result);
            return;
        }
        case STATE_FINISHING:
            if (Move(state, STATE_CANCEL_SCHEDULED_WAIT_ALL))
                return;
            break;
        default:  // 3 to 7: a cancellation is already under way or scheduled
            return;
        }
    }
}

void JobControl::FinishRun(const Common::Error& result) {
    // The result may be the stored one, which is reset below.
    const Common::Error delivered(result);
    ActionHandler* const client = Client;
    Client = nullptr;
    Result = Common::Error();
    // Released after the client has been called, so the client may start the next run while the
    // previous job still exists.
    const std::shared_ptr<Job> job = std::move(CurrentJob);
    uint64_t expected = STATE_FINISHING;
    if (!StateWord.compare_exchange_strong(expected, STATE_BEGIN, std::memory_order_acq_rel,
                                           std::memory_order_acquire) &&
        expected != STATE_CANCEL_SCHEDULED_WAIT_ALL)
        ReportLogic("State() == STATE_CANCEL_SCHEDULED_WAIT_ALL && \"State logic broken.\"");
    if (!client) {
        Common::TraceError(Detail::TraceLevelError,
                           Common::Error(ErrorCode::Unhandled,
                                         Common::LocalizeMessage(ErrorText::NullHandler),
                                         COMMON_LINE_TAG));
        return;
    }
    SafeFinishRun(client, delivered);
}

void JobControl::SafeFinishRun(ActionHandler* client, const Common::Error& result) {
    try {
        client->Completed(result);
    } catch (const Common::Error&) {
        Common::TraceError(Detail::TraceLevelError, DescribeCurrentException(g_finishDescription));
    }
}

}  // namespace Async
