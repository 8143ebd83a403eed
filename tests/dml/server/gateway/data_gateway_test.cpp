/*
 * Checks through one gateway per test how writes, reports and subscriptions affect one another,
 * and runs the tests on two kinds of store. A test writes with Register, Update or Unregister and
 * reads back with a report or a subscription. The outcome of a call arrives in a ResultHandler,
 * whose Code() is empty until completion, so reading it straight after the call also checks that
 * nothing had to wait. Jobs returned by reports and subscriptions stay in locals, and later writes
 * must get through while those jobs are still held.
 */
#include "dml/server/gateway/data_gateway.h"

#include "dml/server/gateway/data_gateway_fixture.h"

#include "por/diff/diff_builder.h"

namespace DataGatewayTests {

using namespace ServerTest;
using Strings = std::vector<std::string>;

class DataGatewayTest : public StoreKindTest {};
INSTANTIATE_TEST_SUITE_P(Stores, DataGatewayTest,
                         ::testing::Values(StoreKind::InMemory, StoreKind::SqliteV2),
                         StoreKindName);

TEST_P(DataGatewayTest, AReportDeliversEveryObjectInStoreOrder) {
    GatewayFixture f(GetParam());
    // The numbers are in neither rising nor falling order, so a report that sorted them would not
    // pass for one that kept the order of writing.
    for (uint32_t n : {5u, 3u, 9u, 1u}) {
        ResultHandler written;
        f.Gateway->Register(ObjectUnit(n), written);
        ASSERT_EQ(written.Code(), 0u);
    }
    // What the store itself yields, in its order.
    Strings stored;
    {
        // The block ends this direct transaction before the report is asked for, so the two do not
        // overlap.
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        ASSERT_EQ(f.Store->BeginTransaction(transaction), Common::Success);
        const Dml::ReportSpecification specification(f.AllObjects());
        struct Collect final : Dml::ObjectConsumer {
            Strings* Out;
            void OnObject(Por::Unit& object) override { Out->push_back(DumpUnit(object.GetUnit())); }
        } collect;
        collect.Out = &stored;
        ASSERT_EQ(Dml::ReadBySpecification(*transaction, specification, collect), Common::Success);
    }
    // Without this check two empty lists would compare equal at the end.
    ASSERT_EQ(stored.size(), 4u);

    auto reader = std::make_shared<DumpingReportReader>();
    ResultHandler reported;
    auto job = f.Report(reader, reported);
    EXPECT_EQ(reported.Code(), 0u);
    EXPECT_EQ(reader->Received(), stored);
}

TEST_P(DataGatewayTest, AnEmptyReportSucceedsAndLetsGoOfThePassage) {
    GatewayFixture f(GetParam());
    auto reader = std::make_shared<DumpingReportReader>();
    ResultHandler reported;
    auto job = f.Report(reader, reported);
    EXPECT_EQ(reported.Code(), 0u);
    EXPECT_TRUE(reader->Received().empty());
    // The job of the finished report is still in scope, so this write shows that it need not be
    // destroyed before the next write can go through.
    ResultHandler written;
    f.Gateway->Register(ObjectUnit(1), written);
    EXPECT_EQ(written.Code(), 0u);
}

TEST_P(DataGatewayTest, AFailedWriteAndAFailedViewReleaseThePassageAtOnce) {
    GatewayFixture f(GetParam());
    ResultHandler missing;
    // Nothing has been registered, so there is no key 7 to remove. Which error comes is left open,
    // but it must have come by the time the call returns.
    f.Gateway->Unregister(Por::ConstUnit(SharedUnit(KeyOf(7))), missing);
    ASSERT_TRUE(missing.Code().has_value());
    EXPECT_NE(*missing.Code(), 0u);

    // Stays on to the end of the test, so the write below has to succeed with it set.
    f.Control.FailReads = true;
    auto reader = std::make_shared<DumpingReportReader>();
    ResultHandler reported;
    auto job = f.Report(reader, reported);  // held: the view lives on in it
    ASSERT_TRUE(reported.Code().has_value());
    EXPECT_NE(*reported.Code(), 0u);

    ResultHandler written;
    f.Gateway->Register(ObjectUnit(1), written);
    EXPECT_EQ(written.Code(), 0u) << "the write did not wait for the failed view";
}

TEST_P(DataGatewayTest, ImmediateDispatchReachesSubscribersBeforeTheWriterHearsSuccess) {
    GatewayFixture f(GetParam(), false, false);
    ResultHandler first;
    f.Gateway->Register(ObjectUnit(1), first);
    auto snapshot = std::make_shared<DumpingReportReader>();
    std::unique_ptr<Dml::Subscription> subscription;
    ResultHandler subscribed;
    auto job = f.Subscribe(snapshot, subscription, subscribed);
    ASSERT_EQ(subscribed.Code(), 0u);
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(snapshot->Received().size(), 1u);

    CountingSubscriber news;
    ResultHandler read;
    auto reading = subscription->ReadNews(news, read);
    // Object 1 went out with the snapshot and is not news, so this read has nothing to take and
    // stays pending.
    EXPECT_FALSE(read.Code().has_value());

    struct Witness final : Async::ActionHandler {
        CountingSubscriber* News;
        // Keeps -1 if success is not reported, and would become 0 if the writer heard of it before
        // the subscriber got the object.
        int SeenAtSuccess = -1;
        void Completed(const Common::Error& result) override {
            if (result == Common::Success)
                SeenAtSuccess = News->Created.load();
        }
    } witness;
    witness.News = &news;
    f.Gateway->Register(ObjectUnit(2), witness);
    EXPECT_EQ(witness.SeenAtSuccess, 1);
    EXPECT_EQ(read.Code(), 0u);

    // After shutdown nothing queued is delivered, yet writes still commit.
    f.Gateway->Shutdown();
    // news and read are declared after subscription and would be destroyed before it at the end of
    // the test, so it is ended here while they still exist.
    subscription.reset();
    ResultHandler later;
    f.Gateway->Register(ObjectUnit(3), later);
    EXPECT_EQ(later.Code(), 0u);
}

}  // namespace DataGatewayTests

namespace DataGatewayTests {

// A subscription whose options carry a mask hears only of changes inside the mask, and sees
// the masked parts plus the key.
TEST_P(DataGatewayTest, AMaskedSubscriptionHearsOnlyOfChangesInsideItsMask) {
    GatewayFixture f(GetParam());
    auto object = [](uint32_t a, uint32_t b) {
        return PorTest::Comp("ID", KeyOf(1), "A", PorTest::U32(a), "B", PorTest::U32(b));
    };
    ResultHandler registered;
    f.Gateway->Register(Por::Unit(object(1, 1)), registered);
    ASSERT_EQ(registered.Code(), 0u);

    const Dml::ViewSpec spec{SharedUnit(PorTest::Comp()),
                             SharedUnit(PorTest::Comp("Mask", PorTest::Comp("A", PorTest::Nil())))};
    auto snapshot = std::make_shared<DumpingReportReader>();
    std::unique_ptr<Dml::Subscription> subscription;
    ResultHandler subscribed;
    auto job = f.Gateway->SetViewContent(
        Dml::Detail::CreateDynamicViewWithSnapshot(Core::EntryPoint(), subscription, f.Manager,
                                                   snapshot, f.Context(spec), false),
        spec, subscribed);
    ASSERT_EQ(subscribed.Code(), 0u);

    // The from values must be what the store holds at that moment, because the patch carries the
    // difference between the two versions. The second call below therefore starts from B = 2,
    // which the first one wrote.
    auto update = [&](uint32_t a, uint32_t b, uint32_t fromA, uint32_t fromB) {
        auto patch = Por::MakePackedDiff(*object(fromA, fromB), *object(a, b),
                                               PorTest::Factory());
        ResultHandler updated;
        f.Gateway->Update(Por::ConstUnit(SharedUnit(KeyOf(1))), Por::Unit(std::move(patch)),
                          updated);
        EXPECT_EQ(updated.Code(), 0u);
    };
    update(1, 2, 1, 1);  // B only: outside the mask
    update(3, 2, 1, 2);  // A: inside

    struct Changes final : Dml::NullSubscriptionReader {
        using Dml::NullSubscriptionReader::OnSubjectChanged;
        std::vector<std::string> Seen;
        void OnSubjectChanged(const Por::View::Unit& key, const Por::View::Unit& diff) override {
            Seen.push_back(DumpUnit(key) + " " + DumpUnit(diff));
        }
    } news;
    ResultHandler read;
    auto reading = subscription->ReadNews(news, read);
    EXPECT_EQ(read.Code(), 0u);
    // Both updates came before the read, yet one change is left: the step of B from 1 to 2 was
    // filtered out, and A from 1 to 3 came through.
    ASSERT_EQ(news.Seen.size(), 1u);
    EXPECT_EQ(news.Seen[0].find("\"B\""), std::string::npos) << news.Seen[0];
}

}  // namespace DataGatewayTests
