#include "async/gateway.h"

#include "async/delegating_handler.h"
#include "async/error.h"
#include "async/service.h"
#include "async/synchronization_fork.h"
#include "async/tail_recursion.h"
#include "common/assertion.h"
#include "common/mutex.h"

#include <atomic>
#include <deque>

namespace Async {
namespace Detail {

namespace {

void Report(const char* text, uint32_t line) { Common::ReportAssertion(text, __FILE__, line); }
}  // namespace

// The shared state of a gateway. Every request and every flag holds a reference, so it lives on
// after the Gateway object while anything still refers to it. One iteration of its loop grants
// the head of the queue.
class GatewayLogic final : public TailRecursionController,
                           public std::enable_shared_from_this<GatewayLogic> {
public:
    enum : int32_t { STATE_OPEN = 0, STATE_EXCLUSIVE = 1, STATE_SHARED = 2 };
    enum : int32_t { PASSAGE_EXCLUSIVE = 1, PASSAGE_SHARED = 2 };

    class CaptureRequest;
    class FlagLogic;
    class DetachSatisfyProcess;

    std::shared_ptr<Job> RequestPassage(int32_t kind, Gateway::FlagHolder& holder,
                                        ActionHandler& handler);
    void HoldExclusive(Gateway::FlagHolder& holder);
    // Gives one passage back (state only).
    void ReturnPassage();
    // Runs the loop while the head of the queue can be granted.
    void ProcessQueue();
    // Forked work: one iteration on a pool thread.
    void ProcessDetached() { Iterate(); }

protected:
    std::shared_ptr<void> GetLifetimeGuard() override { return shared_from_this(); }
    void Iterate() override;

private:
    // Under Lock.
    bool HeadAdmissible() const;
    bool IsHeadAdmissible() {
        MutexLock guard(Lock);
        return HeadAdmissible();
    }

    ::Mutex Lock;
    int32_t State = STATE_OPEN;
    int64_t SharedCount = 0;
    std::deque<std::shared_ptr<CaptureRequest>> Queue;
    // Exclusive requests in Queue (cancelled ones included): a new shared request waits while
    // there is any.
    size_t QueuedExclusive = 0;
};

class GatewayLogic::FlagLogic final : public Gateway::Flag {
public:
    FlagLogic(std::shared_ptr<GatewayLogic> logic, std::shared_ptr<std::atomic<bool>> inSatisfy)
        : Logic(std::move(logic)), InSatisfy(std::move(inSatisfy)) {}
    ~FlagLogic() override { Release(); }

    void Release() override {
        if (!Held)
            return;
        // Cleared first, and nothing of the flag is touched afterwards: granting the next
        // requests may run handlers that destroy this flag.
        Held = false;
        const std::shared_ptr<std::atomic<bool>> inSatisfy = InSatisfy;
        const std::shared_ptr<GatewayLogic> logic = Logic;
        logic->ReturnPassage();
        // A flag released inside the handler that received it leaves the next grant to the
        // granting iteration, which loops instead of nesting.
        if (!(inSatisfy && inSatisfy->load()))
            logic->ProcessQueue();
    }

private:
    const std::shared_ptr<GatewayLogic> Logic;
    bool Held = true;
    // Set while the flag was granted inside the gateway's own iteration and its handler runs.
    const std::shared_ptr<std::atomic<bool>> InSatisfy;
};

class GatewayLogic::CaptureRequest final : public BaseJob {
public:
    CaptureRequest(int32_t kind, Gateway::FlagHolder& holder, ActionHandler& handler,
                   std::shared_ptr<GatewayLogic> logic)
        : Kind(kind), Lock(holder), Handler(handler), PendingHandler(&Handler),
          Logic(std::move(logic)) {}

    ~CaptureRequest() override {
        if (!(Acquired.load() || Cancelled.load()))
            Report("(Acquired || Cancelled) && \"Premature async gateway job destruction.\"",
                   __LINE__);
    }

    WorkDescription Describe() const override {
        return WorkDescription(COMMON_LINE_TAG,
                               Common::LocalizeMessage(
                                   Kind == PASSAGE_EXCLUSIVE
                                       ? u"ASYNC: Gateway get exclusive passage job."
                                       : u"ASYNC: Gateway get shared passage job."));
    }

    // A cancelled request keeps its place in the queue; when its turn comes it is granted and
    // given back at once.
    void Cancel() override {
        Cancelled.store(true);
        const Common::Error canceled = CanceledError::Make(COMMON_LINE_TAG);
        if (ActionHandler* handler = PendingHandler.exchange(nullptr))
            handler->Completed(canceled);
    }

    static void Satisfy(const std::shared_ptr<CaptureRequest>& me,
                        std::shared_ptr<std::atomic<bool>> inSatisfy) {
        if (!(me.use_count() >= 1 || me->Cancelled.load()))
            Report("(me.use_count() >= 1 || Cancelled) && "
                   "\"Premature async gateway job destruction.\"",
                   __LINE__);
        if (me->Acquired.exchange(true))
            Report("!Acquired && \"Gateway logic broken.\"", __LINE__);
        if (ActionHandler* handler = me->PendingHandler.exchange(nullptr)) {
            // The flag is in the holder before the client learns of the grant.
            me->Lock = std::make_unique<FlagLogic>(me->Logic, std::move(inSatisfy));
            handler->Completed(Common::Success);
            return;
        }
        me->Logic->ReturnPassage();
        me->Logic->ProcessQueue();
    }

    const int32_t Kind;

private:
    Gateway::FlagHolder& Lock;
    EnvironmentPreservingHandler Handler;
    std::atomic<ActionHandler*> PendingHandler;
    const std::shared_ptr<GatewayLogic> Logic;
    std::atomic<bool> Acquired{false};
    std::atomic<bool> Cancelled{false};
};

// While a granted handler runs inside the iteration: if it blocks its thread while the next
// request could already be granted, the queue is served on a pool thread.
class GatewayLogic::DetachSatisfyProcess final : public SynchronizationFork {
public:
    explicit DetachSatisfyProcess(GatewayLogic& logic) : Logic(&logic) {}
    ~DetachSatisfyProcess() override { StopTick(); }

protected:
    bool IsForkNeeded() override { return Logic->IsHeadAdmissible(); }
    std::unique_ptr<Work> CreateForkWork() override {
        GatewayLogic* logic = Logic;
        auto run = [logic] { logic->ProcessDetached(); };
        return std::make_unique<SilentWorkAdaptor<decltype(run), std::shared_ptr<GatewayLogic>>>(
            run, logic->shared_from_this());
    }

private:
    GatewayLogic* const Logic;
};

bool GatewayLogic::HeadAdmissible() const {
    if (Queue.empty())
        return false;
    if (Queue.front()->Kind == PASSAGE_EXCLUSIVE)
        return State == STATE_OPEN;
    return State != STATE_EXCLUSIVE;
}

std::shared_ptr<Job> GatewayLogic::RequestPassage(int32_t kind, Gateway::FlagHolder& holder,
                                                  ActionHandler& handler) {
    std::shared_ptr<GatewayLogic> self = shared_from_this();
    auto request = std::make_shared<CaptureRequest>(kind, holder, handler, std::move(self));
    if (holder)
        Report("!Lock.get() && \"Gateway flag is already acquired.\"", __LINE__);
    bool granted = false;
    {
        MutexLock guard(Lock);
        if (kind == PASSAGE_EXCLUSIVE) {
            if (State == STATE_OPEN && Queue.empty()) {
                State = STATE_EXCLUSIVE;
                granted = true;
            }
        } else if (State != STATE_EXCLUSIVE && QueuedExclusive == 0) {
            State = STATE_SHARED;
            ++SharedCount;
            granted = true;
        }
        if (!granted) {
            Queue.push_back(request);
            if (kind == PASSAGE_EXCLUSIVE)
                ++QueuedExclusive;
        }
    }
    if (granted)
        CaptureRequest::Satisfy(request, nullptr);
    return request;
}

void GatewayLogic::HoldExclusive(Gateway::FlagHolder& holder) {
    {
        MutexLock guard(Lock);
        State = STATE_EXCLUSIVE;
    }
    holder = std::make_unique<FlagLogic>(shared_from_this(), nullptr);
}

void GatewayLogic::ReturnPassage() {
    MutexLock guard(Lock);
    if (State == STATE_OPEN) {
        Report("State != STATE_OPEN", __LINE__);
        return;
    }
    if (State == STATE_EXCLUSIVE) {
        State = STATE_OPEN;
        return;
    }
    if (SharedCount <= 0) {
        Report("State == STATE_EXCLUSIVE || SharedCount > 0", __LINE__);
        return;
    }
    if (--SharedCount == 0)
        State = STATE_OPEN;
}

void GatewayLogic::ProcessQueue() {
    while (IsHeadAdmissible())
        if (!Proceed())
            return;
}

void GatewayLogic::Iterate() {
    std::shared_ptr<CaptureRequest> request;
    {
        MutexLock guard(Lock);
        if (HeadAdmissible()) {
            request = std::move(Queue.front());
            Queue.pop_front();
            if (request->Kind == PASSAGE_EXCLUSIVE) {
                --QueuedExclusive;
                State = STATE_EXCLUSIVE;
            } else {
                State = STATE_SHARED;
                ++SharedCount;
            }
        }
    }
    if (request) {
        const DetachSatisfyProcess detach(*this);
        auto inSatisfy = std::make_shared<std::atomic<bool>>(true);
        CaptureRequest::Satisfy(request, inSatisfy);
        inSatisfy->store(false, std::memory_order_seq_cst);
    }
    request.reset();
    ProcessQueue();
}

}  // namespace Detail

Gateway::Gateway() : Logic(std::make_shared<Detail::GatewayLogic>()) {}

Gateway::Gateway(FlagHolder& holder) : Logic(std::make_shared<Detail::GatewayLogic>()) {
    Logic->HoldExclusive(holder);
}

Gateway::~Gateway() = default;

std::shared_ptr<Job> Gateway::GetExclusivePassage(FlagHolder& holder, ActionHandler& handler) {
    return Logic->RequestPassage(Detail::GatewayLogic::PASSAGE_EXCLUSIVE, holder, handler);
}

std::shared_ptr<Job> Gateway::GetSharedPassage(FlagHolder& holder, ActionHandler& handler) {
    return Logic->RequestPassage(Detail::GatewayLogic::PASSAGE_SHARED, holder, handler);
}

}  // namespace Async
