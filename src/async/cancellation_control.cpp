/*
 * Settles the race between starting work and cancelling it with a single atomic state. TryPerform
 * and Cancel each read the state, try to move it through Move, and call a virtual operation only
 * if their own move succeeded.
 */
#include "async/cancellation_control.h"

#include "common/assertion.h"

namespace Async {
namespace {
// Sets bits 3, 6 and 7, which add up to 8 + 64 + 128 = 0xC8. Moving from 1 to 2 tests bit 2 * 3 +
// 1 = 7.
constexpr uint8_t g_transitions = (1u << (1 * 3 + 0)) | (1u << (2 * 3 + 0)) | (1u << (2 * 3 + 1));
static_assert(g_transitions == 0xC8);
}  // namespace

CancellationControl::CancellationControl() : Table(&g_transitions) {}

bool CancellationControl::Move(uint64_t from, uint64_t to) {
    if (!((*Table >> (to * 3 + from)) & 1))
        return false;
    return State.compare_exchange_strong(from, to, std::memory_order_acq_rel,
                                         std::memory_order_acquire);
}

void CancellationControl::TryPerform() {
    for (;;) {
        const uint64_t state = State.load(std::memory_order_acquire);
        if (state == STATE_CANCELED)
            return;
        if (state == STATE_RUNNING) {
            Common::ReportAssertion("!\"Client logic broken: multiple TryPerform()\"", __FILE__,
                                    __LINE__);
            return;
        }
        // Losing to Cancel leads to another pass, which reads STATE_CANCELED and returns.
        if (Move(state, STATE_RUNNING)) {
            Run();
            return;
        }
    }
}

void CancellationControl::Cancel() {
    for (;;) {
        const uint64_t state = State.load(std::memory_order_acquire);
        if (state == STATE_CANCELED)
            return;
        if (Move(state, STATE_CANCELED)) {
            // Move takes its arguments by value, so state still holds the value from before the
            // cancellation.
            if (state == STATE_NOT_STARTED)
                CancelBeforeRun();
            else
                CancelWhileRunning();
            return;
        }
    }
}

}  // namespace Async
