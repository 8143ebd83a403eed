/*
 * Checks how two modification results are joined into one, how keys are read out of a
 * transaction's objects, and how objects compare when their time stamp is left out. A logging
 * receiver writes into a vector owned by the test, so calls to two receivers appear as one ordered
 * list. A transaction that replays a fixed list takes the place of a store, and the test looks at
 * what the consumer collected from it.
 */
#include "dml/api/store_helpers.h"

#include "dml/api/errors.h"
#include "dml/api/object_consumers.h"
#include "dml_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace StoreHelpersTest {

using DmlTest::GuidUnit;
using DmlTest::Key;
using DmlTest::MakeGuid;
using PorTest::Comp;
using PorTest::Factory;
using PorTest::Str;
using PorTest::U32;
using PorTest::UnitPtr;

UnitPtr Stamp(int64_t value) { return Factory().CreateInt64(value); }

// Records the images it receives under its name.
class ImageLog final : public Dml::StoreModificationResult {
public:
    // Keeps a reference to the log, which must outlive this object. Two receivers share one log so
    // that the order between them shows.
    ImageLog(std::string name, std::vector<std::string>& log) : Name(std::move(name)), Log(log) {}
    void OnOldImage(const Por::Unit& object) override {
        Log.push_back(Name + " old " + Text(object));
    }
    void OnNewImage(const Por::Unit& object) override {
        Log.push_back(Name + " new " + Text(object));
    }

private:
    // An invalid unit, such as Por::Unit(), becomes "-", so a missing image is visible in the log
    // and is not asked for its text.
    static std::string Text(const Por::Unit& object) {
        return object.IsValid() ? object.ToUtf8Text() : "-";
    }
    std::string Name;
    std::vector<std::string>& Log;
};

// With one side empty the other pointer itself comes back, and with both empty a null one; a new
// object appears when both are given.
TEST(CombineModificationResults, WrapsOnlyWhenBothAreGiven) {
    std::vector<std::string> log;
    const std::shared_ptr<Dml::StoreModificationResult> a = std::make_shared<ImageLog>("a", log);
    const std::shared_ptr<Dml::StoreModificationResult> b = std::make_shared<ImageLog>("b", log);
    const std::shared_ptr<Dml::StoreModificationResult> none;

    EXPECT_EQ(Dml::CombineModificationResults(a, none), a);
    EXPECT_EQ(Dml::CombineModificationResults(none, b), b);
    EXPECT_EQ(Dml::CombineModificationResults(none, none), nullptr);

    const auto both = Dml::CombineModificationResults(a, b);
    ASSERT_TRUE(both);
    EXPECT_NE(both, a);
    EXPECT_NE(both, b);
    const Por::Unit object(Str(u"x"));
    // The old image reaches a and then b before the new one is sent, which gives the four entries
    // their order. The empty unit shows that an invalid image is passed on too.
    both->OnOldImage(Por::Unit());
    both->OnNewImage(object);
    const std::string x = object.ToUtf8Text();
    EXPECT_EQ(log, (std::vector<std::string>{"a old -", "b old -", "a new " + x, "b new " + x}));
}

// Hands the scripted objects to every read.
class ObjectsTransaction final : public Dml::IterableObjectStoreTransaction {
public:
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
                               Dml::ObjectConsumer&) const override {
        return {};
    }
    // Ignores the specification. The loop copies because the elements are const in this const
    // method, while the copy is a non-const Por::Unit.
    Common::Error ReadObjects(const Dml::ReportSpecification&,
                              Dml::ObjectConsumer& consumer) const override {
        for (Por::Unit object : Objects)
            consumer.OnObject(object);
        return {};
    }
    Common::Error ReadObject(const Por::ConstUnit&, Dml::ObjectConsumer&) const override {
        return {};
    }
    Common::Error Commit() override { return {}; }
    Common::Error Rollback() override { return {}; }

    std::vector<Por::Unit> Objects;
};

TEST(ReadObjectKeys, HandsDeepCopiesOfTheKeys) {
    ObjectsTransaction transaction;
    // The key comes first in one object and second in the other, so it has to be found by its
    // title, not by its position.
    transaction.Objects = {Por::Unit(Comp("ID", Key(GuidUnit(MakeGuid(1))), "Name", Str(u"a"))),
                           Por::Unit(Comp("Name", Str(u"b"), "ID", Key(GuidUnit(MakeGuid(2)))))};
    std::vector<Por::Unit> keys;
    Dml::MultipleObjectConsumer consumer(keys);
    const Dml::ReportSpecification specification{Por::Unit(Comp()), Por::ConstUnit()};
    ASSERT_EQ(Dml::ReadObjectKeys(transaction, specification, consumer).GetCode(), 0u);
    ASSERT_EQ(keys.size(), 2u);
    for (size_t i = 0; i < keys.size(); ++i) {
        const Por::ConstUnit expected = transaction.Objects[i].GetProperty(Por::Title("ID"));
        EXPECT_EQ(keys[i].ToUtf8Text(), expected.ToUtf8Text());
        EXPECT_EQ(Dml::ComputeKeyGuid(keys[i]), Dml::ComputeKeyGuid(expected));
        // A copy of its own: the object may go while the key is kept.
        EXPECT_NE(keys[i].ShareUnit().get(), expected.ShareUnit().get());
    }
    // Taken before the clear, since it is computed from the object; the check afterwards reads
    // keys[1] when its source is gone from the list.
    const Common::Guid second = Dml::ComputeObjectKeyGuid(transaction.Objects[1]);
    transaction.Objects.clear();
    EXPECT_EQ(Dml::ComputeKeyGuid(keys[1]), second);

    // An object without a key stops the read with the key service's exception.
    transaction.Objects = {Por::Unit(Comp("Name", Str(u"keyless")))};
    // Common::Error is both returned and thrown here, so an error that came back as a return value
    // would reach ADD_FAILURE.
    try {
        (void)Dml::ReadObjectKeys(transaction, specification, consumer);
        ADD_FAILURE() << "no exception";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), Dml::ErrorCode::Identification);
    }
}

TEST(EqualIgnoringTimeStamp, OnlyTheTopLevelStampIsIgnored) {
    struct Case {
        const char* Name;
        std::function<UnitPtr()> First;
        std::function<UnitPtr()> Second;
        bool Equal;
    };
    // The second case also swaps the order of the properties: stamps 5 and 9 differ, yet the
    // objects count as equal. In the nested case the outer stamps are both 5 and the inner ones 1
    // and 2, which is a real difference.
    const std::vector<Case> cases = {
        {"equal objects", [] { return Comp("A", U32(1)); }, [] { return Comp("A", U32(1)); },
         true},
        {"only the stamp differs",
         [] { return Comp("A", U32(1), "DmlTimeStamp", Stamp(5)); },
         [] { return Comp("DmlTimeStamp", Stamp(9), "A", U32(1)); }, true},
        {"only one has a stamp", [] { return Comp("A", U32(1), "DmlTimeStamp", Stamp(5)); },
         [] { return Comp("A", U32(1)); }, true},
        {"a value differs", [] { return Comp("A", U32(1), "DmlTimeStamp", Stamp(5)); },
         [] { return Comp("A", U32(2), "DmlTimeStamp", Stamp(5)); }, false},
        {"a nested stamp differs",
         [] { return Comp("A", Comp("DmlTimeStamp", Stamp(1)), "DmlTimeStamp", Stamp(5)); },
         [] { return Comp("A", Comp("DmlTimeStamp", Stamp(2)), "DmlTimeStamp", Stamp(5)); },
         false},
        {"a trait differs", [] { return Comp("A", U32(1)); },
         [] { return PorTest::WithTrait(Comp("A", U32(1)), "Is", Str(u"T")); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Por::ConstUnit first(DmlTest::Share(c.First()));
        const Por::ConstUnit second(DmlTest::Share(c.Second()));
        EXPECT_EQ(Dml::EqualIgnoringTimeStamp(first, second), c.Equal);
        // The swapped call matters where the sides are unlike, as when just the first has a stamp.
        EXPECT_EQ(Dml::EqualIgnoringTimeStamp(second, first), c.Equal);
    }
    const Por::ConstUnit some(DmlTest::Share(Comp("A", U32(1))));
    // Two invalid units are equal; a valid and an invalid one are not.
    EXPECT_TRUE(Dml::EqualIgnoringTimeStamp(Por::ConstUnit(), Por::ConstUnit()));
    EXPECT_FALSE(Dml::EqualIgnoringTimeStamp(some, Por::ConstUnit()));
}

}  // namespace StoreHelpersTest
