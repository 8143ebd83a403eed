#include "async/metronome_listener.h"

#include "async/action_adaptor.h"
#include "common/assertion.h"
#include "common/critical_section.h"
#include "common/event.h"

#include <atomic>

namespace Async {
namespace {

Common::CriticalSection g_listenerSection;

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
    {
        Common::CriticalSectionLock guard(g_listenerSection);
        if (State != StateIdle) {
            Common::ReportAssertion("!\"Metronome logic broken.\"", __FILE__, __LINE__);
            return false;
        }
        State = StateWorking;
    }
    auto wait = [&metronome](ActionHandler& handler) { return metronome.WaitTick(handler); };
    ActionRefAdaptor<decltype(wait)> action(wait);
    Control.Perform(action, this, nullptr);
    return true;
}

void MetronomeListener::Completed(const Common::Error& result) {
    if (result == Common::Success)
        OnTick();
    uintptr_t old;
    {
        Common::CriticalSectionLock guard(g_listenerSection);
        old = State;
        State = StateFinished;
    }
    if (old == StateWorking || old == StateStopping)
        return;
    auto* event = reinterpret_cast<SharedEvent*>(old);
    event->AddRef();
    event->Signal.Set();
    event->Release();
}

void MetronomeListener::Stop() {
    {
        Common::CriticalSectionLock guard(g_listenerSection);
        if (State == StateIdle || State == StateFinished)
            return;
        if (State != StateWorking) {
            Common::ReportAssertion("State == StateWorking", __FILE__, __LINE__);
            return;
        }
        State = StateStopping;
    }
    // As a rule the cancelled wait completes inside Cancel, and Stop is done without an event.
    // Only a completion still under way on another thread (a tick running OnTick) is waited
    // for.
    Control.Cancel();
    SharedEvent* event;
    {
        Common::CriticalSectionLock guard(g_listenerSection);
        if (State == StateFinished)
            return;
        event = new SharedEvent();
        State = reinterpret_cast<uintptr_t>(event);
    }
    event->Signal.Wait();
    event->Release();
}

}  // namespace Async
