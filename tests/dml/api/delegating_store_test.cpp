/*
 * Checks the forwarding classes on which store decorators are built. A logging transaction records
 * the addresses of the arguments it gets and answers with a different error code per method, so
 * both directions of a forwarded call can be compared. A scripted store hands out such
 * transactions or fails on request, and two stacked decorators wrap them. Counters raised in the
 * destructors show who owns what: an inner object has to live as long as its wrapper and be
 * destroyed exactly once with it.
 */
#include "dml/api/delegating_store.h"

#include "dml/api/iterable_collection.h"
#include "dml/api/object_consumers.h"
#include "dml_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace DelegatingStoreTest {

using DmlTest::GuidUnit;
using DmlTest::Key;
using DmlTest::MakeGuid;
using PorTest::Comp;
using PorTest::Str;

// The errors made here share one source position, so the code alone tells them apart.
Common::Error Failure(uint32_t code) {
    return Common::MakeTraceLevelError(code, u"test failure", 1, COMMON_LINE_TAG);
}

// Logs every call with the identity of its arguments and answers a distinct error per slot, so a
// forwarder that drops an argument or a result, or calls the wrong slot, shows.
class LoggingTransaction final : public Dml::ObjectStoreTransaction {
public:
    // Holds references, so the log and the counter have to outlive the transaction; the tests
    // declare them before the scope that owns it.
    LoggingTransaction(std::vector<std::string>& log, int& destroyed)
        : Log(log), Destroyed(destroyed) {}
    ~LoggingTransaction() override { ++Destroyed; }

    using Result = std::shared_ptr<Dml::StoreModificationResult>;

    // Logs the address of the result object and not of the shared pointer, so a forwarder may copy
    // the pointer but not replace what it points to.
    Common::Error CreateObject(const Por::Unit& object, const Result& result) override {
        return Note("CreateObject", &object, result.get(), 0x00FC0102);
    }
    Common::Error UpdateObject(const Por::ConstUnit& key, const Por::Unit& patch,
                               const Result& result) override {
        // A log entry has room for two addresses and this method takes three arguments, so the
        // patch gets an entry of its own first. Its code 0 makes an empty error, which is dropped.
        Note("UpdateObject patch", &patch, nullptr, 0);
        return Note("UpdateObject", &key, result.get(), 0x00FC0103);
    }
    Common::Error DeleteObject(const Por::ConstUnit& key, const Result& result) override {
        return Note("DeleteObject", &key, result.get(), 0x00FC0104);
    }
    Common::Error CountObjects(const Dml::ReportSpecification& specification,
                               Dml::ObjectConsumer& consumer) const override {
        return Note("CountObjects", &specification, &consumer, 0x00FC0105);
    }
    Common::Error ReadObjects(const Dml::ReportSpecification& specification,
                              Dml::ObjectConsumer& consumer) const override {
        return Note("ReadObjects", &specification, &consumer, 0x00FC0106);
    }
    Common::Error Iterate(const Dml::ReportSpecification& specification,
                          std::unique_ptr<Dml::ObjectIterator>& iterator) const override {
        // Logs the address of the caller's holder itself, so a forwarder that passes a local
        // holder and moves the result over later would show as a different address.
        return Note("Iterate", &specification, &iterator, 0x00FC0107);
    }
    Common::Error ReadObject(const Por::ConstUnit& key,
                             Dml::ObjectConsumer& consumer) const override {
        return Note("ReadObject", &key, &consumer, 0x00FC0108);
    }
    Common::Error Commit() override { return Note("Commit", nullptr, nullptr, 0x00FC0109); }
    Common::Error Rollback() override { return Note("Rollback", nullptr, nullptr, 0x00FC010A); }

    // What a call with these arguments logs.
    static std::string Entry(const char* slot, const void* first, const void* second) {
        char text[160];
        std::snprintf(text, sizeof text, "%s %p %p", slot, first, second);
        return text;
    }

private:
    // Const because the reading methods are const. It can still append, since the log is a
    // reference and constness does not reach the vector behind it.
    Common::Error Note(const char* slot, const void* first, const void* second,
                       uint32_t code) const {
        Log.push_back(Entry(slot, first, second));
        return code ? Failure(code) : Common::Error();
    }

    std::vector<std::string>& Log;
    int& Destroyed;
};

TEST(DelegatingObjectStoreTransaction, ForwardsEverySlotAndOwnsTheInnerTransaction) {
    std::vector<std::string> log;
    int destroyed = 0;
    {
        Dml::DelegatingObjectStoreTransaction outer(
            std::make_unique<LoggingTransaction>(log, destroyed));
        const Por::Unit object(Comp("ID", Key(GuidUnit(MakeGuid(1)))));
        const Por::ConstUnit key = object.GetProperty(Por::Title("ID"));
        const Por::Unit patch(Comp("Name", Str(u"x")));
        const auto result = std::make_shared<Dml::NullStoreModificationResult>();
        // Empty units are enough, as the logging transaction never looks into the specification.
        const Dml::ReportSpecification specification{Por::ConstUnit(), Por::ConstUnit()};
        Dml::SingleObjectConsumer consumer;
        std::unique_ptr<Dml::ObjectIterator> iterator;

        EXPECT_EQ(outer.CreateObject(object, result).GetCode(), 0x00FC0102u);
        EXPECT_EQ(outer.UpdateObject(key, patch, result).GetCode(), 0x00FC0103u);
        EXPECT_EQ(outer.DeleteObject(key, result).GetCode(), 0x00FC0104u);
        // Calls the reading methods through a const reference to the interface, so they have to be
        // usable without write access to the wrapper.
        const Dml::ObjectStoreTransaction& reader = outer;
        EXPECT_EQ(reader.CountObjects(specification, consumer).GetCode(), 0x00FC0105u);
        EXPECT_EQ(reader.ReadObjects(specification, consumer).GetCode(), 0x00FC0106u);
        EXPECT_EQ(reader.Iterate(specification, iterator).GetCode(), 0x00FC0107u);
        EXPECT_EQ(reader.ReadObject(key, consumer).GetCode(), 0x00FC0108u);
        EXPECT_EQ(outer.Commit().GetCode(), 0x00FC0109u);
        EXPECT_EQ(outer.Rollback().GetCode(), 0x00FC010Au);

        using E = LoggingTransaction;
        const std::vector<std::string> expected = {
            E::Entry("CreateObject", &object, result.get()),
            E::Entry("UpdateObject patch", &patch, nullptr),
            E::Entry("UpdateObject", &key, result.get()),
            E::Entry("DeleteObject", &key, result.get()),
            E::Entry("CountObjects", &specification, &consumer),
            E::Entry("ReadObjects", &specification, &consumer),
            E::Entry("Iterate", &specification, &iterator),
            E::Entry("ReadObject", &key, &consumer),
            E::Entry("Commit", nullptr, nullptr),
            E::Entry("Rollback", nullptr, nullptr),
        };
        // Comparing the whole log also catches a call made twice, left out or sent in another
        // order.
        EXPECT_EQ(log, expected);
        // Neither Commit nor Rollback may release the inner transaction; it goes when the wrapper
        // leaves the scope, as the count of 1 below shows.
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

// Begins LoggingTransactions, or fails with its error; counts its own destruction.
class ScriptedStore final : public Dml::ObjectStore {
public:
    ScriptedStore(std::vector<std::string>& log, int& destroyed) : Log(log), Destroyed(destroyed) {}
    ~ScriptedStore() override { ++StoresDestroyed; }
    // Both paths fill the holder, and BeginFails decides whether an error goes with it. The test
    // can switch the flag between two calls on the same store.
    Common::Error BeginTransaction(std::unique_ptr<Dml::ObjectStoreTransaction>& tx) override {
        if (BeginFails) {
            // A store that fills the holder before failing must not reach the caller's holder.
            tx = std::make_unique<LoggingTransaction>(Log, Destroyed);
            return Failure(0x00FC0110);
        }
        tx = std::make_unique<LoggingTransaction>(Log, Destroyed);
        return {};
    }

    bool BeginFails = false;
    inline static int StoresDestroyed = 0;

private:
    std::vector<std::string>& Log;
    int& Destroyed;
};

// Counts how often the base class asks for a wrapper. Each layer adds one plain forwarding
// transaction, so the count is also the number of wrappers that layer made.
class MarkingDecorator final : public Dml::BaseDecoratingObjectStore {
public:
    using BaseDecoratingObjectStore::BaseDecoratingObjectStore;
    int Wrapped = 0;

protected:
    std::unique_ptr<Dml::ObjectStoreTransaction> WrapTransaction(
        std::unique_ptr<Dml::ObjectStoreTransaction> inner) override {
        ++Wrapped;
        return std::make_unique<Dml::DelegatingObjectStoreTransaction>(std::move(inner));
    }
};

TEST(BaseDecoratingObjectStore, WrapsTransactionsAndPassesBeginFailuresUnchanged) {
    std::vector<std::string> log;
    int destroyed = 0;
    // The counter is static and keeps its value between runs in one process, so the final check
    // for 1 needs it to start from zero.
    ScriptedStore::StoresDestroyed = 0;
    {
        auto inner = std::make_unique<ScriptedStore>(log, destroyed);
        // Moving the unique_ptr hands over ownership but leaves the store at its address, so this
        // reference stays valid as long as the outer decorator lives. The same holds for
        // innerDecorator below.
        ScriptedStore& store = *inner;
        // Two layers, as a chain of decorators stacks them.
        MarkingDecorator* innerDecorator = nullptr;
        auto first = std::make_unique<MarkingDecorator>(std::move(inner));
        innerDecorator = first.get();
        MarkingDecorator outer(std::move(first));

        std::unique_ptr<Dml::ObjectStoreTransaction> tx;
        // The call passes through both decorators to the store, and each wraps the transaction
        // once on the way back. Commit on the result then has to bring the innermost code up
        // through two wrappers.
        ASSERT_EQ(outer.BeginTransaction(tx).GetCode(), 0u);
        ASSERT_TRUE(tx);
        EXPECT_EQ(outer.Wrapped, 1);
        EXPECT_EQ(innerDecorator->Wrapped, 1);
        EXPECT_EQ(tx->Commit().GetCode(), 0x00FC0109u);

        // Switched only now, while tx still holds the first transaction, so the failing call has
        // something it could wrongly overwrite.
        store.BeginFails = true;
        Dml::ObjectStoreTransaction* held = tx.get();
        const Common::Error error = outer.BeginTransaction(tx);
        EXPECT_EQ(error.GetCode(), 0x00FC0110u);
        EXPECT_EQ(tx.get(), held) << "the caller's holder must be left as it was";
        // Two transactions exist by now: the one the failing store made, already gone and counted
        // as 1, and the first one, still held by tx. Resetting tx brings the count to 2.
        EXPECT_EQ(destroyed, 1) << "the failing store's transaction is dropped";
        // A failed begin must not reach WrapTransaction, so the count stays at 1 from the first
        // call.
        EXPECT_EQ(outer.Wrapped, 1);
        tx.reset();
        EXPECT_EQ(destroyed, 2);
    }
    EXPECT_EQ(ScriptedStore::StoresDestroyed, 1);
}

TEST(DelegatingObjectIterator, ForwardsAndOwnsTheInnerIterator) {
    auto collection = std::make_unique<Dml::IterableCollection>();
    Por::Unit a(Comp("N", Str(u"a"))), b(Comp("N", Str(u"b")));
    collection->OnObject(a);
    collection->OnObject(b);
    Dml::DelegatingObjectIterator iterator(std::move(collection));
    ASSERT_TRUE(iterator.IsValid());
    // Compares the addresses of the shared units, so the iterator has to give the very unit that
    // was put in and not an equal copy.
    EXPECT_EQ(iterator.GetCurrent().ShareUnit().get(), a.ShareUnit().get());
    EXPECT_EQ(iterator.MoveNext().GetCode(), 0u);
    EXPECT_EQ(iterator.GetCurrent().ShareUnit().get(), b.ShareUnit().get());
    // Stepping past the last object is not an error; the end shows only in IsValid.
    EXPECT_EQ(iterator.MoveNext().GetCode(), 0u);
    EXPECT_FALSE(iterator.IsValid());
}

}  // namespace DelegatingStoreTest
