#pragma once
// Metronomes deliver periodic ticks to whoever must be woken after a while, but surely not at
// once. A two-phase metronome completes every wait at the second tick after its registration,
// so a wait lasts at least one full period and at most about two. The provider hands out one
// metronome per period, made on first request, each with one thread of its own; it owns them
// and destroying it stops every metronome (pending waits complete with 0xF90002) and joins its
// thread. WaitTick, a wait's Cancel and GetMetronome may be called from any thread.
#include "async/job.h"
#include "common/non_copyable.h"

#include <cstdint>
#include <memory>

namespace Async {

class Metronome : public Common::NonCopyable {
public:
    virtual ~Metronome() = default;
    // The handler is completed with Common::Success at a later tick, or with 0xF90002 when the
    // wait is cancelled or the metronome stops first.
    virtual std::shared_ptr<Job> WaitTick(ActionHandler& handler) = 0;
};

class MetronomeProvider : public Common::NonCopyable {
public:
    virtual ~MetronomeProvider() = default;
    // The metronome of the period, owned by the provider and valid until it is destroyed.
    virtual Metronome* GetMetronome(int32_t periodMilliseconds) = 0;
};

namespace Detail {
// A provider of two-phase metronomes.
std::unique_ptr<MetronomeProvider> CreateTwoPhaseMetronomeProvider();
}  // namespace Detail

}  // namespace Async
