#include "async/job.h"

#include <atomic>

namespace Async {
namespace {
// Constant-initialised, so jobs made by other files' static initialisers are numbered too.
std::atomic<uint64_t> g_serialCounter{0};
}  // namespace

uint64_t Detail::NextSerial() { return g_serialCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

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
