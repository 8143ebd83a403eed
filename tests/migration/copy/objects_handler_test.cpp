// Value constraints and the objects handlers: the units they build and how they move through a
// group of objects.
#include "migration/copy/objects_handler.h"
#include "migration/copy/value_constraints.h"

#include "common/guid.h"
#include "dml/api/options_accessors.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/vocabulary_unit_factory.h"

#include <memory>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using Dml::Migration::AllObjectsHandler;
using Dml::Migration::ObjectsHandler;

// Gathers the names through a callback run for each trait, in the order the trait set keeps them.
// The callback answers false so that the walk goes on; the tests that expect two names depend on
// this.
std::vector<std::string> TraitNamesOf(const Por::ConstUnit& unit) {
    std::vector<std::string> names;
    auto collect = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& trait) {
        names.emplace_back(trait.GetName().GetText());
        return false;
    });
    unit.GetUnit().GetTraits().ForEach(collect);
    return names;
}

// Each call generates a new value, so objects built in one test do not share a key.
Common::Guid NewTestGuid() {
    Common::Guid guid{};
    Common::GenerateGuid(guid);
    return guid;
}

// Reads a unit's value as a 64-bit integer. It serves both for a property such as the stamp and
// for the unit inside a trait, where a constraint keeps its operand.
int64_t Int64Of(const Por::ConstUnit& unit) {
    return Por::Util::GetValue<int64_t>(unit);
}

// An object {"ID": guid, "DmlTimeStamp": stamp} of the class, the stamp left out when absent.
Por::Unit MakeStampedObject(const char* className, std::optional<int64_t> stamp) {
    Por::Unit object;
    // The constraint comes first because it turns the empty unit into a composite of the class, to
    // which the properties are then added. The temporary lives until the end of the statement,
    // which covers the call.
    object.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(className).get());
    Por::Unit id = object.Child("ID");
    Por::Detail::PKMaker<Common::Guid> key(NewTestGuid(), className);
    id.ApplyConstraint(&key);
    if (stamp) {
        // The value is made by the object's own factory and then put under the property. Without a
        // stamp the property is never created, so a handler sees it as absent rather than as zero.
        Por::Construction::UnitPtr value = object.GetFactory()->CreateInt64(*stamp);
        object.Child("DmlTimeStamp").PutUnit(value);
    }
    return object;
}

// Applying a class constraint to an empty unit must yield a composite with the trait alone, with
// no property invented along the way.
TEST(ValueConstraintTest, IsConstraintOnNothingMakesCompositeWithIsTrait) {
    Por::Unit location;
    location.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>("Test::Thing").get());
    ASSERT_TRUE(location.IsComposite());
    EXPECT_FALSE(location.HasProperties());
    EXPECT_EQ(TraitNamesOf(location), std::vector<std::string>{"Is"});
    EXPECT_TRUE(Por::Util::HasTraitWithValue(location.GetUnit(), "Is", u"Test::Thing"));

    // On an existing composite the trait is added and the properties stay.
    Por::Unit object = MakeStampedObject("A", 5);
    object.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(Common::String(u"B")).get());
    // The second class joins the first instead of replacing it: a unit of class A given B reads as
    // A+B.
    EXPECT_EQ(Por::Util::GetIsTraitsText(object.GetUnit()), u"A+B");
    EXPECT_TRUE(object.HasChild("ID"));
}

// A key maker has to discard what the unit held before. The unit is therefore loaded with two
// unrelated traits first, and afterwards only those of the key may be left.
TEST(ValueConstraintTest, KeyMakersReplaceTheUnitAndMarkIt) {
    const Common::Guid guid = NewTestGuid();
    Por::Unit object;
    Por::Unit id = object.Child("ID");
    id.ApplyConstraint(
        std::make_unique<Por::Detail::UnaryConstraint<long long>>(Por::Title("Greater"), 7).get());
    // The trait does not exist yet; asking for it by name still gives access to the unit that is
    // to own it, and there it is added.
    Por::Util::AddNilTrait(id.GetTrait("Extra").GetOwnerUnit(), "Extra", *id.GetFactory());
    // Checked before the key is applied: if the two old traits were not there, their absence later
    // would prove nothing.
    ASSERT_EQ(TraitNamesOf(id).size(), 2u);

    // The trait set keeps its names in order; exactly the two remain.
    id.ApplyConstraint(
        std::make_unique<Por::Detail::PKMaker<Common::Guid>>(guid, "Test::Thing").get());
    EXPECT_EQ(TraitNamesOf(id), (std::vector<std::string>{"PrimaryKey", "Type"}));
    EXPECT_EQ(Por::Util::GetValue<Common::Guid>(id), guid);
    EXPECT_TRUE(Por::Util::HasTraitWithValue(id.GetUnit(), "Type", u"Test::Thing"));

    Por::Unit number = object.Child("Number");
    // A null class name is accepted, and the Type trait is still written, so a key carries the
    // same two traits with or without a class.
    number.ApplyConstraint(
        std::make_unique<Por::Detail::PKMaker<unsigned int>>(42u, nullptr).get());
    EXPECT_EQ(Por::Util::GetValue<uint32_t>(number), 42u);
    EXPECT_TRUE(Por::Util::HasTraitWithValue(number.GetUnit(), "Type", u""));
    EXPECT_EQ(TraitNamesOf(number), (std::vector<std::string>{"PrimaryKey", "Type"}));
}

// A unary constraint moves the operand into a trait and leaves a default value of the same type in
// the property. Here the stamp 99 becomes 0, the Old trait goes, and Greater carries 5.
TEST(ValueConstraintTest, UnaryConstraintsPutPlaceholderWithOneTrait) {
    Por::Unit pattern = MakeStampedObject("A", 99);
    Por::Unit stamp = pattern.Child("DmlTimeStamp");
    Por::Util::AddNilTrait(stamp.GetTrait("Old").GetOwnerUnit(), "Old", *stamp.GetFactory());
    stamp.ApplyConstraint(
        std::make_unique<Por::Detail::UnaryConstraint<long long>>(Por::Title("Greater"), 5).get());
    EXPECT_EQ(Int64Of(stamp), 0);
    EXPECT_EQ(TraitNamesOf(stamp), std::vector<std::string>{"Greater"});
    EXPECT_EQ(Int64Of(stamp.GetTrait("Greater").GetUnit()), 5);

    const Common::Guid guid = NewTestGuid();
    Por::Unit key = pattern.Child("ID");
    Por::Detail::UnaryConstraint<Common::Guid> greaterEqual(Por::Title(std::string("GreaterEqual")),
                                                            guid);
    key.ApplyConstraint(&greaterEqual);
    // The same rule for a GUID: the property holds a value-initialised GUID, and the one to
    // compare with is found only inside the trait.
    EXPECT_EQ(Por::Util::GetValue<Common::Guid>(key), Common::Guid{});
    EXPECT_EQ(TraitNamesOf(key), std::vector<std::string>{"GreaterEqual"});
    EXPECT_EQ(Por::Util::GetValue<Common::Guid>(key.GetTrait("GreaterEqual").GetUnit()), guid);

    Por::Unit empty;
    // A null constraint is reported as an error to the caller.
    EXPECT_THROW(empty.ApplyConstraint(nullptr), Common::Error);
}

// The class handler keeps the last stamp it handled and asks for objects strictly above it. The
// test follows that position through objects that move it, leave it alone or are refused.
TEST(ObjectsHandlerTest, ClassHandlerReadsAfterLastStamp) {
    ObjectsHandler handler(u"Test::Thing");
    EXPECT_EQ(handler.GetName(), u"Test::Thing");
    Por::ConstUnit pattern = handler.GetPattern();
    EXPECT_TRUE(Por::Util::HasTraitWithValue(pattern.GetUnit(), "Is", u"Test::Thing"));

    Dml::ViewSpec spec = handler.GetReadSpec();
    Por::ConstUnit stamp = Por::ConstUnit(spec.Pattern).Child("DmlTimeStamp");
    // A new handler starts at position 0, so its first read asks for stamps greater than 0.
    EXPECT_EQ(Int64Of(stamp.GetTrait("Greater").GetUnit()), 0);
    EXPECT_TRUE(Por::Util::HasTraitWithValue(*spec.Pattern, "Is", u"Test::Thing"));
    const auto sorting = Dml::Query::GetSortingOptions(*spec.Options);
    ASSERT_EQ(sorting.size(), 1u);
    EXPECT_FALSE(Dml::Query::HasLimitOptions(*spec.Options));
    // The sort key carries the ten-character ascending trait.
    EXPECT_TRUE(Por::ConstUnit(spec.Options)
                    .Child("SortingOptions")
                    .Child("DmlTimeStamp")
                    .GetTrait(Dml::Query::OptionNames::Ascending)
                    .Exists());

    Por::Unit object = MakeStampedObject("Test::Thing", 1234);
    EXPECT_TRUE(handler.HandleObject(object));
    EXPECT_EQ(handler.GetLastTimeStamp(), 1234);
    EXPECT_EQ(handler.GetPositionMoves(), 1u);
    // The spec is built from the position at the time of the call, so it is fetched again after an
    // object was handled: the bound has gone from 0 to 1234.
    spec = handler.GetReadSpec();
    EXPECT_EQ(
        Int64Of(Por::ConstUnit(spec.Pattern).Child("DmlTimeStamp").GetTrait("Greater").GetUnit()),
        1234);
    // The handler's own pattern is never changed by the reads.
    EXPECT_FALSE(handler.GetPattern().HasChild("DmlTimeStamp"));

    // Without a stamp: left out, position unchanged; a wrongly typed stamp raises 0x00FA0018.
    Por::Unit unstamped = MakeStampedObject("Test::Thing", std::nullopt);
    EXPECT_FALSE(handler.HandleObject(unstamped));
    EXPECT_EQ(handler.GetLastTimeStamp(), 1234);
    // An object stamped below the position (delivered out of its stamp's order) is written and
    // leaves the position where it is.
    Por::Unit older = MakeStampedObject("Test::Thing", 7);
    EXPECT_TRUE(handler.HandleObject(older));
    EXPECT_EQ(handler.GetLastTimeStamp(), 1234);
    Por::Unit wrong = MakeStampedObject("Test::Thing", std::nullopt);
    Por::Construction::UnitPtr text = wrong.GetFactory()->CreateString(u"5");
    wrong.Child("DmlTimeStamp").PutUnit(text);
    // Caught by hand because both the code and the nested error, which must hold a failure of its
    // own, are examined.
    try {
        handler.HandleObject(wrong);
        FAIL() << "a text stamp was accepted";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00FA0018u);
        EXPECT_FALSE(error.GetSubError().IsSuccess());
    }
    // Of the four objects only the one stamped 1234 moved the position; the unstamped, the older
    // and the wrongly typed one did not count.
    EXPECT_EQ(handler.GetPositionMoves(), 1u);
    EXPECT_FALSE(handler.GetUnstampedSpec());
}

// Unlike the class handler, this one keeps the next stamp to read, not the last one seen: it reads
// with GreaterEqual, and an object stamped 10 sets the position to 11.
TEST(ObjectsHandlerTest, AllObjectsHandlerMovesPastStampAndSkipsDefinitions) {
    AllObjectsHandler handler(u"objects from default database");
    Por::ConstUnit count = handler.GetPattern();
    EXPECT_TRUE(count.Child("DmlTimeStamp").GetTrait("AnyValue").Exists());

    Dml::ViewSpec spec = handler.GetReadSpec();
    EXPECT_EQ(
        Int64Of(
            Por::ConstUnit(spec.Pattern).Child("DmlTimeStamp").GetTrait("GreaterEqual").GetUnit()),
        0);

    Por::Unit definition = MakeStampedObject("Dml::Operation::Definition", 10);
    // The definition is left out of the copy, yet its stamp still moves the position. Otherwise
    // the next read, from the old position, would deliver it again.
    EXPECT_FALSE(handler.HandleObject(definition));
    EXPECT_EQ(handler.GetLastTimeStamp(), 11);
    Por::Unit older = MakeStampedObject("A", 3);
    EXPECT_TRUE(handler.HandleObject(older));
    EXPECT_EQ(handler.GetLastTimeStamp(), 11);  // never back
    Por::Unit unstamped = MakeStampedObject("A", std::nullopt);
    // Here an unstamped object is accepted, where the class handler leaves it out; with no stamp
    // to go by, the position stays.
    EXPECT_TRUE(handler.HandleObject(unstamped));
    EXPECT_EQ(handler.GetLastTimeStamp(), 11);

    // The largest stamp exhausts the handler instead of overflowing.
    EXPECT_FALSE(handler.IsExhausted());
    Por::Unit last = MakeStampedObject("A", std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(handler.HandleObject(last));
    EXPECT_TRUE(handler.IsExhausted());
    // One past the largest stamp does not fit in an int64_t, so the position stays at 11 and only
    // the exhausted flag tells that reading is over. A caller that looked at the position alone
    // would read from 11 again.
    EXPECT_EQ(handler.GetLastTimeStamp(), 11);

    // A configured pattern is kept; reads of same-stamp and unstamped objects build on it.
    Por::Unit classPattern;
    classPattern.ApplyConstraint(
        std::make_unique<Por::Detail::IsConstraint>("EventManagement::Event").get());
    AllObjectsHandler events(u"EventManagement::Event", classPattern.GetUnit());
    auto same = events.GetSamePositionSpec(77);
    ASSERT_TRUE(same);
    // Objects of one stamp are asked for by the plain value 77 in the property, not by a
    // comparison trait.
    EXPECT_EQ(Int64Of(Por::ConstUnit(same->Pattern).Child("DmlTimeStamp")), 77);
    EXPECT_TRUE(Por::Util::HasTraitWithValue(*same->Pattern, "Is", u"EventManagement::Event"));
    auto unstampedSpec = events.GetUnstampedSpec();
    ASSERT_TRUE(unstampedSpec);
    EXPECT_TRUE(
        Por::ConstUnit(unstampedSpec->Pattern).GetTrait("Not").Exists());
}

TEST(ObjectsHandlerTest, ReaderKeepsDeepCopies) {
    // A unit handle is shared until the report ends; then what the sender still holds is copied,
    // so that changes on either side stay apart.
    std::vector<std::shared_ptr<Por::Construction::Unit>> batch;
    auto factory = Por::Construction::CreateVocabularyUnitFactory();
    ASSERT_TRUE(factory);
    Dml::ObjectsReader reader(*factory, batch);
    Por::Unit object = MakeStampedObject("A", 1);
    // The same object is reported twice, once through its handle and once as the underlying unit,
    // so both overloads add an entry to the batch.
    reader.OnSubject(object);
    reader.OnSubject(object.GetUnit());
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].get(), &object.GetUnit());
    Dml::ObjectsReader::OwnObjects(batch, *factory);
    EXPECT_NE(batch[0].get(), &object.GetUnit());
    // Changing the sender's object shows that the copy is deep: the batch's entry still has its
    // stamp.
    object.Child("DmlTimeStamp").Remove();
    EXPECT_TRUE(Por::Unit(batch[0]).HasChild("DmlTimeStamp"));
    EXPECT_NE(batch[0].get(), batch[1].get());
}

TEST(ObjectsHandlerTest, ReaderTakesUnitsNoOneElseHolds) {
    std::vector<std::shared_ptr<Por::Construction::Unit>> batch;
    auto factory = Por::Construction::CreateVocabularyUnitFactory();
    Dml::ObjectsReader reader(*factory, batch);
    // Kept only to compare addresses after the handle is gone.
    const Por::View::Unit* sent = nullptr;
    {
        // The block ends the sender's handle, which leaves the batch as the sole holder before
        // ownership is settled.
        Por::Unit object = MakeStampedObject("B", 2);
        sent = &object.GetUnit();
        reader.OnSubject(object);
    }
    ASSERT_EQ(batch.size(), 1u);
    Dml::ObjectsReader::OwnObjects(batch, *factory);
    // The same address means that the unit was taken over without a copy, and the use count of 1
    // that no other holder remains.
    EXPECT_EQ(batch[0].get(), sent);
    EXPECT_EQ(batch[0].use_count(), 1);
    EXPECT_EQ(Int64Of(Por::Unit(batch[0]).Child("DmlTimeStamp")), 2);
}

}  // namespace
