#pragma once
// Async::MetronomeListener waits once for the next tick of a metronome and calls its own OnTick
// when the tick arrives (on the metronome's thread). Stop may come from another thread; it
// cancels a pending wait and returns only after the wait has ended, so OnTick never runs after
// Stop has returned. A listener is started at most once; stop it before destroying it.
// Concurrent Stop calls on one listener are not supported.
#include "async/job.h"
#include "async/job_control.h"
#include "async/metronome.h"

#include <atomic>
#include <cstdint>

namespace Async {

class MetronomeListener : public ActionHandler {
public:
    MetronomeListener() = default;
    ~MetronomeListener() override = default;

    // Begins waiting for the metronome's next tick; false (after an assertion report) when the
    // listener is not idle.
    bool Start(Metronome& metronome);
    // Ends a pending wait and returns after it has ended.
    void Stop();
    // The metronome wait's result; OnTick runs only for a tick that arrived.
    void Completed(const Common::Error& result) override;

protected:
    virtual void OnTick() = 0;

private:
    // Idle, working, finished, stopping (Stop cancels the wait), or the address of the event a
    // waiting Stop sleeps on. Each listener's own word, changed by compare-and-swap: listeners
    // of different threads share nothing, and a Stop of a listener that never started or has
    // finished is one load.
    enum : uintptr_t { StateIdle = 0, StateWorking = 1, StateFinished = 2, StateStopping = 3 };

    JobControl Control;
    std::atomic<uintptr_t> State{StateIdle};
};

}  // namespace Async
