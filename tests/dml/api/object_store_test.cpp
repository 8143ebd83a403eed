/*
 * Tests the reading side of an object store: how a specification selects the read, how the default
 * reads work, and what the collection and the consumers do with the objects. Two transaction
 * doubles cover the defaults from opposite ends. One overrides the reads, so its Iterate is the
 * default built on ReadObjects; the other overrides Iterate, so its ReadObjects and CountObjects
 * walk that iterator. Objects always travel through a consumer, and errors come back as return
 * values, so a read can deliver some objects and still fail.
 */
#include "dml/api/object_store.h"

#include "dml/api/errors.h"
#include "dml/api/iterable_collection.h"
#include "dml/api/object_consumers.h"
#include "dml_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ObjectStoreTest {

using DmlTest::GuidUnit;
using DmlTest::Key;
using DmlTest::MakeGuid;
using PorTest::Comp;
using PorTest::Nil;
using PorTest::Str;
using PorTest::U32;
using PorTest::UnitPtr;
using PorTest::WithTrait;

// The seed determines the key: equal seeds give objects with the same identity, whatever their
// names.
Por::Unit Object(uint32_t seed, const char16_t* name) {
    return Por::Unit(WithTrait(Comp("ID", Key(GuidUnit(MakeGuid(seed))), "Name", Str(name)), "Is",
                               Str(u"Test::Thing")));
}

// Returns the text of the whole unit, not just its "Name" property, so comparing two results also
// shows differences elsewhere in the object.
std::string NameOf(const Por::ConstUnit& object) {
    return Common::ToUtf8(object.ToText());
}

Common::Error Failure(uint32_t code) {
    return Common::MakeTraceLevelError(code, u"test failure", 1, COMMON_LINE_TAG);
}

// Collects the names of what it receives.
class NameCollector final : public Dml::ObjectConsumer {
public:
    // The text is taken during the call, so later changes to the unit do not affect what was
    // recorded.
    void OnObject(Por::Unit& object) override { Names.push_back(NameOf(object)); }
    std::vector<std::string> Names;
};

// A transaction with the reads every store overrides: each logs its call and hands the stored
// objects (ReadObjects fails after FailAfter of them when set).
class ReadingTransaction final : public Dml::IterableObjectStoreTransaction {
public:
    // The modifying calls report success and do nothing, because the tests only read.
    Common::Error CreateObject(const Por::Unit&,
                               const std::shared_ptr<Dml::StoreModificationResult>&) override {
        return {};
    }
    Common::Error UpdateObject(const Por::ConstUnit&, const Por::Unit&,
                               const std::shared_ptr<Dml::StoreModificationResult>&) override {
        return {};
    }
    Common::Error DeleteObject(const Por::ConstUnit&,
                               const std::shared_ptr<Dml::StoreModificationResult>&) override {
        return {};
    }
    Common::Error CountObjects(const Dml::ReportSpecification&,
                               Dml::ObjectConsumer& consumer) const override {
        Log.push_back("CountObjects");
        // The counter is an object that is not among the stored ones, so it cannot be mistaken for
        // a result of ReadObjects.
        Por::Unit counter = Object(99, u"counter");
        consumer.OnObject(counter);
        return {};
    }
    Common::Error ReadObjects(const Dml::ReportSpecification&,
                              Dml::ObjectConsumer& consumer) const override {
        Log.push_back("ReadObjects");
        for (size_t i = 0; i < Objects.size(); ++i) {
            // Checked before the object is handed over: with FailAfter = 2, objects 0 and 1 are
            // delivered and the third is not. A value at or beyond the number of objects has no
            // effect.
            if (FailAfter && i == *FailAfter)
                return Failure(0x00FC0001);
            // The consumer takes a reference it may change, while the stored list is const here,
            // so it gets a handle of its own.
            Por::Unit copy = Objects[i];
            consumer.OnObject(copy);
        }
        return {};
    }
    Common::Error ReadObject(const Por::ConstUnit& key,
                             Dml::ObjectConsumer& consumer) const override {
        // The key's text goes into the log, so a test sees which key was asked for as well as
        // which read was used. No object is delivered.
        Log.push_back("ReadObject " + NameOf(key));
        return {};
    }
    Common::Error Commit() override { return {}; }
    Common::Error Rollback() override { return {}; }

    std::vector<Por::Unit> Objects;
    // Optional because 0 is a meaningful setting: fail before the first object.
    std::optional<size_t> FailAfter;
    // Mutable because the reads that write to it are const.
    mutable std::vector<std::string> Log;
};

// A transaction that overrides only Iterate: its reads take the default path through it.
class IteratingTransaction final : public Dml::IterableObjectStoreTransaction {
public:
    // Walks the names; MoveNext fails at FailAt when set.
    class ScriptedIterator final : public Dml::ObjectIterator {
    public:
        // The iterator owns its list, so it does not depend on the transaction after it is made.
        ScriptedIterator(std::vector<Por::Unit> objects, std::optional<size_t> failAt)
            : Objects(std::move(objects)), FailAt(failAt) {}
        bool IsValid() const override { return Position < Objects.size(); }
        // Call this only while IsValid is true; the position is not checked.
        Por::Unit GetCurrent() const override { return Objects[Position]; }
        Common::Error MoveNext() override {
            // Fails before advancing, so the position stays on the current object. With FailAt = 0
            // the first object can still be read, and the step to the second one fails.
            if (FailAt && Position == *FailAt)
                return Failure(0x00FC0002);
            ++Position;
            return {};
        }

    private:
        std::vector<Por::Unit> Objects;
        std::optional<size_t> FailAt;
        size_t Position = 0;
    };

    Common::Error CreateObject(const Por::Unit&,
                               const std::shared_ptr<Dml::StoreModificationResult>&) override {
        return {};
    }
    Common::Error UpdateObject(const Por::ConstUnit&, const Por::Unit&,
                               const std::shared_ptr<Dml::StoreModificationResult>&) override {
        return {};
    }
    Common::Error DeleteObject(const Por::ConstUnit&,
                               const std::shared_ptr<Dml::StoreModificationResult>&) override {
        return {};
    }
    Common::Error Iterate(const Dml::ReportSpecification&,
                          std::unique_ptr<Dml::ObjectIterator>& iterator) const override {
        // On failure the caller's iterator is left as it was, so the default reads must look at
        // the error before they use it.
        if (IterateFails)
            return Failure(0x00FC0003);
        // The list is copied and the position starts at 0, so each call begins a new walk over all
        // objects.
        iterator = std::make_unique<ScriptedIterator>(Objects, MoveNextFailsAt);
        return {};
    }
    Common::Error ReadObject(const Por::ConstUnit&, Dml::ObjectConsumer&) const override {
        return {};
    }
    Common::Error Commit() override { return {}; }
    Common::Error Rollback() override { return {}; }

    std::vector<Por::Unit> Objects;
    bool IterateFails = false;
    std::optional<size_t> MoveNextFailsAt;
};

// Takes over both units. Null options become an empty handle, which stands for a specification
// without options.
Dml::ReportSpecification Specification(UnitPtr pattern, UnitPtr options) {
    return Dml::ReportSpecification(
        Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(pattern))),
        options ? Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(options)))
                : Por::ConstUnit());
}

UnitPtr CounterOptions() {
    return Comp("Counter", Comp("CounterObjectTemplate", Comp("ID", Key(GuidUnit(MakeGuid(9))))));
}

// The pattern is looked at first and the counter second; a plain object read is what remains.
TEST(ReadBySpecification, ChoosesTheRead) {
    // The expected text comes from the key without the "ObjectID" trait that the patterns below
    // carry.
    const std::string key = NameOf(Por::Unit(Key(GuidUnit(MakeGuid(1)))));
    struct Case {
        const char* Name;
        // Functions and not units, because Specification consumes what it gets and the table is
        // const. Lambdas without captures convert to these pointers.
        UnitPtr (*Pattern)();
        UnitPtr (*Options)();
        std::string Call;
    };
    // The first row settles precedence: an identity pattern leads to ReadObject even when the
    // options ask for a counter. The second shows the same read without options.
    const std::vector<Case> cases = {
        {"identity pattern with a counter",
         [] { return WithTrait(Key(GuidUnit(MakeGuid(1))), "ObjectID", Nil()); },
         [] { return CounterOptions(); }, "ReadObject " + key},
        {"identity pattern",
         [] { return WithTrait(Key(GuidUnit(MakeGuid(1))), "ObjectID", Nil()); },
         [] { return UnitPtr(); }, "ReadObject " + key},
        {"counter", [] { return Comp("Name", Str(u"a")); }, [] { return CounterOptions(); },
         "CountObjects"},
        {"pattern", [] { return Comp("Name", Str(u"a")); }, [] { return Comp("LimitOptions", U32(3)); },
         "ReadObjects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ReadingTransaction transaction;
        NameCollector consumer;
        Dml::ReportSpecification specification = Specification(c.Pattern(), c.Options());
        EXPECT_EQ(Dml::ReadBySpecification(transaction, specification, consumer).GetCode(), 0u);
        // Comparing the whole log also proves that no second read was made.
        EXPECT_EQ(transaction.Log, std::vector<std::string>{c.Call});
    }
}

TEST(IterableObjectStoreTransaction, DefaultIterateHoldsTheWholeResult) {
    ReadingTransaction transaction;
    transaction.Objects = {Object(1, u"a"), Object(2, u"b"), Object(3, u"c")};
    Dml::ReportSpecification specification = Specification(Comp(), nullptr);

    std::unique_ptr<Dml::ObjectIterator> iterator;
    // This double does not override Iterate, so the default runs ReadObjects and keeps what it
    // delivers in a collection.
    ASSERT_EQ(transaction.Iterate(specification, iterator).GetCode(), 0u);
    NameCollector walked;
    ASSERT_EQ(Dml::PassIteratorToConsumer(*iterator, walked).GetCode(), 0u);
    EXPECT_EQ(walked.Names, (std::vector<std::string>{NameOf(transaction.Objects[0]),
                                                      NameOf(transaction.Objects[1]),
                                                      NameOf(transaction.Objects[2])}));

    // A failing read: its error, and the collection with what was read before it.
    transaction.FailAfter = 2;
    // The same variable is passed again and receives a new collection, so nothing from the first
    // walk can be counted below.
    Common::Error error = transaction.Iterate(specification, iterator);
    EXPECT_EQ(error.GetCode(), 0x00FC0001u);
    NameCollector partial;
    // The iterator is set in spite of the error. Callers must therefore judge success by the
    // returned error and not by whether they got an iterator.
    ASSERT_TRUE(iterator);
    ASSERT_EQ(Dml::PassIteratorToConsumer(*iterator, partial).GetCode(), 0u);
    EXPECT_EQ(partial.Names.size(), 2u);
}

TEST(IterableObjectStoreTransaction, DefaultReadsWalkTheTransactionsOwnIterator) {
    struct Case {
        const char* Name;
        bool IterateFails;
        std::optional<size_t> MoveNextFailsAt;
        uint32_t Code;
        size_t Delivered;
    };
    // In the last row the first object is handed over before the failing step, so one object is
    // delivered along with the error. When Iterate itself fails, the consumer receives nothing.
    const std::vector<Case> cases = {
        {"all objects in order", false, std::nullopt, 0, 3},
        {"iterate fails", true, std::nullopt, 0x00FC0003, 0},
        {"move fails after the first", false, 0, 0x00FC0002, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        IteratingTransaction transaction;
        transaction.Objects = {Object(1, u"a"), Object(2, u"b"), Object(3, u"c")};
        transaction.IterateFails = c.IterateFails;
        transaction.MoveNextFailsAt = c.MoveNextFailsAt;
        Dml::ReportSpecification specification = Specification(Comp(), nullptr);
        NameCollector read, counted;
        EXPECT_EQ(transaction.ReadObjects(specification, read).GetCode(), c.Code);
        // Each read asks for its own iterator, so the second starts again at the first object.
        EXPECT_EQ(transaction.CountObjects(specification, counted).GetCode(), c.Code);
        // Stops here on a mismatch, as the loop below indexes the list up to this size.
        ASSERT_EQ(read.Names.size(), c.Delivered);
        // The default CountObjects delivers the objects themselves, just as ReadObjects does. It
        // does not create a counter object; a store that wants one overrides it.
        EXPECT_EQ(counted.Names, read.Names);
        for (size_t i = 0; i < c.Delivered; ++i)
            EXPECT_EQ(read.Names[i], NameOf(transaction.Objects[i]));
    }
}

TEST(IterableCollection, FillsWalksAndRewinds) {
    Dml::IterableCollection collection;
    // An empty collection is a valid input for a walk: it delivers nothing and reports success.
    EXPECT_FALSE(collection.IsValid());
    NameCollector none;
    EXPECT_EQ(Dml::PassIteratorToConsumer(collection, none).GetCode(), 0u);
    EXPECT_TRUE(none.Names.empty());

    Por::Unit a = Object(1, u"a"), b = Object(2, u"b"), c = Object(3, u"c");
    collection.OnObject(a);
    collection.OnObject(b);
    ASSERT_TRUE(collection.IsValid());
    EXPECT_EQ(NameOf(collection.GetCurrent()), NameOf(a));
    EXPECT_EQ(collection.MoveNext().GetCode(), 0u);
    EXPECT_EQ(NameOf(collection.GetCurrent()), NameOf(b));

    // An addition rewinds to the first object.
    collection.OnObject(c);
    // The position was on b before c was added. Without the rewind the walk would deliver only b
    // and c.
    NameCollector all;
    EXPECT_EQ(Dml::PassIteratorToConsumer(collection, all).GetCode(), 0u);
    EXPECT_EQ(all.Names, (std::vector<std::string>{NameOf(a), NameOf(b), NameOf(c)}));
    // The walk moves the collection's own position and leaves it past the end, so another walk
    // would deliver nothing until an addition rewinds it.
    EXPECT_FALSE(collection.IsValid());

    // The collection shares the objects it holds: no copy of the content.
    collection.OnObject(a);
    // The addition rewinds, so the current object is the first entry, which was made from the same
    // a. Equal addresses show that it is still the same unit.
    EXPECT_EQ(collection.GetCurrent().ShareUnit().get(), a.ShareUnit().get());
}

TEST(ObjectConsumers, SingleKeepsACopyOfTheFirstValidObject) {
    Dml::SingleObjectConsumer single;
    EXPECT_FALSE(single.GetObject().IsValid());

    // An invalid unit must not use up the single place: the next valid object is still the one
    // that is kept.
    Por::Unit empty;
    single.OnObject(empty);
    EXPECT_FALSE(single.GetObject().IsValid());

    Por::Unit first = Object(1, u"first"), second = Object(2, u"second");
    // Taken before the change below, since the text is produced from the unit's content at the
    // time of the call.
    const std::string firstText = NameOf(first);
    single.OnObject(first);
    // Later objects are ignored without an error, so this consumer does not reveal that there was
    // more than one.
    single.OnObject(second);
    EXPECT_EQ(NameOf(single.GetObject()), firstText);
    // A deep copy: the reader may change its unit after the call.
    first.GetProperty(Por::Title("Name")).Assign(Por::Unit(Str(u"changed")));
    EXPECT_EQ(NameOf(single.GetObject()), firstText);
}

TEST(ObjectConsumers, MultipleAppendsSharedHandles) {
    std::vector<Por::Unit> target;
    // The consumer appends to the caller's vector, which must outlive it.
    Dml::MultipleObjectConsumer multiple(target);
    Por::Unit a = Object(1, u"a"), b = Object(2, u"b");
    multiple.OnObject(a);
    multiple.OnObject(b);
    ASSERT_EQ(target.size(), 2u);
    // The same unit and not a copy, unlike with SingleObjectConsumer: a change made through the
    // original handle afterwards also shows in the target.
    EXPECT_EQ(target[0].ShareUnit().get(), a.ShareUnit().get());
    EXPECT_EQ(target[1].ShareUnit().get(), b.ShareUnit().get());
}

TEST(StoreErrors, MultipleObjectsNotFound) {
    // No key is passed in, so the message carries the fixed word 'multiple' where an ID would
    // stand.
    Common::Error error = Dml::MakeMultipleObjectsNotFoundError(COMMON_LINE_TAG);
    EXPECT_EQ(error.GetCode(), 0x00FC001Bu);
    EXPECT_EQ(Common::ToUtf8(error.GetMessage()),
              "DML: An object with ID 'multiple' cannot be found.");
    EXPECT_EQ(DmlTest::NumberParameter(error, "TraceLevel"), 1u);
}

}  // namespace ObjectStoreTest
