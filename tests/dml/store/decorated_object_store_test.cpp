#include "chain_test_support.h"
#include "common/peer_text.h"
#include "dml/api/store_helpers.h"
#include "dml/store/operation_objects.h"
#include "dml/store/relaxing_masking_stores.h"
#include "dml/store/time_stamp_store.h"
#include "dml/store/tracing_transaction.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace DecoratedStoreTest {

using namespace StoreTest;

Common::Error SomeFailure() {
    return Dml::MakeNullPointerError(COMMON_LINE_TAG);
}

TEST(DecoratedObjectStoreTest, StacksTheLayersInTheStandardOrder) {
    ChainFixture fixture;
    auto store = fixture.Decorate();
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());

    auto* top = dynamic_cast<Dml::TopLevelObjectStoreTransaction*>(transaction.get());
    ASSERT_NE(top, nullptr);
    auto* masking = dynamic_cast<Dml::DelegatingObjectStoreTransaction*>(&top->GetDelegate());
    ASSERT_NE(masking, nullptr);
    EXPECT_EQ(dynamic_cast<Dml::ConstraintsRelaxingStoreTransaction*>(masking), nullptr);
    auto* relaxing =
        dynamic_cast<Dml::ConstraintsRelaxingStoreTransaction*>(&masking->GetDelegate());
    ASSERT_NE(relaxing, nullptr);
    auto* context = dynamic_cast<Dml::ServiceContextTransaction*>(&relaxing->GetDelegate());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(dynamic_cast<Dml::DelegatingObjectStoreTransaction*>(&context->GetDelegate()),
              nullptr);
}

TEST(DecoratedObjectStoreTest, AFailingBaseLeavesTheCallersTransactionAndTheChainDiesOnce) {
    ChainFixture fixture;
    std::shared_ptr<ProbeState> probe = fixture.Probe;
    auto store = fixture.Decorate();
    std::unique_ptr<Dml::ObjectStoreTransaction> held;
    ASSERT_TRUE(store->BeginTransaction(held).IsSuccess());
    Dml::ObjectStoreTransaction* const before = held.get();

    probe->BeginFailure = SomeFailure();
    const Common::Error error = store->BeginTransaction(held);
    EXPECT_EQ(error.GetInfo(), probe->BeginFailure.GetInfo());  // that very error
    EXPECT_EQ(held.get(), before);
    // The transaction held before still works.
    EXPECT_TRUE(held->CreateObject(Object(1, u"a"), nullptr).IsSuccess());

    held.reset();
    EXPECT_EQ(probe->Destroyed, 0);
    store.reset();
    EXPECT_EQ(probe->Destroyed, 1);
}

TEST(DecoratedObjectStoreTest, SeedingFailsOnAnUnreadableStampAndDestroysTheStores) {
    for (const bool readable : {false, true}) {
        SCOPED_TRACE(readable);
        Por::Unit object = Object(1, u"a");
        if (readable)
            object.GetProperty(Dml::KeyNames::DmlTimeStamp).Assign(I64(7));
        else
            object.GetProperty(Dml::KeyNames::DmlTimeStamp).Assign(Por::Unit(Str(u"7")));
        ChainFixture fixture({object});
        std::shared_ptr<ProbeState> probe = fixture.Probe;
        if (readable) {
            EXPECT_NO_THROW(fixture.Decorate());
            continue;
        }
        // The only object's stamp is no number, and the descending read brings it first.
        const Common::Error error = Thrown([&] { fixture.Decorate(); });
        EXPECT_EQ(error.GetCode(), 0xFA0018u);
        EXPECT_EQ(probe->Destroyed, 1);
    }

    ChainFixture failing;
    failing.Probe->BeginFailure = SomeFailure();
    EXPECT_EQ(Thrown([&] { failing.Decorate(); }).GetInfo(),
              failing.Probe->BeginFailure.GetInfo());
}

// Objects without a stamp (rows another program wrote into a relational core's table, which
// PostgreSQL's descending read brings before the stamped ones) leave the store's highest stamp
// to the stamped objects: the chain opens, and its next creation is stamped after it.
TEST(DecoratedObjectStoreTest, SeedingPassesOverObjectsWithoutAStamp) {
    Por::Unit stamped = Object(1, u"a");
    stamped.GetProperty(Dml::KeyNames::DmlTimeStamp).Assign(I64(7));
    const struct {
        const char* Name;
        std::vector<Por::Unit> Stored;
        int64_t Next;  // the stamp of the first creation
    } cases[] = {
        {"only objects without a stamp", {Object(2, u"b"), Object(3, u"c")}, 1},
        {"beside a stamped one", {Object(2, u"b"), stamped, Object(3, u"c")}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ChainFixture fixture(c.Stored);
        std::unique_ptr<Dml::ObjectStore> store;
        const Common::Error error = Thrown([&] { store = fixture.Decorate(); });
        ASSERT_TRUE(error.IsSuccess()) << Common::ToUtf8(error.GetMessage());
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
        ASSERT_TRUE(transaction->CreateObject(Object(50, u"next"), nullptr).IsSuccess());
        EXPECT_EQ(StampOf(ReadByKey(*transaction, 50)), c.Next);
        EXPECT_EQ(StampOf(ReadByKey(*transaction, 2)), -1);
    }
}

// ---- stamps ------------------------------------------------------------------------------------

struct StampCase {
    const char* Name;
    // Runs the write on the outermost transaction; the log hears the images.
    std::function<Common::Error(Dml::ObjectStoreTransaction&, const std::shared_ptr<ImageLog>&)>
        Write;
    uint32_t Code;            // of the error returned or thrown
    uint32_t Object;          // whose stamp and name are checked afterwards
    int64_t Stamp;            // -1: no stamp; 0: the object is missing
    const char* Images;       // what the result receiver heard
    int64_t Next;             // the stamp of the next plain create
};

// Object 1 stored with stamp 5 (the counter starts there), object 2 without a stamp.
Por::Unit Stamped(uint32_t rank, const char16_t* name, int64_t stamp) {
    Por::Unit object = Object(rank, name);
    object.GetProperty(Dml::KeyNames::DmlTimeStamp).Assign(I64(stamp));
    return object;
}

Por::Unit WithOverride(Por::Unit object, Por::Unit value) {
    object.GetProperty(Por::Title("DmlTimeStampOverride")).Assign(value);
    return object;
}

// The patch from the stored object to the changed one.
Por::Unit PatchOf(const Por::Unit& stored, const Por::Unit& changed) {
    return static_cast<const Por::ConstUnit&>(stored).MakeDiff(changed);
}

TEST(TimeStampStoreTest, StampsCreatesAndRealUpdatesOnly) {
    using Log = std::shared_ptr<ImageLog>;
    using T = Dml::ObjectStoreTransaction;
    const auto create = [](Por::Unit object) {
        return [object](T& t, const Log& log) { return t.CreateObject(object, log); };
    };
    const auto update = [](uint32_t rank, Por::Unit patch) {
        return [rank, patch](T& t, const Log& log) {
            return t.UpdateObject(KeyOf(rank), patch, log);
        };
    };
    const StampCase cases[] = {
        {"plain create", create(Object(3, u"c")), 0, 3, 6, "old -, new c", 7},
        {"a stamp carried in is replaced", create(Stamped(3, u"c", 99)), 0, 3, 6,
         "old -, new c", 7},
        {"override above the counter", create(WithOverride(Object(3, u"c"), I64(100))), 0, 3,
         100, "old -, new c", 101},
        {"override below the counter", create(WithOverride(Object(3, u"c"), I64(3))), 0, 3, 6,
         "old -, new c", 7},
        {"override equal to the counter", create(WithOverride(Object(3, u"c"), I64(5))), 0, 3, 6,
         "old -, new c", 7},
        {"override of text", create(WithOverride(Object(3, u"c"), Por::Unit(Str(u"100")))),
         0xFA0018, 3, 0, "", 6},
        {"override of another number kind", create(WithOverride(Object(3, u"c"), Por::Unit(U32(9)))),
         0xFA0018, 3, 0, "", 6},
        {"an existing object", create(Object(1, u"x")), 0xFC0020, 1, 5, "", 7},
        {"update", update(1, PatchOf(Stamped(1, u"a", 5), Stamped(1, u"a2", 5))), 0, 1, 6,
         "old a, new a2", 7},
        {"update of an object without a stamp",
         update(2, PatchOf(Object(2, u"b"), Object(2, u"b2"))), 0, 2, 6, "old b, new b2", 7},
        {"update with an override",
         update(2, WithOverride(PatchOf(Object(2, u"b"), Object(2, u"b2")), I64(50))), 0, 2, 50,
         "old b, new b2", 51},
        {"update of text override",
         update(2, WithOverride(PatchOf(Object(2, u"b"), Object(2, u"b2")),
                                Por::Unit(Str(u"x")))),
         0xFA0018, 2, -1, "", 6},
        {"stamp-only patch", update(1, PatchOf(Stamped(1, u"a", 5), Stamped(1, u"a", 77))), 0, 1,
         5, "", 6},
        {"EmptyDiff patch", update(1, PatchOf(Stamped(1, u"a", 5), Stamped(1, u"a", 5))), 0, 1,
         5, "", 6},
        {"empty patch", update(1, Por::Unit()), 0, 1, 5, "", 6},
        {"update of a missing object", update(9, PatchOf(Object(9, u"i"), Object(9, u"j"))),
         0xFC001B, 9, 0, "", 7},
        {"delete", [](T& t, const Log& log) { return t.DeleteObject(KeyOf(1), log); }, 0, 1, 0,
         "old a, new -", 6},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ChainFixture fixture({Stamped(1, u"a", 5), Object(2, u"b")});
        auto store = fixture.Decorate();
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());

        auto log = std::make_shared<ImageLog>();
        Common::Error error;
        const Common::Error thrown =
            Thrown([&] { error = c.Write(*transaction, log); });
        EXPECT_EQ(thrown.IsSuccess() ? error.GetCode() : thrown.GetCode(), c.Code);
        EXPECT_EQ(log->Text, c.Images);

        const Por::Unit stored = ReadByKey(*transaction, c.Object);
        EXPECT_EQ(stored.IsValid() ? StampOf(stored) : 0, c.Stamp);
        if (stored.IsValid()) {
            EXPECT_FALSE(stored.HasChild(Por::Title("DmlTimeStampOverride")));
            EXPECT_EQ(stored.ToUtf8Text().find("AddOrUpdate"), std::string::npos);
        }
        // The counter is usable after a failure: the next create gets the next stamp.
        ASSERT_TRUE(transaction->CreateObject(Object(50, u"next"), nullptr).IsSuccess());
        EXPECT_EQ(StampOf(ReadByKey(*transaction, 50)), c.Next);
    }
}

TEST(TimeStampStoreTest, AnEmptyStoreStartsAtOneAndARepeatedWriteSucceeds) {
    ChainFixture fixture;
    auto store = fixture.Decorate();
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
    const Por::Unit bad = WithOverride(Object(1, u"a"), Por::Unit(Str(u"x")));
    EXPECT_EQ(Thrown([&] { transaction->CreateObject(bad, nullptr); }).GetCode(),
              0xFA0018u);
    EXPECT_FALSE(ReadByKey(*transaction, 1).IsValid());
    ASSERT_TRUE(transaction->CreateObject(Object(1, u"a"), nullptr).IsSuccess());
    EXPECT_EQ(StampOf(ReadByKey(*transaction, 1)), 1);

    // A second store over the same objects starts above them.
    std::unique_ptr<Dml::ObjectStoreTransaction> second;
    ASSERT_TRUE(store->BeginTransaction(second).IsSuccess());
    ASSERT_TRUE(second->UpdateObject(KeyOf(1), PatchOf(Object(1, u"a"), Object(1, u"b")), nullptr)
                    .IsSuccess());
    EXPECT_EQ(StampOf(ReadByKey(*second, 1)), 2);
    EXPECT_EQ(NameOf(ReadByKey(*second, 1)), "b");
}

// The unit of an operation object that creates the object.
Por::Unit CreateOperation(const Por::Unit& object) {
    Dml::Operation::CreateObject operation(Factory());
    Dml::Operation::SetUnitField(operation, Dml::Operation::Field::Object, object.ShareUnit());
    return Por::Unit(operation.CopyBranch());
}

TEST(TimeStampStoreTest, AnOperationObjectRunsItsStepsAndIsNotStored) {
    ChainFixture fixture({Stamped(1, u"a", 5)});
    auto store = fixture.Decorate();
    std::unique_ptr<Dml::ObjectStoreTransaction> inner;
    ASSERT_TRUE(store->BeginTransaction(inner).IsSuccess());
    Dml::TracingTransaction transaction(std::move(inner));

    // The second step fails: object 1 is stored already.
    Dml::Operation::BatchOperation batch(Factory());
    Dml::Operation::AssignNewID(batch);
    batch.SetOperations({CreateOperation(Object(3, u"c")).ShareUnit(),
                         CreateOperation(Object(1, u"again")).ShareUnit(),
                         CreateOperation(Object(4, u"d")).ShareUnit()});
    const Por::Unit operation(batch.CopyBranch());
    auto log = std::make_shared<ImageLog>();
    EXPECT_TRUE(transaction.CreateObject(operation, log).IsSuccess());
    EXPECT_EQ(log->Text, "");

    EXPECT_EQ(StampOf(ReadByKey(transaction, 3)), 6);
    EXPECT_EQ(NameOf(ReadByKey(transaction, 1)), "a");
    // The failing step used up stamp 7 before the store refused it.
    EXPECT_EQ(StampOf(ReadByKey(transaction, 4)), 8);
    NameCollector all;
    ASSERT_TRUE(transaction.ReadObjects(Specification(Comp()), all).IsSuccess());
    EXPECT_EQ(all.Names, "a c d");
    // Nothing reached the tracing transaction above the store that ran the steps.
    struct Counter final : public Async::ObjectConsumer<Dml::Message> {
        bool Consume(const Dml::Message&) override { return ++Count, false; }
        int Count = 0;
    } messages;
    transaction.Read(messages);
    EXPECT_EQ(messages.Count, 0);
}

TEST(TimeStampStoreTest, GeneratorNeverGoesBack) {
    Dml::IncrementalTimestamp generator(5);
    EXPECT_EQ(generator.Next(), 6);
    EXPECT_EQ(generator.NextAtLeast(100), 100);
    EXPECT_EQ(generator.NextAtLeast(3), 101);
    EXPECT_EQ(generator.NextAtLeast(-7), 102);
    EXPECT_EQ(generator.Next(), 103);
}

// The counter's last stamp is the highest the store's readers take (HighestUsableStamp): no
// stamp past it is issued, asked for or not, and a store holding it, or a stamp above it, refuses
// a write rather than store an object its readers pass over.
TEST(TimeStampStoreTest, TheHighestUsableStampIsTheLast) {
    constexpr int64_t highest = Dml::HighestUsableStamp;
    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    const auto usedUp = [](const std::function<void()>& next) {
        const Common::Error error = Thrown(next);
        EXPECT_EQ(error.GetCode(), Dml::ErrorCode::NoTimeStampLeft);
        EXPECT_TRUE(Dml::IsNoTimeStampLeft(error)) << Common::ToUtf8(error.GetMessage());
        EXPECT_NE(Common::ToUtf8(error.GetMessage()).find("No time stamp is left"),
                  std::string::npos);
    };
    Dml::IncrementalTimestamp generator(highest - 1);
    EXPECT_EQ(generator.Next(), highest);
    for (const auto& next : std::vector<std::function<int64_t()>>{
             [&] { return generator.Next(); }, [&] { return generator.NextAtLeast(5); },
             [&] { return generator.NextAtLeast(highest); },
             [&] { return generator.NextAtLeast(largest); }}) {
        usedUp([&] { next(); });
    }
    Dml::IncrementalTimestamp overridden(7);
    EXPECT_EQ(overridden.NextAtLeast(highest), highest);
    usedUp([&] { overridden.Next(); });
    // A request past the highest usable stamp is refused and leaves the counter where it was.
    for (const int64_t requested : {highest + 1, largest}) {
        Dml::IncrementalTimestamp asked(7);
        usedUp([&] { asked.NextAtLeast(requested); });
        EXPECT_EQ(asked.Next(), 8);
    }

    // A store whose objects hold the highest usable stamp, or one above it, refuses a write and
    // stores no stamp its readers pass over; one just below it issues the highest and then stops.
    for (const int64_t stored : {highest, highest + 1, largest}) {
        SCOPED_TRACE(stored);
        ChainFixture fixture({Stamped(1, u"a", stored)});
        auto store = fixture.Decorate();
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
        usedUp([&] { transaction->CreateObject(Object(2, u"b"), nullptr); });
        EXPECT_FALSE(ReadByKey(*transaction, 2).IsValid());
        EXPECT_EQ(StampOf(ReadByKey(*transaction, 1)), stored);
    }
    ChainFixture fixture({Stamped(1, u"a", highest - 1)});
    auto store = fixture.Decorate();
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
    EXPECT_TRUE(transaction->CreateObject(Object(2, u"b"), nullptr).IsSuccess());
    EXPECT_EQ(StampOf(ReadByKey(*transaction, 2)), highest);
    usedUp([&] { transaction->CreateObject(Object(3, u"c"), nullptr); });
    EXPECT_FALSE(ReadByKey(*transaction, 3).IsValid());
}

// The counter's refusal is told by its code among the chain's own records: wrapped in a
// store's failure it counts; the same words under another code, or a peer's chain holding the
// code or the words, do not.
TEST(TimeStampStoreTest, ARefusalIsToldByItsOwnCodeNotByItsWords) {
    Dml::IncrementalTimestamp generator(Dml::HighestUsableStamp);
    const Common::Error refusal = Thrown([&] { generator.Next(); });
    const auto wrapped = [](const Common::Error& cause) {
        Common::Error outer(0x00FC0001, u"The write failed.", COMMON_LINE_TAG);
        outer.SetSubError(cause);
        return outer;
    };
    const Common::Error sameWords(Dml::ErrorCode::InvalidRequest, refusal.GetMessage(),
                                  COMMON_LINE_TAG);
    const struct {
        const char* Name;
        Common::Error Chain;
        bool Refused;
    } rows[] = {
        {"the refusal", refusal, true},
        {"the refusal as a cause", wrapped(refusal), true},
        {"its words under another code", wrapped(sameWords), false},
        {"a peer's chain holding its words", wrapped(Common::ShowPeerError(sameWords)), false},
        {"a peer's chain holding its code", wrapped(Common::ShowPeerError(refusal)), false},
        {"a peer's answer with its code",
         Common::MakePeerAnswer(Dml::ErrorCode::NoTimeStampLeft, u"The peer answered.",
                                "Store.Write", Common::ShowPeerError(refusal), COMMON_LINE_TAG),
         false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Dml::IsNoTimeStampLeft(row.Chain), row.Refused) << row.Name;
}

}  // namespace DecoratedStoreTest
