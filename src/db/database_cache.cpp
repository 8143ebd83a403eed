#include "db/database_cache.h"

#include "common/trace.h"

#include <atomic>
#include <utility>
#include <vector>

namespace Data {
namespace {

constexpr uint32_t DefaultTrimPeriod = 1800000;  // 30 minutes
constexpr size_t KeptIdle = 16;           // idle lists this short are never trimmed
std::atomic<uint32_t> g_trimPeriodForTests{0};

uint32_t TrimPeriod() {
    const uint32_t period = g_trimPeriodForTests.load();
    return period != 0 ? period : DefaultTrimPeriod;
}

}  // namespace

class DatabaseCache::ConnectionProxy final : public DelegatingConnection {
public:
    ConnectionProxy(std::shared_ptr<Connection> pooled, DatabaseCache& cache)
        : DelegatingConnection(*pooled), Pooled(std::move(pooled)), Cache(cache) {}

    ~ConnectionProxy() override {
        if (Closed)
            return;  // its handle is gone; the next user would get "already closed"
        if (InTransaction) {
            // Handing out an open transaction would make the next user's work part of it.
            const Common::Error rolledBack = Pooled->Rollback();
            if (!rolledBack.IsSuccess()) {
                Common::TraceError(4, rolledBack);
                return;
            }
        }
        Cache.GiveBack(std::move(Pooled));
    }

    Common::Error BeginTransaction() override {
        Common::Error result = DelegatingConnection::BeginTransaction();
        if (result.IsSuccess())
            InTransaction = true;
        return result;
    }
    Common::Error Commit() override {
        Common::Error result = DelegatingConnection::Commit();
        InTransaction = InTransaction && !result.IsSuccess();
        return result;
    }
    Common::Error Rollback() override {
        Common::Error result = DelegatingConnection::Rollback();
        InTransaction = InTransaction && !result.IsSuccess();
        return result;
    }
    void Close() override {
        Closed = true;
        DelegatingConnection::Close();
    }

private:
    std::shared_ptr<Connection> Pooled;
    DatabaseCache& Cache;
    bool InTransaction = false;
    bool Closed = false;
};

DatabaseCache::DatabaseCache(Database& inner) : DelegatingDatabase(inner), Period(TrimPeriod()) {
    // Started only now that every member the trim touches exists. No timer is made or stopped
    // under Guard: a firing timer holds its own lock while its callback takes Guard.
    auto timer = std::make_unique<Common::Timeout>(&TrimCallback, this, Period, true);
    std::unique_ptr<Common::Timeout> late;
    {
        MutexLock locked(Guard);
        // A timer that fired before it was stored has already put its successor in place.
        if (Timer)
            late = std::move(timer);
        else
            Timer = std::move(timer);
    }
}

DatabaseCache::~DatabaseCache() {
    std::unique_ptr<Common::Timeout> timer;
    {
        MutexLock locked(Guard);
        Stopping = true;
        timer = std::move(Timer);
    }
    // Stops the timer and waits for its callback when that is running; a trim that already put
    // a new timer in place is waited for through the count.
    timer.reset();
    {
        std::unique_lock<std::mutex> locked(TrimGuard);
        TrimDone.wait(locked, [this] { return RunningTrims == 0; });
    }
    std::deque<std::shared_ptr<Connection>> idle;
    {
        MutexLock locked(Guard);
        idle.swap(Idle);
    }
}

std::unique_ptr<Connection> DatabaseCache::Connect() {
    std::shared_ptr<Connection> pooled;
    {
        MutexLock locked(Guard);
        if (!Idle.empty()) {
            pooled = std::move(Idle.back());
            Idle.pop_back();
        }
    }
    if (!pooled)
        pooled = std::shared_ptr<Connection>(GetInner().Connect());
    return std::make_unique<ConnectionProxy>(std::move(pooled), *this);
}

void DatabaseCache::GiveBack(std::shared_ptr<Connection> connection) {
    MutexLock locked(Guard);
    Idle.push_back(std::move(connection));
}

int DatabaseCache::TrimCallback(void* context) {
    auto* cache = static_cast<DatabaseCache*>(context);
    {
        std::lock_guard<std::mutex> locked(cache->TrimGuard);
        ++cache->RunningTrims;
    }
    auto replacement = std::make_unique<Common::Timeout>(&TrimCallback, cache, cache->Period, true);
    std::unique_ptr<Common::Timeout> fired;
    {
        MutexLock locked(cache->Guard);
        // A stopping cache has taken its timer out and is not restarted.
        if (!cache->Stopping) {
            fired = std::move(cache->Timer);
            cache->Timer = std::move(replacement);
        }
    }
    replacement.reset();  // not taken: stopped here, outside Guard
    cache->Trim();
    {
        // Notified under the lock, so the waiting destructor cannot free the condition before
        // this thread is done with it.
        std::lock_guard<std::mutex> locked(cache->TrimGuard);
        --cache->RunningTrims;
        cache->TrimDone.notify_all();
    }
    // fired (this callback's own timer) goes now, on its own thread, which it allows.
    return 0;
}

void DatabaseCache::Trim() {
    std::vector<std::shared_ptr<Connection>> surplus;
    {
        MutexLock locked(Guard);
        const size_t idle = Idle.size();
        if (idle > KeptIdle) {
            const size_t keep = idle / 2;
            while (Idle.size() > keep) {
                surplus.push_back(std::move(Idle.back()));
                Idle.pop_back();
            }
        }
    }
    // Closing happens outside the lock: Connect and returning connections go on meanwhile.
    surplus.clear();
}

void Detail::SetCacheTrimPeriod(uint32_t milliseconds) { g_trimPeriodForTests.store(milliseconds); }

struct CacheTestAccess {
    static void Trim(DatabaseCache& cache) { cache.Trim(); }
    static size_t IdleCount(DatabaseCache& cache) {
        MutexLock locked(cache.Guard);
        return cache.Idle.size();
    }
};

void Detail::TrimCacheNow(DatabaseCache& cache) { CacheTestAccess::Trim(cache); }
size_t Detail::GetIdleConnectionCount(DatabaseCache& cache) {
    return CacheTestAccess::IdleCount(cache);
}

}  // namespace Data
