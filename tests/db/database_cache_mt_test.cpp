#include "db/database_cache.h"
#include "db/sqlite/sqlite_database.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Connections whose destruction waits at a gate once the gate is armed, so a trim can be held
// in the middle of closing what it took out.
struct Gate {
    std::mutex Guard;
    std::condition_variable Changed;
    bool Armed = false;
    bool Open = false;
    int Waiting = 0;
};

class GatedConnection : public Data::DelegatingConnection {
public:
    GatedConnection(std::unique_ptr<Data::Connection> owned, Gate& gate)
        : DelegatingConnection(std::move(owned)), Shared(gate) {}
    ~GatedConnection() override {
        std::unique_lock<std::mutex> locked(Shared.Guard);
        if (!Shared.Armed)
            return;
        ++Shared.Waiting;
        Shared.Changed.notify_all();
        Shared.Changed.wait(locked, [this] { return Shared.Open; });
    }
    Gate& Shared;
};

class GatingDecorator : public Data::ConnectionDecorator {
public:
    explicit GatingDecorator(Gate& gate) : Shared(gate) {}
    std::unique_ptr<Data::Connection> Decorate(
        std::unique_ptr<Data::Connection> connection) override {
        return std::make_unique<GatedConnection>(std::move(connection), Shared);
    }
    Gate& Shared;
};

TEST(DatabaseCacheConcurrency, DestroyingTheCacheDuringATrimWaitsForIt) {
    TestSupport::TempDir dir;
    Gate gate;
    GatingDecorator decorator(gate);
    Data::DecoratingDatabase inner(
        std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(dir.File("trim.db")), true),
        decorator);

    Data::Detail::SetCacheTrimPeriod(20);
    auto cache = std::make_unique<Data::DatabaseCache>(inner);
    Data::Detail::SetCacheTrimPeriod(0);
    {
        std::vector<std::unique_ptr<Data::Connection>> held;
        for (int i = 0; i < 17; ++i)
            held.push_back(cache->Connect());
        std::lock_guard<std::mutex> locked(gate.Guard);
        gate.Armed = true;
    }
    // 17 idle: the timer's trim takes 9 out and stops at closing the first of them.
    bool trimming;
    {
        std::unique_lock<std::mutex> locked(gate.Guard);
        trimming = gate.Changed.wait_for(locked, std::chrono::seconds(60),
                                         [&] { return gate.Waiting > 0; });
        if (!trimming) {
            gate.Open = true;  // so that the cache can still go
            gate.Changed.notify_all();
        }
    }
    ASSERT_TRUE(trimming) << "no trim began";
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        cache.reset();
        destroyed = true;
    });
    EXPECT_FALSE(destroyed.load());
    {
        std::lock_guard<std::mutex> locked(gate.Guard);
        EXPECT_FALSE(destroyed.load());  // still held by the trim
        gate.Open = true;
        gate.Changed.notify_all();
    }
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(gate.Waiting, 17);  // the trim's 9 and the 8 the destructor released
}

}  // namespace
