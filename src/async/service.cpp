#include "async/service.h"

#include <atomic>

namespace Async {

namespace Detail {
// The process's thread pool service, built on first use (thread_pool_service.cpp).
Service* ProcessService();
}  // namespace Detail

namespace {
std::atomic<Service*> g_testService{nullptr};
std::atomic<bool> g_noService{false};
}  // namespace

bool Detail::SetNoServiceForTesting(bool noService) {
    return g_noService.exchange(noService, std::memory_order_acq_rel);
}

Service* Detail::SetServiceForTesting(Service* service) {
    return g_testService.exchange(service, std::memory_order_acq_rel);
}

// A service installed by a test stands in for the process's own while it is installed.
Service* GetService() {
    if (Service* installed = g_testService.load(std::memory_order_acquire))
        return installed;
    if (g_noService.load(std::memory_order_acquire))
        return nullptr;
    return Detail::ProcessService();
}

}  // namespace Async
