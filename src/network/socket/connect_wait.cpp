/*
 * Bounds the time and the number of connections a connect may use, through a budget kept per
 * thread and a watch on the descriptor being waited on. A ConnectBudget installs the thread's
 * budget and restores the previous one when destroyed, so it must be destroyed on the thread that
 * created it, nested ones in reverse order. TakeConnection charges each connection before it is
 * made, and NameSpent wraps a later failure once the budget is spent. ConnectWaitWatch applies the
 * earlier of the step bound and the budget's deadline, shutting down the held descriptor when that
 * passes.
 */
#include "network/socket/connect_wait.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace Network {

namespace {
constexpr std::chrono::milliseconds DefaultStepBound(120000);
constexpr std::chrono::milliseconds DefaultCallBound(180000);
constexpr size_t DefaultConnectionLimit = 6;
// Zero or less selects the default in the getters below.
std::atomic<int64_t> BoundOverride{0};
std::atomic<int64_t> CallBoundOverride{0};
std::atomic<size_t> LimitOverride{0};

using Clock = std::chrono::steady_clock;

}  // namespace

// The calling thread's budget while a ConnectBudget lives on it.
struct ConnectBudget::State {
    bool Active = false;
    Clock::time_point Deadline;
    std::chrono::milliseconds Bound{0};
    size_t Connections = 0;
    size_t Limit = 0;
    // Once set it stays set, so every later check in this budget fails even with time left.
    bool OverLimit = false;
    Common::String Peer;
};

namespace {

using ThreadBudget = ConnectBudget::State;
thread_local ThreadBudget t_budget;

Common::String BudgetNumber(uint64_t value) { return Common::FromUtf8(std::to_string(value)); }

Common::Error BudgetSpentError() {
    const ThreadBudget& budget = t_budget;
    const Common::String peer = budget.Peer.empty() ? u"the computer" : budget.Peer;
    // Rounds up to whole seconds and shows at least 1: a bound of 1500 ms reads as 2 s, 200 ms as
    // 1 s.
    const Common::String text =
        budget.OverLimit
            ? u"The connect to " + peer + u" needed more than " + BudgetNumber(budget.Limit) +
                  u" connections."
            : u"The connect to " + peer + u" did not complete within " +
                  BudgetNumber(uint64_t(std::max<int64_t>(
                      1, (budget.Bound.count() + 999) / 1000))) +
                  u" s.";
    return Common::Error(ErrorConnectBudgetSpent, text, COMMON_LINE_TAG);
}

bool BudgetSpent() {
    const ThreadBudget& budget = t_budget;
    return budget.Active && (budget.OverLimit || Clock::now() >= budget.Deadline);
}

}  // namespace

std::chrono::milliseconds GetConnectWaitBound() {
    const int64_t bound = BoundOverride.load();
    return bound > 0 ? std::chrono::milliseconds(bound) : DefaultStepBound;
}

std::chrono::milliseconds GetCallConnectBound() {
    const int64_t bound = CallBoundOverride.load();
    return bound > 0 ? std::chrono::milliseconds(bound) : DefaultCallBound;
}

size_t GetCallConnectionLimit() {
    const size_t limit = LimitOverride.load();
    return limit > 0 ? limit : DefaultConnectionLimit;
}

namespace Detail {
void SetConnectWaitBound(std::chrono::milliseconds bound) { BoundOverride.store(bound.count()); }
void SetCallConnectBound(std::chrono::milliseconds bound) {
    CallBoundOverride.store(bound.count());
}
void SetCallConnectionLimit(size_t limit) { LimitOverride.store(limit); }
}  // namespace Detail

ConnectBudget::ConnectBudget(Scope scope) {
    ThreadBudget& budget = t_budget;
    if (budget.Active) {
        if (scope == Join)
            return;
        // A copy of the outer budget, put back by the destructor; connections counted in the
        // nested budget are not added to it.
        Outer = new ThreadBudget(budget);
    }
    Started = true;
    budget = ThreadBudget();
    budget.Active = true;
    budget.Bound = GetCallConnectBound();
    budget.Deadline = Clock::now() + budget.Bound;
    budget.Limit = GetCallConnectionLimit();
    // With 50 s left outside and a default of 180 s, a Call scope gets the 50 s, but still a
    // connection count of its own starting at zero.
    if (Outer && scope == Call && Outer->Deadline < budget.Deadline) {
        // The outer connect's deadline, named as it is.
        budget.Deadline = Outer->Deadline;
        budget.Bound = Outer->Bound;
    }
}

ConnectBudget::~ConnectBudget() {
    if (!Started)
        return;
    t_budget = Outer ? *Outer : ThreadBudget();
    delete Outer;
}

Common::Error ConnectBudget::TakeConnection(const Common::String& peer) {
    ThreadBudget& budget = t_budget;
    if (!budget.Active)
        return Common::Error();
    // Stored before the checks so that a refusal names this peer.
    budget.Peer = peer;
    // With a limit of 6, the seventh request is refused.
    if (budget.Connections >= budget.Limit)
        budget.OverLimit = true;
    if (BudgetSpent())
        return BudgetSpentError();
    ++budget.Connections;
    return Common::Error();
}

Common::Error ConnectBudget::NameSpent(const Common::Error& cause) {
    if (cause.IsSuccess() || !BudgetSpent())
        return cause;
    // Named already by a step inside this connect.
    for (Common::Error link = cause; !link.IsSuccess(); link = link.GetSubError())
        if (link.GetCode() == ErrorConnectBudgetSpent)
            return cause;
    Common::Error named = BudgetSpentError();
    named.SetSubError(cause);
    return named;
}

Clock::time_point ConnectBudget::Deadline() {
    const ThreadBudget& budget = t_budget;
    // Without a budget the deadline is the latest time point, so the step bound decides in Arm.
    return budget.Active ? budget.Deadline : Clock::time_point::max();
}

bool ConnectWaitWatch::Watch(int descriptor) {
    // Holding first and checking second pairs with Fire, which sets the flag before shutting down:
    // a descriptor held too late for Fire's shutdown is caught by the check here.
    const bool held = Wait.Hold(descriptor);
    // A watch that already expired leaves the new descriptor no wait either.
    if (held && Expired())
        Wait.ShutDownHeld();
    return held;
}

void ConnectWaitWatch::Fire() {
    {
        std::lock_guard<std::mutex> held(Lock);
        HasExpired = true;
    }
    Wait.ShutDownHeld();
}

void ConnectWaitWatch::Arm() {
    const Clock::time_point deadline =
        std::min(Clock::now() + GetConnectWaitBound(), ConnectBudget::Deadline());
    Wait.Start(deadline, [this](Clock::time_point) {
        Fire();
        return Clock::time_point::max();
    });
}

bool ConnectWaitWatch::Disarm() {
    // Stops first and then reads the flag, so an expiry that came before the stop is still
    // reported as false.
    Wait.Stop();
    return !Expired();
}

bool ConnectWaitWatch::Expired() const {
    std::lock_guard<std::mutex> held(Lock);
    return HasExpired;
}

}  // namespace Network
