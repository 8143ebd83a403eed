// The value kinds, titles and the in-memory units: kind numbers and names, name hashes, the
// order and uniqueness of traits and properties, array ranges, ownership and copies.
#include "common/error_params.h"
#include "por/unit/in_memory_unit.h"
#include "por/unit/module_error.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/value_kind.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

namespace {

using namespace PorTest;
using Por::Util::GetValueTypeIndex;
using Por::Util::GetValueTypeName;

// Reads a unit's value by sending a getter through Accept. T has to be the type of the unit's
// kind, as a mismatch goes to the Throw handler.
template <typename T>
T ValueOf(const Por::View::Unit& unit) {
    Por::Util::Detail::UnitValueGetter<T, Por::Util::TypeMismatchHandlers::Throw<T>> getter;
    unit.Accept(getter);
    return getter.Get();
}

// Runs the body and answers the code and message of the Common::Error it raises.
template <typename F>
std::pair<uint32_t, std::string> RaisedBy(F body) {
    try {
        body();
    } catch (const Common::Error& e) {
        return {e.GetCode(), Common::ToUtf8(e.GetMessage())};
    }
    // Reached when the body raises nothing; code 0 then fails the comparison with an expected
    // nonzero code. Exceptions of other types pass through to the test.
    return {0, ""};
}

TEST(ValueKinds, EveryFactoryOperationMakesItsKindWithItsName) {
    auto& f = Factory();
    struct Case {
        UnitPtr unit;
        uint32_t index;
        const char16_t* name;
    };
    // Rows run in kind order, 0 to 16, so 17 below is the first number without a name and comes
    // back as its decimal text, as does the largest uint32_t.
    Case cases[] = {
        {f.CreateNil(), 0, u"nil"},          {f.CreateBool(true), 1, u"boolean"},
        {f.CreateUInt8(1), 2, u"byte"},      {f.CreateInt8(-1), 3, u"sbyte"},
        {f.CreateUInt16(1), 4, u"word"},     {f.CreateInt16(-1), 5, u"sword"},
        {f.CreateUInt32(1), 6, u"dword"},    {f.CreateInt32(-1), 7, u"sdword"},
        {f.CreateUInt64(1), 8, u"qword"},    {f.CreateInt64(-1), 9, u"sqword"},
        {f.CreateDouble(0.5), 10, u"double"}, {f.CreateBlob({1}), 11, u"blob"},
        {f.CreateGuid({}), 12, u"guid"},     {f.CreateString(u"x"), 13, u"string"},
        {f.CreateError(Common::Error()), 14, u"error"}, {f.CreateArray(), 15, u"array"},
        {f.CreateComposite(), 16, u"composite"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetValueTypeIndex(*c.unit), c.index);
        EXPECT_EQ(GetValueTypeName(c.index), c.name);
    }
    EXPECT_EQ(GetValueTypeName(17), u"17");
    EXPECT_EQ(GetValueTypeName(4294967295u), u"4294967295");
}

struct BoolClearer {
    // For a boolean this overload is preferred to the template below, which accepts the other
    // kinds and leaves them unchanged.
    void Visit(Por::Modification::ScalarValue<bool>& v) { v.Set(false); }
    template <typename V>
    void Visit(V&) {}
};

TEST(ValueKinds, ScalarSetChangesTheValueNotTheKind) {
    UnitPtr unit = Bool(true);
    EXPECT_TRUE(ValueOf<bool>(*unit));
    BoolClearer clearer;
    Por::Modification::Detail::UnitVisitorAdaptor<BoolClearer> writer(&clearer);
    // The cast selects the Accept overload for writers, which hands the visitor a value it can
    // change.
    unit->Accept(static_cast<Por::Modification::UnitWriter&>(writer));
    EXPECT_FALSE(ValueOf<bool>(*unit));
    EXPECT_EQ(GetValueTypeIndex(*unit), 1u);
}

TEST(Titles, HashAndComparison) {
    // The size counts the terminating zero: 1 for the empty text, 4 for abc, 11 for PrimaryKey.
    // With size 0 the hash is 0, although the text is abc.
    EXPECT_EQ(Por::HashName("", 1), 0x9E3779B9u);
    EXPECT_EQ(Por::HashName("abc", 4), 0x28253CA30C4ACull);
    EXPECT_EQ(Por::HashName("abc", 0), 0u);

    // A title from a literal has its hash at once and points at the literal without storage. One
    // built from a runtime string starts with hash 0, so equality cannot rest on the stored hashes
    // alone; HashTitle yields the real one.
    Por::Title literal("PrimaryKey");
    Por::Title runtime(Common::String(u"PrimaryKey"));
    EXPECT_EQ(literal.Hash, Por::HashName("PrimaryKey", 11));
    EXPECT_FALSE(literal.Storage.has_value());
    EXPECT_EQ(runtime.Hash, 0u);
    EXPECT_EQ(literal, runtime);
    EXPECT_EQ(Por::HashTitle(runtime), literal.Hash);

    // A copy of an owning title owns its own text; a copy of a literal title references it.
    Por::Title copy = runtime;
    EXPECT_NE(copy.Text, runtime.Text);
    EXPECT_STREQ(copy.Text, "PrimaryKey");
    Por::Title moved = std::move(copy);
    EXPECT_STREQ(moved.Text, "PrimaryKey");
    EXPECT_TRUE(moved.OwnsText());
    Por::Title literalCopy = literal;
    EXPECT_EQ(literalCopy.Text, literal.Text);
    // Case matters: T (0x54) sorts before t (0x74). A name that is a prefix of another comes
    // first.
    EXPECT_TRUE(Por::Title("Type") < Por::Title("type"));
    EXPECT_TRUE(Por::Title("ID") < Por::Title("IDs"));
}

TEST(Traits, SortedByNameThenUnitWithoutDuplicates) {
    UnitPtr unit = Nil();
    auto& traits = unit->GetTraits();
    // Names sort by character code, capitals before small letters: ID, Is, Type, is_null. Two Type
    // traits stay because their units differ, and a precedes b although it was added later.
    traits.Add(Factory().CreateTrait("Type", Str(u"b")));
    traits.Add(Factory().CreateTrait("Type", Str(u"b")));  // equal: dropped
    traits.Add(Factory().CreateTrait("is_null", Nil()));
    traits.Add(Factory().CreateTrait("Is", Nil()));
    traits.Add(Factory().CreateTrait("Type", Str(u"a")));
    traits.Add(Factory().CreateTrait("ID", Nil()));
    EXPECT_EQ(TraitNames(*unit),
              (std::vector<std::string>{"ID", "Is", "Type", "Type", "is_null"}));

    std::vector<std::u16string> typeValues;
    auto collect = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& t) {
        typeValues.push_back(ValueOf<Common::String>(t.GetUnit()));
        // Returning false lets the search go on to the second Type trait.
        return false;
    });
    traits.Find("Type", collect);
    EXPECT_EQ(typeValues, (std::vector<std::u16string>{u"a", u"b"}));

    // Remove takes out both traits of that name and returns how many went, so repeating it gives
    // 0.
    EXPECT_EQ(traits.Remove("Type"), 2u);
    EXPECT_EQ(traits.Remove("Type"), 0u);
    EXPECT_EQ(TraitNames(*unit), (std::vector<std::string>{"ID", "Is", "is_null"}));
}

TEST(Traits, UnitWithoutTraitsAndNullTraits) {
    UnitPtr unit = U32(1);
    EXPECT_TRUE(TraitNames(*unit).empty());
    EXPECT_EQ(unit->GetTraits().Remove("x"), 0u);

    Por::View::TraitPtr none;
    auto raised = RaisedBy([&] { unit->GetTraits().Add(std::move(none)); });
    EXPECT_EQ(raised, (std::pair<uint32_t, std::string>{0xFA000B, "POR: Null units are forbidden."}));
    EXPECT_TRUE(TraitNames(*unit).empty());

    // A trait or property made over a null unit is refused the same way.
    UnitPtr nullUnit;
    // nullUnit is null whether or not this call takes it, so it can be passed again below.
    EXPECT_EQ(RaisedBy([&] { Factory().CreateTrait("t", std::move(nullUnit)); }).first, 0xFA000Bu);
    EXPECT_EQ(RaisedBy([&] { Factory().CreateProperty("p", std::move(nullUnit)); }).first,
              0xFA000Bu);
    Por::Construction::PropertyPtr nullProperty;
    UnitPtr composite = Comp();
    EXPECT_EQ(RaisedBy([&] { CompositeOf(*composite).Set(std::move(nullProperty)); }).first,
              0xFA000Bu);
}

TEST(Composites, PropertiesSortedByNameOnePerName) {
    UnitPtr unit = Comp();
    auto& composite = CompositeOf(*unit);
    composite.Set(Factory().CreateProperty("Name", Str(u"n")));
    composite.Set(Factory().CreateProperty("ID", U32(1)));
    composite.Set(Factory().CreateProperty("Kind", U32(2)));
    // Setting ID again replaces the earlier unit, so the lookup below reads 3 rather than 1.
    composite.Set(Factory().CreateProperty("ID", U32(3)));
    EXPECT_EQ(PropertyNames(composite), (std::vector<std::string>{"ID", "Kind", "Name"}));

    uint32_t id = 0;
    auto read = Por::MakeProcessor<const Por::View::Property>([&](const Por::View::Property& p) {
        id = ValueOf<uint32_t>(p.GetUnit());
        return false;
    });
    // The result tells that the name was found: it is true although the processor returns false.
    // For Missing it is false and the processor is not run.
    EXPECT_TRUE(std::as_const(composite).Find("ID", read));
    EXPECT_EQ(id, 3u);

    bool called = false;
    auto never = Por::MakeProcessor<const Por::View::Property>([&](const Por::View::Property&) {
        called = true;
        return false;
    });
    EXPECT_FALSE(std::as_const(composite).Find("Missing", never));
    EXPECT_FALSE(called);

    std::vector<std::string> iterated;
    for (auto it = std::as_const(composite).GetProperties(); it.IsValid(); it.Next())
        iterated.emplace_back(it.Get().GetName().GetText());
    EXPECT_EQ(iterated, (std::vector<std::string>{"ID", "Kind", "Name"}));

    composite.Remove("Kind");
    composite.Remove("Kind");
    EXPECT_EQ(PropertyNames(composite), (std::vector<std::string>{"ID", "Name"}));
}

TEST(Arrays, RangesAndNullUnits) {
    UnitPtr unit = Arr();
    auto& array = ArrayOf(*unit);
    const std::pair<uint32_t, std::string> outOfRange{0xFA000F, "POR: Out of range."};
    auto ignore = Por::MakeProcessor<const Por::View::Unit>([](const Por::View::Unit&) {
        return false;
    });
    // An empty array has neither a first nor a last element.
    EXPECT_EQ(RaisedBy([&] { std::as_const(array).Front(ignore); }), outOfRange);
    EXPECT_EQ(RaisedBy([&] { std::as_const(array).Back(ignore); }), outOfRange);
    // Popping an empty array does nothing, unlike Front and Back above, which raise.
    array.PopBack();
    array.PopFront();

    array.Insert(0, U32(1));
    array.Insert(1, U32(3));
    // Position 1 now lies before the 3, giving 1, 2, 3. The argument refers to a temporary unit
    // that dies with this statement, so the array has to keep a copy.
    array.Insert(1, *U32(2));
    UnitPtr kept = U32(9);
    // With three elements, insertion can go up to position 3, which appends, while Erase and At
    // end at 2.
    EXPECT_EQ(RaisedBy([&] { array.Insert(4, std::move(kept)); }), outOfRange);
    ASSERT_TRUE(kept);  // refused units stay with the caller
    EXPECT_EQ(RaisedBy([&] { array.Erase(3); }), outOfRange);
    EXPECT_EQ(RaisedBy([&] { std::as_const(array).At(3, ignore); }), outOfRange);
    UnitPtr none;
    EXPECT_EQ(RaisedBy([&] { array.PushBack(std::move(none)); }).first, 0xFA000Bu);
    EXPECT_EQ(array.Size(), 3u);

    std::vector<uint32_t> values;
    auto collect = Por::MakeProcessor<const Por::View::Unit>([&](const Por::View::Unit& u) {
        values.push_back(ValueOf<uint32_t>(u));
        return values.size() == 2;  // stops after two
    });
    std::as_const(array).ForEach(collect);
    EXPECT_EQ(values, (std::vector<uint32_t>{1, 2}));

    // From 1, 2, 3 this leaves 2, 3, then PopBack leaves 2, and PushFront gives 0, 2.
    array.Erase(0);
    array.PopBack();
    array.PushFront(*U32(0));
    // The processor stops when values holds exactly two entries, so leftovers from the first pass
    // would make it miss that point.
    values.clear();
    std::as_const(array).ForEach(collect);
    EXPECT_EQ(values, (std::vector<uint32_t>{0, 2}));
}

TEST(Arrays, ViewInsertionsCopyTheUnit) {
    UnitPtr source = WithTrait(Comp(), "k", Nil());
    CompositeOf(*source).Set(Factory().CreateProperty("a", U32(1)));
    UnitPtr unit = Arr();
    // The cast picks the overload taking a view, which copies; source stays with the caller and is
    // edited below without touching the element.
    ArrayOf(*unit).PushBack(static_cast<const Por::View::Unit&>(*source));

    CompositeOf(*source).Set(Factory().CreateProperty("a", U32(2)));
    source->GetTraits().Remove("k");

    const Por::View::Unit* element = nullptr;
    auto first = Por::MakeProcessor<const Por::View::Unit>([&](const Por::View::Unit& u) {
        // The address is used after the callback, which works because the array is not modified in
        // between.
        element = &u;
        return true;
    });
    std::as_const(ArrayOf(*unit)).At(0, first);
    UnitPtr expected = WithTrait(Comp(), "k", Nil());
    CompositeOf(*expected).Set(Factory().CreateProperty("a", U32(1)));
    EXPECT_TRUE(Por::Util::UnitsEqual(*element, *expected));
}

TEST(ErrorUnits, SuccessIsSharedFailureIsCopied) {
    UnitPtr success = Err(Common::Success);
    EXPECT_TRUE(ValueOf<Common::Error>(*success).IsSuccess());

    Common::Error cause(0x0004000E, u"inner", COMMON_LINE_TAG);
    Common::Error failure = Common::MakeParameterError(
        0x00FA0001, u"outer", COMMON_LINE_TAG, {Common::NumberParameter("count", 3)});
    failure.SetSubError(cause);
    UnitPtr unit = Err(failure);
    // ValueOf returns a temporary, and binding it to a const reference extends its life to the end
    // of the test.
    const Common::Error& stored = ValueOf<Common::Error>(*unit);
    // Differing info pointers show that the error was copied rather than shared. The same check on
    // the sub-error shows that the copy is deep.
    EXPECT_NE(stored.GetInfo(), failure.GetInfo());
    EXPECT_EQ(stored.GetCode(), 0x00FA0001u);
    EXPECT_EQ(stored.GetMessage(), u"outer");
    EXPECT_EQ(stored.GetInfo()->Ops->GetNumberParameter(stored.GetInfo(), "count"), 3u);
    EXPECT_NE(stored.GetSubError().GetInfo(), cause.GetInfo());
    EXPECT_EQ(stored.GetSubError().GetCode(), 0x0004000Eu);
    EXPECT_EQ(stored.GetSubError().GetMessage(), u"inner");
}

TEST(InMemoryFactory, InstanceIsOneObject) {
    EXPECT_EQ(&Por::Construction::InMemoryUnitFactory::Instance(),
              &Por::Construction::InMemoryUnitFactory::Instance());
}

TEST(ArrayDiffStep, EqualArraysGiveNullOthersAFullCopy) {
    EXPECT_EQ(Por::Util::DiffArrayValues(ArrayOf(*Arr()), ArrayOf(*Arr()), Factory()), nullptr);
    UnitPtr first = Arr(U32(1));
    UnitPtr second = Arr(U32(1), U32(2));
    UnitPtr diff = Por::Util::DiffArrayValues(ArrayOf(*first), ArrayOf(*second), Factory());
    ASSERT_NE(diff, nullptr);
    // The diff holds all elements of second, including the unchanged 1, rather than just the added
    // 2, and carries the FullElementCopy trait.
    UnitPtr expected = WithTrait(Arr(U32(1), U32(2)), "FullElementCopy", Nil());
    EXPECT_TRUE(Por::Util::UnitsEqual(*diff, *expected));
}

}  // namespace
