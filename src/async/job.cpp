#include "async/job.h"

#include <atomic>

namespace Async {
namespace {
// Constant-initialised, so jobs made by other files' static initialisers are numbered too. Each
// thread takes its serials in blocks, so that threads making jobs at once do not fight over the
// counter's cache line; serials stay unique and rise within a thread, and the first is 1.
constexpr uint64_t SerialBlock = 64;
struct alignas(64) SerialCounter {
    std::atomic<uint64_t> Value{0};
};
SerialCounter g_serialCounter;
}  // namespace

uint64_t Detail::NextSerial() {
    thread_local uint64_t next = 0;
    thread_local uint64_t end = 0;
    if (next == end) {
        next = g_serialCounter.Value.fetch_add(SerialBlock, std::memory_order_relaxed) + 1;
        end = next + SerialBlock;
    }
    return next++;
}

WorkDescription BaseJob::Describe() const {
    return WorkDescription(COMMON_LINE_TAG, Common::LocalizeMessage(u"ASYNC: Unidentified job."));
}

std::shared_ptr<Job> ReportCompletion(const Common::Error& result, ActionHandler& handler) {
    {
        const Common::Error copy(result);
        handler.Completed(copy);
    }
    return {};
}

std::shared_ptr<Job> ReportSuccess(ActionHandler& handler) {
    return ReportCompletion(Common::Success, handler);
}

}  // namespace Async
