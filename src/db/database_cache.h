#pragma once
// Data::DatabaseCache keeps the connections its callers give back and hands them out again,
// newest first; every 30 minutes a trim on a thread of its own halves an idle list of more than
// 16. It refers to the inner database without owning it. Connect and the return of connections
// may run on any threads (the idle list and the timer are guarded by one recursive mutex); each
// handed-out connection is used by one thread at a time and must go before the cache does.
#include "common/mutex.h"
#include "common/timeout.h"
#include "db/delegating.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Data {

class DatabaseCache : public DelegatingDatabase {
public:
    explicit DatabaseCache(Database& inner);
    // Stops the timer, waits for a trim that is running, then releases the idle connections.
    ~DatabaseCache() override;

    // An idle connection when there is one, else a new one of the inner database; either way
    // wrapped in a proxy that gives it back when destroyed. A connection given back after Close
    // is dropped; one given back inside a transaction begun through the proxy is rolled back
    // first, and dropped when that fails.
    std::unique_ptr<Connection> Connect() override;

    class ConnectionProxy;

private:
    friend struct CacheTestAccess;
    static int TrimCallback(void* context);
    void Trim();
    void GiveBack(std::shared_ptr<Connection> connection);

    const uint32_t Period;  // of the trim timer, in milliseconds
    Mutex Guard;
    std::deque<std::shared_ptr<Connection>> Idle;  // the back is the most recently returned
    std::unique_ptr<Common::Timeout> Timer;        // empty once stopping
    bool Stopping = false;                         // set by the destructor; no more timers

    // Trims that have begun and not yet left the cache; the destructor waits for 0.
    std::mutex TrimGuard;
    std::condition_variable TrimDone;
    int RunningTrims = 0;
};

namespace Detail {
// Testing seams: the trim period of caches made afterwards (0: the normal 30 minutes), one trim
// run at once on the calling thread, and the number of idle connections.
void SetCacheTrimPeriod(uint32_t milliseconds);
void TrimCacheNow(DatabaseCache& cache);
size_t GetIdleConnectionCount(DatabaseCache& cache);
}  // namespace Detail

}  // namespace Data
