/*
 * Checks how a storage provider turns writes into store transactions, published messages and
 * gauges, using a real SQLite store. Storages are created with a commit handler that counts the
 * messages it is given after a commit, so a test can tell a committed write from a failed one. The
 * gauges live in a holder shared with the provider and are looked up by an id computed from
 * dispatcher, core, action and kind. The numbers given to the provider must therefore be the ones
 * used for the lookup.
 */
#include "dml/dispatch/core_storage_provider.h"

#include "dml/server/gateway/data_gateway_fixture.h"
#include "dml/store/operation_objects.h"

#include <gtest/gtest.h>

namespace {

using namespace ServerTest;

struct PublishedCounter final : Dml::CommitHandler {
    // Adds up over all commits of the storage, so the tests compare running totals.
    int Published = 0;
    std::shared_ptr<Async::Job> PreCommit(Async::SyncObjectReader<Dml::Message>&,
                                          Dml::ObjectStoreTransaction&,
                                          Async::ActionHandler& handler) override {
        // Reports success at once, so this handler never holds up a commit.
        return Async::ReportCompletion(Common::Success, handler);
    }
    std::shared_ptr<Async::Job> PostCommit(Async::SyncObjectReader<Dml::Message>& messages,
                                           Async::ActionHandler& handler) override {
        struct Counter : Async::ObjectConsumer<Dml::Message> {
            // A local struct has no access to the handler's members, so it counts through this
            // pointer, which must be set before Read is called.
            int* N;
            bool Consume(const Dml::Message&) override { ++*N; return false; }
        } counter;
        counter.N = &Published;
        messages.Read(counter);
        return Async::ReportCompletion(Common::Success, handler);
    }
};

// The rows follow 200000000 + dispatcher * 1000000 + core * 10000 + action * 100 + kind. For 1, 2,
// 5, 1 that is 201020501. For dispatcher 4294 the sum 4494000000 exceeds 32 bits and loses
// 4294967296, leaving 199032704.
TEST(CoreStorageProviderTest, GaugeIds) {
    const struct {
        uint32_t Dispatcher, Core, Action, Kind;
        uint64_t Id;
    } cases[] = {
        {0, 0, 0, 0, 200000000},
        {1, 2, 5, 1, 201020501},
        {3, 99, 2, 5, 203990205},
        {4294, 0, 0, 0, 199032704},  // 32-bit arithmetic wraps before widening
    };
    for (const auto& c : cases)
        EXPECT_EQ(Dml::StorageGaugeId(c.Dispatcher, c.Core, c.Action, c.Kind),
                  c.Id);
}

TEST(CoreStorageProviderTest, WritesCommitPublishAndCount) {
    GatewayFixture fixture(StoreKind::SqliteV2);
    auto gauges = std::make_shared<Core::Counters::GaugesHolder>("dml_perf", "test");
    // Dispatcher 3 and core 7 return in the gauge lookup below.
    Dml::CoreStorageProvider provider(*fixture.Store, PorTest::Factory(), {3, 7, gauges});
    PublishedCounter handler;
    auto storage = provider.CreateStorage(handler);

    // One result per call, so an earlier success cannot hide a later failure.
    SyncResult registered, unregistered, missing;
    EXPECT_FALSE(storage->RegisterUnit(ObjectUnit(1, 2), registered));
    EXPECT_EQ(registered.Result.GetCode(), 0u);
    EXPECT_EQ(handler.Published, 1);
    EXPECT_FALSE(storage->UnregisterUnit(Por::ConstUnit(Por::Unit(KeyOf(1))), unregistered));
    EXPECT_EQ(unregistered.Result.GetCode(), 0u);
    EXPECT_EQ(handler.Published, 2);
    // A failing write publishes nothing.
    storage->UnregisterUnit(Por::ConstUnit(Por::Unit(KeyOf(1))), missing);
    // Key 1 was already deleted by the previous call, so there is nothing left to unregister.
    EXPECT_NE(missing.Result.GetCode(), 0u);
    EXPECT_EQ(handler.Published, 2);

    // A stored gauge comes back as the same object; an absent id gives a fresh one each time.
    auto stored = [&](uint32_t action, uint32_t kind) {
        // Action 0 with kind 1, for example, gives 203070001.
        const uint64_t id = Dml::StorageGaugeId(3, 7, action, kind);
        return gauges->GetMetric(id) == gauges->GetMetric(id);
    };
    // The first element is spelled std::pair to fix the element type, which the plain braces after
    // it cannot do.
    for (auto [action, kind] : {std::pair{0u, 0u}, {0u, 1u}, {0u, 2u}, {0u, 5u}, {2u, 1u}, {2u, 2u}})
        EXPECT_TRUE(stored(action, kind)) << action << "/" << kind;
    EXPECT_FALSE(stored(0, 3));  // no operation object was written
    EXPECT_FALSE(stored(2, 0));  // deletions have no processing time
}

// Each operation gets an id of its own, so two operations made for the same key collide only on
// the object they create.
std::shared_ptr<const Por::View::Unit> CreateOperation(uint32_t key) {
    Dml::Operation::CreateObject operation(PorTest::Factory());
    Dml::Operation::AssignNewID(operation);
    Dml::Operation::SetUnitField(operation, Dml::Operation::Field::Object,
                                 SharedUnit(ObjectUnit(key).CopyUnit()));
    return operation.CopyBranch();
}

struct Found final : Dml::ObjectConsumer {
    int N = 0;
    void OnObject(Por::Unit&) override { ++N; }
};

// An operation object is one transaction: when its second operation fails, nothing is stored.
TEST(CoreStorageProviderTest, OperationObjectIsOneTransaction) {
    GatewayFixture fixture(StoreKind::SqliteV2);
    auto gauges = std::make_shared<Core::Counters::GaugesHolder>("dml_perf", "test");
    Dml::CoreStorageProvider provider(*fixture.Store, PorTest::Factory(), {0, 1, gauges});
    PublishedCounter handler;
    auto storage = provider.CreateStorage(handler);
    Dml::Operation::BatchOperation batch(PorTest::Factory());
    Dml::Operation::AssignNewID(batch);
    // The second operation repeats key 1 and fails. Key 1 then shows that the first operation was
    // undone, and key 2 that nothing after the failure was kept.
    batch.SetOperations({CreateOperation(1), CreateOperation(1), CreateOperation(2)});
    SyncResult result;
    storage->RegisterUnit(Por::Unit(batch.CopyBranch()), result);
    EXPECT_NE(result.Result.GetCode(), 0u);
    EXPECT_EQ(handler.Published, 0);
    // Reads from the store directly, not through the provider under test.
    std::unique_ptr<Dml::ObjectStoreTransaction> reading;
    ASSERT_EQ(fixture.Store->BeginTransaction(reading).GetCode(), 0u);
    for (uint32_t key : {1u, 2u}) {
        Found found;
        // Reading an absent key succeeds without calling the consumer, so only the count reveals
        // that the object is missing.
        ASSERT_EQ(reading->ReadObject(Por::ConstUnit(Por::Unit(KeyOf(key))), found).GetCode(), 0u);
        EXPECT_EQ(found.N, 0) << key;
    }
    reading->Rollback();
    // The batch gauge is stored even though the batch failed: two lookups return the same object.
    const uint64_t batches = Dml::StorageGaugeId(0, 1, Dml::StorageCreate, Dml::BatchCount);
    EXPECT_EQ(gauges->GetMetric(batches), gauges->GetMetric(batches));
}

}  // namespace
