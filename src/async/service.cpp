#include "async/service.h"

#include <atomic>

namespace Async {

namespace {
std::atomic<Service*> g_testService{nullptr};
}  // namespace

Service* Detail::SetServiceForTesting(Service* service) {
    return g_testService.exchange(service, std::memory_order_acq_rel);
}

// No thread pool service is built into the program yet; unless a test installed one, every user
// takes its fallback path.
Service* GetService() { return g_testService.load(std::memory_order_acquire); }

}  // namespace Async
