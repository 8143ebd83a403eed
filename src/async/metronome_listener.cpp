#include "async/metronome_listener.h"

#include "async/action_adaptor.h"
#include "common/assertion.h"
#include "common/event.h"

#include <atomic>

namespace Async {
namespace {

// The event a waiting Stop sleeps on. The completing thread may still be inside Set when the
// stopper wakes up, so whichever of the two lets go last deletes it.
class SharedEvent : public Common::NonCopyable {
public:
    void AddRef() { References.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (References.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    ::Event Signal{false, false};

private:
    std::atomic<int64_t> References{1};
};

}  // namespace

bool MetronomeListener::Start(Metronome& metronome) {
    uintptr_t expected = StateIdle;
    if (!State.compare_exchange_strong(expected, StateWorking, std::memory_order_acq_rel)) {
        Common::ReportAssertion("!\"Metronome logic broken.\"", __FILE__, __LINE__);
        return false;
    }
    auto wait = [&metronome](ActionHandler& handler) { return metronome.WaitTick(handler); };
    ActionRefAdaptor<decltype(wait)> action(wait);
    Control.Perform(action, this, nullptr);
    return true;
}

void MetronomeListener::Completed(const Common::Error& result) {
    if (result == Common::Success)
        OnTick();
    const uintptr_t old = State.exchange(StateFinished, std::memory_order_acq_rel);
    if (old == StateWorking || old == StateStopping)
        return;
    auto* event = reinterpret_cast<SharedEvent*>(old);
    event->AddRef();
    event->Signal.Set();
    event->Release();
}

void MetronomeListener::Stop() {
    uintptr_t state = State.load(std::memory_order_acquire);
    if (state == StateIdle || state == StateFinished)
        return;
    if (state != StateWorking) {
        Common::ReportAssertion("State == StateWorking", __FILE__, __LINE__);
        return;
    }
    if (!State.compare_exchange_strong(state, StateStopping, std::memory_order_acq_rel))
        return;  // the wait completed meanwhile (a concurrent Stop is not supported)
    // As a rule the cancelled wait completes inside Cancel, and Stop is done without an event.
    // Only a completion still under way on another thread (a tick running OnTick) is waited
    // for.
    Control.Cancel();
    if (State.load(std::memory_order_acquire) == StateFinished)
        return;
    auto* event = new SharedEvent();
    uintptr_t stopping = StateStopping;
    if (!State.compare_exchange_strong(stopping, reinterpret_cast<uintptr_t>(event),
                                       std::memory_order_acq_rel)) {
        event->Release();  // finished meanwhile; nobody else saw the event
        return;
    }
    event->Signal.Wait();
    event->Release();
}

}  // namespace Async
