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

namespace {

// Sends each request on a thread of its own, so that a server that does not answer delays no
// other's request, and waits at most boundMs for all of them; a thread still waiting at the bound
// goes on alone (with the process's end at the latest). Owned requests are freed by their thread.
void SendCancelRequests(const std::vector<PGcancel*>& keys, bool owned, uint32_t boundMs) {
    const auto requests = std::make_shared<CancelRequests>();
    requests->Left = keys.size();
    for (PGcancel* key : keys)
        std::thread([key, owned, requests] {
            char failure[256];
            PQcancel(key, failure, sizeof failure);
            if (owned)
                PQfreeCancel(key);
            const std::lock_guard<std::mutex> hold(requests->Lock);
            if (--requests->Left == 0)
                requests->Done.notify_all();
        }).detach();
    std::unique_lock<std::mutex> wait(requests->Lock);
    requests->Done.wait_for(wait, std::chrono::milliseconds(boundMs),
                            [&] { return requests->Left == 0; });
}

}  // namespace

void CancelEveryStatement(uint32_t boundMs) {
    std::vector<PGcancel*> keys;
    {
        const std::lock_guard<std::mutex> hold(CancelKeysLock);
        if (StatementsEnding.exchange(true))
            return;
        keys = OpenCancelKeys;
    }
    // The keys are never freed from now on: a request still on its way at the process's end
    // uses its key until then.
    SendCancelRequests(keys, false, boundMs);
}

void CancelStatementOf(PGconn* handle, uint32_t boundMs) {
    // A request of its own: the link may close, and free its key, while the request is still
    // on its way to a server that does not answer.
    PGcancel* own = handle ? PQgetCancel(handle) : nullptr;
    if (own)
        SendCancelRequests({own}, true, boundMs);
}

void StopIfEnding() {
    if (!StatementsEnding.load())
        return;
    for (;;)
        ::pause();
}

}  // namespace CMSDB::PostgreSQL
