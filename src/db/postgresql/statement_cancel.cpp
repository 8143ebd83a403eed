#include "db/postgresql/statement_cancel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace CMSDB::PostgreSQL {
namespace {

std::mutex CancelKeysLock;
// The cancel requests of the open links (under CancelKeysLock).
std::vector<PGcancel*> OpenCancelKeys;
// Set once by CancelEveryStatement. From then on the keys are never freed: the threads that send
// the requests may still use them when the process ends.
std::atomic<bool> StatementsEnding{false};

// The requests sent so far, for the thread that waits for them.
struct CancelRequests {
    std::mutex Lock;
    std::condition_variable Done;
    size_t Left = 0;
};

}  // namespace

CancelKey::CancelKey(PGconn* handle) : Cancel(handle ? PQgetCancel(handle) : nullptr) {
    if (!Cancel)
        return;
    const std::lock_guard<std::mutex> hold(CancelKeysLock);
    OpenCancelKeys.push_back(Cancel);
}

CancelKey::~CancelKey() {
    if (!Cancel)
        return;
    const std::lock_guard<std::mutex> hold(CancelKeysLock);
    if (StatementsEnding.load())
        return;
    OpenCancelKeys.erase(std::remove(OpenCancelKeys.begin(), OpenCancelKeys.end(), Cancel),
                         OpenCancelKeys.end());
    PQfreeCancel(Cancel);
}

void CancelEveryStatement(uint32_t boundMs) {
    std::vector<PGcancel*> keys;
    {
        const std::lock_guard<std::mutex> hold(CancelKeysLock);
        if (StatementsEnding.exchange(true))
            return;
        keys = OpenCancelKeys;
    }
    // One thread a link, so that a server that does not answer delays no other's request; a
    // thread still waiting at the bound ends with the process.
    const auto requests = std::make_shared<CancelRequests>();
    requests->Left = keys.size();
    for (PGcancel* key : keys)
        std::thread([key, requests] {
            char failure[256];
            PQcancel(key, failure, sizeof failure);
            const std::lock_guard<std::mutex> hold(requests->Lock);
            if (--requests->Left == 0)
                requests->Done.notify_all();
        }).detach();
    std::unique_lock<std::mutex> wait(requests->Lock);
    requests->Done.wait_for(wait, std::chrono::milliseconds(boundMs),
                            [&] { return requests->Left == 0; });
}

void StopIfEnding() {
    if (!StatementsEnding.load())
        return;
    for (;;)
        ::pause();
}

}  // namespace CMSDB::PostgreSQL
